"""What a fit holds fixed stays fixed in both engines (the depth moves under fixed scores with the
law of the depth given the scores), and hyper-parameters start where their moves can leave."""
import math

import numpy as np
import pytest

import kelvarn
from pykelvarn import _engine
from pykelvarn.samples import to_state
from test_sampling import batch_standard_errors

WINS = [{1: 3.0, 2: 2.0}, {2: 1.0, 3: 2.0}, {0: 1.0, 3: 1.0}, {0: 2.0, 1: 1.0}]
TIES = [{1: 1.0}, {0: 1.0}, {}, {}]
PARTITION = [0, 0, 1, 1]
SCORES = [1.0, 0.4, -0.3, -1.1]
# Every move of the tuned engine, often.
BUSY = dict(score_step=0.2, parameter_step=0.05, group_score_moves_per_group=2.0, depth_rescale_moves=2,
            score_hmc_trajectories=1, parameter_weight=10.0, group_move_weight=300.0)


def run(engine, **kwargs):
    args = dict(wins=WINS, ties=TIES, initial_partition=PARTITION, initial_scores=SCORES, num_chains=2,
                samples_per_chain=200, sweeps_per_sample=5, burn_sweeps=50, seed=3)
    args.update(kwargs)
    if engine == "specified":
        return kelvarn.fit_backend(**args, timeout=600.0).__getstate__()[1]
    return to_state(_engine.fit(**args, settings=_engine.MoveSettings(**BUSY)))


# (fit arguments, the sample keys that must keep the given value)
FIXED_CASES = {
    "scores, depth free": (dict(scores_fixed=True), dict(scores=SCORES)),
    "scores and partition": (dict(scores_fixed=True, partition_fixed=True),
                             dict(scores=SCORES, partition=PARTITION)),
    "partition": (dict(partition_fixed=True), dict(partition=PARTITION)),
    "group count": (dict(num_groups=3, initial_partition=[0, 1, 2, 2]), dict(num_groups=3)),
    "hyper-parameters": (dict(variation_in=0.3, variation_out=0.6, degree_correction=0.2, individual_depth=1.5,
                              group_depth=0.7, ties_parameter=0.4),
                         dict(variation_in=0.3, variation_out=0.6, degree_correction=0.2, individual_depth=1.5,
                              group_depth=0.7, ties_parameter=0.4)),
    "everything, with a parameter warm-up": (
        dict(scores_fixed=True, partition_fixed=True, num_groups=2, individual_depth=2.0, group_depth=1.0,
             param_warmup_sweeps=20),
        dict(scores=SCORES, partition=PARTITION, num_groups=2, individual_depth=2.0, group_depth=1.0)),
}


@pytest.mark.parametrize("engine", ["specified", "tuned"])
@pytest.mark.parametrize("case", list(FIXED_CASES))
def test_fixed_quantities_stay_fixed(engine, case):
    kwargs, kept = FIXED_CASES[case]
    samples = run(engine, **kwargs)
    assert len(samples) == 400
    for key, value in kept.items():
        assert {repr(s[key]) for s in samples} == {repr(value)}, key
    if "scores" in kept and "individual_depth" not in kept:
        # The depth itself still moves under the fixed scores.
        assert len({s["individual_depth"] for s in samples}) > 20


def depth_law_given_scores(scores, partition, g, points=4000):
    """Mean and second moment of u = (2 / pi) atan(d / 4) under exp(-H_s_G_b_depths) d^-N in u (the
    law of the depth given the scaled scores s / d, mapped to the scores), by the midpoint rule."""
    u = (np.arange(points) + 0.5) / points
    d = 4.0 * np.tan(u * math.pi / 2)
    energy = np.array([
        kelvarn.MCMC(WINS, TIES, partition=partition, scores=scores, num_groups=max(partition) + 1,
                     individual_depth=float(di), group_depth=g).H_s_G_b_depths for di in d])
    energy += len(scores) * np.log(d)
    weight = np.exp(-(energy - energy.min()))
    weight /= weight.sum()
    return float((weight * u).sum()), float((weight * u * u).sum())


@pytest.mark.law
@pytest.mark.parametrize("engine", ["specified", "tuned"])
def test_depth_under_fixed_scores_follows_its_law(engine):
    g = 0.8
    exact = np.array(depth_law_given_scores(SCORES, PARTITION, g))
    samples = run(engine, scores_fixed=True, partition_fixed=True, group_depth=g, variation_in=0.5,
                  variation_out=0.5, degree_correction=0.5, ties_parameter=0.5, samples_per_chain=20000,
                  sweeps_per_sample=2, burn_sweeps=500)
    u = np.array([2 / math.pi * math.atan(s["individual_depth"] / 4) for s in samples])
    draws = np.column_stack([u, u * u])
    mean, se = draws.mean(axis=0), batch_standard_errors(draws)
    assert np.all(np.abs(mean - exact) < 4.5 * se + 1e-3), (mean, exact, se)


def citations(seed, n=4):
    """Seeded weighted comparisons of n items with 17 to 813 per ordered pair (citations of i by j
    counted as wins of i over j): the data's edge density runs into the hundreds."""
    rng = np.random.default_rng(seed)
    return [{j: float(rng.integers(17, 814)) for j in range(n) if j != i} for i in range(n)], [{} for _ in range(n)]


@pytest.mark.parametrize("engine", ["specified", "tuned"])
@pytest.mark.parametrize("seed", [0, 1, 2])
def test_densities_move_on_dense_weighted_data(engine, seed):
    # Started at the data's density (total weight / 8, about 500) the between-group density never
    # moved in some chains: its move could only jump into the posterior's bulk, 26 nats worse
    # than the start's likelihood.
    wins, ties = citations(seed)
    samples = kelvarn.fit_backend(wins, ties, initial_partition=[0] * 4, initial_scores=[0.0] * 4, num_chains=2,
                                  samples_per_chain=200, burn_sweeps=200, seed=seed, timeout=600.0) \
        .__getstate__()[1] if engine == "specified" else \
        _engine.fit(wins=wins, ties=ties, initial_partition=[0] * 4, initial_scores=[0.0] * 4, num_chains=2,
                    samples_per_chain=200, burn_sweeps=200, seed=seed)
    samples = samples if isinstance(samples, list) else to_state(samples)
    for chain in (0, 1):
        for name in ("density_in", "density_out"):
            values = [s[name] for s in samples if s["chain_id"] == chain]
            assert len(set(values)) > 20 and max(values) < 40, (chain, name, values[:5])
