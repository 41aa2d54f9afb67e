"""MCMC_sweep: long runs in every mode, reproducibility, counters and timers."""
import json
import random

import pytest

import kelvarn

try:
    import reference
except ImportError:  # the pure-Python recomputation of the terms
    reference = None

TERMS = ["H_A_b", "H_b", "H_M", "H_k", "H_A_G_k_M_b", "H_A_G_b", "H_W", "H_Adir_G_A_s_nu",
         "H_s_G_b_depths"]
PARAMETERS = ["density_in", "density_out", "variation_in", "variation_out", "degree_correction",
              "individual_depth", "group_depth", "ties_parameter"]
MERGE_SPLIT_COUNTERS = ["merge_proposals", "accepted_merge_proposals", "split_proposals",
                        "accepted_split_proposals", "merge_split_proposals",
                        "accepted_merge_split_proposals"]
TIMERS = ["time_H_k", "time_H_M", "time_H_A_G_k_M_b", "time_single_site_proposals",
          "time_parameter_proposals"]


def instance(n=12, seed=1, two_layer=False, groups=3):
    """Constructor arguments of a small random instance with wins, symmetric ties and,
    optionally, a separate undirected layer."""
    rng = random.Random(seed)
    wins = [dict() for _ in range(n)]
    ties = [dict() for _ in range(n)]
    for _ in range(3 * n):
        i, j = rng.sample(range(n), 2)
        if rng.random() < 0.2:
            ties[i][j] = ties[i].get(j, 0.0) + 1.0
            ties[j][i] = ties[j].get(i, 0.0) + 1.0
        else:
            wins[i][j] = wins[i].get(j, 0.0) + float(rng.randint(1, 2))
    kwargs = dict(wins=wins, ties=ties,
                  partition=[i if i < groups else rng.randrange(groups) for i in range(n)],
                  scores=[rng.gauss(0, 1) for _ in range(n)], num_groups=groups,
                  variation_in=0.5, variation_out=0.6, degree_correction=0.4,
                  individual_depth=1.2, group_depth=0.8, ties_parameter=0.5, seed=seed)
    if two_layer:
        group_adj = [dict() for _ in range(n)]
        for _ in range(2 * n):
            i, j = rng.sample(range(n), 2)
            w = round(rng.uniform(0.5, 3.0), 2)
            group_adj[i][j] = group_adj[j][i] = w
        kwargs["group_adj"] = group_adj
    return kwargs


ALL_FIXED = dict(variation_in_fixed=True, variation_out_fixed=True, degree_correction_fixed=True,
                 individual_depth_fixed=True, group_depth_fixed=True, ties_parameter_fixed=True)

# mode -> (constructor arguments beyond the instance, two-layer data, merge/split enabled)
MODES = {
    "plain": ({}, False, True),
    "weighted_SBM": ({"weighted_SBM": True}, False, True),
    "two_layer": ({}, True, True),
    "two_layer_weighted": ({"weighted_SBM": True}, True, True),
    "not_assortative": ({"assortative": False}, False, True),
    "num_groups_fixed": ({"num_groups_fixed": True}, False, True),
    "partition_fixed": ({"partition_fixed": True}, False, True),
    "scores_fixed": ({"scores_fixed": True}, False, True),
    "parameters_fixed": (ALL_FIXED, False, True),
    "merge_split_off": ({}, False, False),
}

LONG_RUN = """
import json, kelvarn
m = kelvarn.MCMC(**{kwargs!r})
for _ in range({calls}):
    m.MCMC_sweep({beta!r}, {sweeps}, {merge_split!r})
print(json.dumps({{name: getattr(m, name) for name in {names!r}}}))
"""


def state_names():
    return ["partition", "scores", "num_groups"] + PARAMETERS + TERMS + MERGE_SPLIT_COUNTERS


@pytest.mark.parametrize("beta", [0.0, 0.5, 1.0, 2.0])
@pytest.mark.parametrize("mode", list(MODES))
def test_long_run_stays_consistent(run_python, mode, beta):
    extra, two_layer, merge_split = MODES[mode]
    kwargs = instance(seed=7 + len(mode), two_layer=two_layer)
    kwargs.update(extra)
    # 30 calls of 100 sweeps: every call ends with the full consistency check, which
    # ends the process with a message if an incremental update drifted.
    code = LONG_RUN.format(kwargs=kwargs, calls=30, beta=beta, sweeps=100,
                           merge_split=merge_split, names=state_names())
    result = run_python(code)
    assert result.returncode == 0, result.stdout + result.stderr
    state = json.loads(result.stdout)

    if extra.get("partition_fixed"):
        assert state["partition"] == kwargs["partition"]
    if extra.get("num_groups_fixed"):
        assert state["num_groups"] == kwargs["num_groups"]
    if not merge_split or extra.get("partition_fixed"):
        assert all(state[c] == 0 for c in MERGE_SPLIT_COUNTERS)
    for fixed in ALL_FIXED if extra is ALL_FIXED else ():
        name = fixed.removesuffix("_fixed")
        assert state[name] == kwargs[name]
    if not extra.get("assortative", True):
        assert state["density_out"] == state["density_in"]

    if reference is not None:
        expected = reference.terms(kwargs, state)
        for name in TERMS:
            assert state[name] == pytest.approx(expected[name], rel=1e-9, abs=1e-9), name


def run_script(m, script):
    for step in script:
        if step[0] == "sweep":
            m.MCMC_sweep(*step[1:])
        else:
            m.change_parameter(*step[1:])


def snapshot(m):
    values = {name: getattr(m, name) for name in state_names()}
    values["scores"] = [x.hex() for x in values["scores"]]
    for name in PARAMETERS + TERMS:
        values[name] = values[name].hex()
    return values


SCRIPT = [("sweep", 1.0, 30, True), ("param", "group_depth", 0.7), ("sweep", 0.5, 20, False),
          ("param", "ties_parameter", 0.9), ("sweep", 2.0, 20, True), ("sweep", 1.0, 0, True)]


@pytest.mark.parametrize("mode", ["plain", "weighted_SBM", "two_layer"])
def test_same_seed_same_calls_is_bit_identical(mode):
    extra, two_layer, _ = MODES[mode]
    kwargs = instance(n=15, seed=3, two_layer=two_layer)
    kwargs.update(extra)
    a, b = kelvarn.MCMC(**kwargs), kelvarn.MCMC(**kwargs)
    run_script(a, SCRIPT)
    run_script(b, SCRIPT)
    assert snapshot(a) == snapshot(b)
    c = kelvarn.MCMC(**dict(kwargs, seed=kwargs["seed"] + 1))
    run_script(c, SCRIPT)
    assert snapshot(c) != snapshot(a)


def counters(m):
    return {name: getattr(m, name) for name in MERGE_SPLIT_COUNTERS}


def test_counters_and_timers():
    m = kelvarn.MCMC(**instance(n=20, seed=5))
    assert all(getattr(m, t) == 0.0 for t in TIMERS)
    assert all(v == 0 for v in counters(m).values())

    m.MCMC_sweep(num_sweeps=0)
    assert all(getattr(m, t) == 0.0 for t in TIMERS)
    assert all(v == 0 for v in counters(m).values())

    previous_timers = {t: 0.0 for t in TIMERS}
    for call in range(30):
        before = counters(m)
        merge_split = call % 3 != 0
        m.MCMC_sweep(1.0, 100, merge_split)
        after = counters(m)
        if not merge_split:
            assert after == before
        for kind in ("merge", "split", "merge_split"):
            assert 0 <= after[f"accepted_{kind}_proposals"] <= after[f"{kind}_proposals"]
        for t in TIMERS:
            assert getattr(m, t) >= previous_timers[t]
            previous_timers[t] = getattr(m, t)
        frozen = counters(m), {t: getattr(m, t) for t in TIMERS}
        m.MCMC_sweep(2.0, 0, True)
        assert (counters(m), {t: getattr(m, t) for t in TIMERS}) == frozen
    # Enough proposals were made for every timer and the group-level moves to have run.
    assert all(getattr(m, t) > 0.0 for t in TIMERS)
    assert m.merge_proposals > 0 and m.split_proposals > 0 and m.merge_split_proposals > 0


def test_one_node_model_sweeps():
    m = kelvarn.MCMC([{}], [{}], partition=[0], scores=[0.2], num_groups=1,
                     degree_correction=0.5, variation_in=0.5, variation_out=0.5)
    m.MCMC_sweep(1.0, 500)
    assert m.partition == [0] and m.num_groups == 1


def test_change_parameter_follows_beta_of_last_sweep():
    kwargs = instance(n=10, seed=2)
    m = kelvarn.MCMC(**kwargs, assortative=False)
    # Fresh object: beta is 0, so a finite change is accepted; density_in sets both densities.
    m.change_parameter("density_in", 0.3)
    assert m.density_in == m.density_out == 0.3
    m.change_parameter("num_groups", 5.0)
    assert m.num_groups == kwargs["num_groups"]
    # After a sweep at a huge beta an energy increase is rejected and leaves no trace.
    m.MCMC_sweep(1e9, 0)
    before, scores = snapshot(m), m.scores
    m.change_parameter("individual_depth", 40.0)
    after = snapshot(m)
    # The scores are recomputed from the scaled scores: equal up to rounding.
    assert m.scores == pytest.approx(scores, rel=1e-15, abs=1e-300)
    assert {k: v for k, v in after.items() if k != "scores"} == \
        {k: v for k, v in before.items() if k != "scores"}
