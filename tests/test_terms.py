"""Stored description-length terms of a new model against the independent Python computation."""
import math

import pytest

import kelvarn
from reference import (TERM_NAMES, assert_terms_match, random_instance, reference_terms,
                       stored_terms)

MODES = {
    "plain": {},
    "fractional weights": {"weights": "fractional", "ties": False},
    "fractional weights and draws": {"weights": "fractional"},
    "zero-weight entries": {"zero_weights": True},
    "self-wins": {"self_wins": True},
    "no draws": {"ties": False},
    "weighted_SBM": {"weighted_SBM": True},
    "weighted_SBM fractional": {"weighted_SBM": True, "weights": "fractional"},
    "two-layer": {"group_adj": True},
    "two-layer fractional": {"group_adj": True, "weights": "fractional"},
    "two-layer weighted_SBM": {"group_adj": True, "weighted_SBM": True},
    "assortative false with own density_out": {"assortative": False, "density_out": 0.7},
    "given densities": {"density_in": 0.4, "density_out": 0.15},
    "only density_out given": {"density_out": 0.3},
    "all parameters fixed": {
        "variation_in_fixed": True, "variation_out_fixed": True, "degree_correction_fixed": True,
        "individual_depth_fixed": True, "group_depth_fixed": True, "ties_parameter_fixed": True,
        "partition_fixed": True, "scores_fixed": True, "num_groups_fixed": True},
    "Poisson edge counts and multinomial degrees": {
        "variation_in": 0.0, "variation_out": 0.0, "degree_correction": 0.0},
    "variation 1 inside groups": {"variation_in": 1.0},
    "tiny variation (no bracket)": {"variation_out": 1e-9},
    "group_depth 0": {"group_depth": 0.0},
    "Bradley-Terry (no draws, ties_parameter 0)": {"ties": False, "ties_parameter": 0.0},
    "one group": {"groups": 1},
    "singleton groups": {"n": 6, "groups": 6},
    "one node": {"n": 1, "groups": 1, "ties": False},
    "larger": {"n": 30, "groups": 5},
}


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("mode", list(MODES))
def test_new_model_terms_match_reference(mode, seed):
    inputs = random_instance(seed, **MODES[mode])
    model = kelvarn.MCMC(**inputs)
    assert_terms_match(model, inputs)
    expected = reference_terms(inputs)
    assert model.num_groups == expected["num_groups"]
    assert model.density_in == pytest.approx(expected["density_in"], rel=1e-12)
    assert model.density_out == pytest.approx(expected["density_out"], rel=1e-12)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_weighted_mode_refuses_a_pair_of_total_weight_zero(seed):
    # Its weight term would be 0 * ln 0 (NaN) whenever the pair is alone between two groups.
    inputs = random_instance(seed, weighted_SBM=True, zero_weights=True, ties=False)
    with pytest.raises(ValueError, match=r"the pair \(\d+, \d+\) of wins and ties has total weight 0"):
        kelvarn.MCMC(**inputs)
    kelvarn.MCMC(**{**inputs, "weighted_SBM": False})


def test_sums_of_terms_are_exact_sums():
    inputs = random_instance(5, weighted_SBM=True, ties=False)
    t = stored_terms(kelvarn.MCMC(**inputs))
    assert t["H_A_G_b"] == t["H_A_G_k_M_b"] + t["H_k"] + t["H_M"] + t["H_W"]
    assert t["H_A_b"] == t["H_A_G_b"] + t["H_b"]


def test_without_weights_H_W_is_zero():
    t = stored_terms(kelvarn.MCMC(**random_instance(6)))
    assert t["H_W"] == 0.0
    assert t["H_A_G_b"] == t["H_A_G_k_M_b"] + t["H_k"] + t["H_M"]


def test_calculate_H_M_recomputes_without_storing():
    model = kelvarn.MCMC(**random_instance(7))
    before = model.H_M
    assert model.calculate_H_M() == model.calculate_H_M() == before


def test_default_degree_correction_makes_H_k_nan():
    # degree_correction 1 means concentration 0, where the degree term is undefined.
    inputs = random_instance(8, degree_correction=1.0)
    model = kelvarn.MCMC(**inputs)
    assert math.isnan(model.H_k) and math.isnan(model.H_A_b)
    assert set(TERM_NAMES) - {"H_k", "H_A_G_b", "H_A_b"} == {
        name for name, value in stored_terms(model).items() if not math.isnan(value)}


def test_variation_1_with_many_edges_in_a_group(run_python):
    # variation_in 1 (the default) is the concentration 1e-12; with 20 000 games inside one
    # group the edge-count term was +inf and the first sweep's check ended the process.
    code = (
        "import math, random, kelvarn\n"
        "rnd = random.Random(1)\n"
        "n = 100\n"
        "wins = [dict() for _ in range(n)]\n"
        "for _ in range(20000):\n"
        "    i, j = rnd.sample(range(n), 2)\n"
        "    wins[i][j] = wins[i].get(j, 0.0) + 1.0\n"
        "m = kelvarn.MCMC(wins, [{}] * n, partition=[0] * n, scores=[0.0] * n, num_groups=1,\n"
        "                 degree_correction=0.5, variation_in_fixed=True)\n"
        "print(repr(m.H_M))\n"
        "m.MCMC_sweep(num_sweeps=2)\n"
        "print(m.num_groups >= 1, math.isfinite(m.H_M))\n")
    done = run_python(code)
    assert done.returncode == 0, done.stdout + done.stderr
    first, after = done.stdout.splitlines()
    # one group pair holding m = 20000 edges at its expected count: -ln k + ln m - ... finite
    k, m = 1e-12, 20000
    expected = -(math.log(k) - math.log(m) + k * math.log(k))
    assert float(first) == pytest.approx(expected, abs=1e-6)
    assert after == "True True"
