"""Constructing MCMC from Python: worked examples of the terms, conversions, input errors, exits."""
import math
import re

import pytest

import kelvarn
from reference import random_instance

LN = math.log

PROPERTIES = [
    "num_groups", "partition", "scores", "density_in", "density_out", "variation_in",
    "variation_out", "degree_correction", "individual_depth", "group_depth", "ties_parameter",
    "H_A_b", "H_b", "H_M", "H_k", "H_A_G_k_M_b", "H_A_G_b", "H_W", "H_Adir_G_A_s_nu",
    "H_s_G_b_depths", "weighted_SBM", "time_H_k", "time_H_M", "time_H_A_G_k_M_b",
    "time_single_site_proposals", "time_parameter_proposals", "merge_proposals",
    "accepted_merge_proposals", "split_proposals", "accepted_split_proposals",
    "merge_split_proposals", "accepted_merge_split_proposals",
]


def pair(weight=1.0, partition=(0, 1), **kwargs):
    """Two nodes, node 0 beat node 1 with the given weight."""
    args = dict(wins=[{1: weight}, {}], ties=[{}, {}], partition=list(partition), scores=[0.0, 0.0],
                num_groups=max(partition) + 1, degree_correction=0.5)
    args.update(kwargs)
    return kelvarn.MCMC(**args)


# ---------------------------------------------------------------- worked examples

@pytest.mark.parametrize("build,term,expected", [
    # adjacency given degrees, edge counts and partition
    (lambda: pair(1.0), "H_A_G_k_M_b", 0.0),
    (lambda: pair(3.0), "H_A_G_k_M_b", LN(6)),
    (lambda: pair(3.0, partition=(0, 0)), "H_A_G_k_M_b", LN(720) - LN(48)),
    # edge weights: a single edge per group pair costs nothing; one group has no total-weight part
    (lambda: pair(2.5, weighted_SBM=True), "H_W", 2 * LN(2.5) - LN(2)),
    (lambda: pair(2.5, partition=(0, 0), weighted_SBM=True), "H_W", 0.0),
    # partition
    (lambda: kelvarn.MCMC([{}], [{}], partition=[0], scores=[0.0], num_groups=1), "H_b", 0.0),
    (lambda: pair(1.0, partition=(0, 0)), "H_b", LN(2)),
    # directions: equal scores, nu = 1
    (lambda: pair(1.0), "H_Adir_G_A_s_nu", LN(3)),
    (lambda: kelvarn.MCMC([{}, {}], [{1: 1.0}, {0: 1.0}], partition=[0, 1], scores=[0.0, 0.0],
                          num_groups=2), "H_Adir_G_A_s_nu", LN(3)),
    (lambda: kelvarn.MCMC([{0: 1.0}], [{}], partition=[0], scores=[0.0], num_groups=1,
                          ties_parameter=2.0), "H_Adir_G_A_s_nu", LN(4)),
    (lambda: kelvarn.MCMC([{}, {}], [{1: 1.0}, {0: 1.0}], partition=[0, 1], scores=[0.0, 0.0],
                          num_groups=2, ties_parameter=0.0), "H_Adir_G_A_s_nu", math.inf),
    (lambda: kelvarn.MCMC([{}, {}], [{1: 0.0}, {0: 0.0}], partition=[0, 1], scores=[0.0, 0.0],
                          num_groups=2, ties_parameter=0.0), "H_Adir_G_A_s_nu", math.nan),
    # score prior
    (lambda: kelvarn.MCMC([{}], [{}], partition=[0], scores=[0.0], num_groups=1), "H_s_G_b_depths",
     0.5 * LN(2 * math.pi)),
    (lambda: pair(scores=[1.0, -2.0], group_depth=0.0), "H_s_G_b_depths", 5 + LN(math.pi)),
    # edge counts: Poisson limit (variation 0); between-group mean 2 * 0.5 * 3 = 3
    (lambda: kelvarn.MCMC([{}] * 5, [{}] * 5, partition=[0, 0, 1, 1, 1], scores=[0.0] * 5,
                          num_groups=2, variation_in=0.0, variation_out=0.0, density_in=0.5,
                          density_out=0.5), "H_M", 1 + 2.25 + 3),
    # a group without members: the degree term is undefined
    (lambda: kelvarn.MCMC([{}] * 3, [{}] * 3, partition=[0, 2, 2], scores=[0.0] * 3, num_groups=3,
                          degree_correction=0.5), "H_k", math.nan),
])
def test_worked_examples(build, term, expected):
    value = getattr(build(), term)
    if math.isnan(expected):
        assert math.isnan(value)
    else:
        assert value == pytest.approx(expected, abs=1e-12)


def test_empty_group_adds_nothing_to_score_prior():
    kwargs = dict(wins=[{}] * 3, ties=[{}] * 3, scores=[0.5, -1.0, 2.0], num_groups=3)
    with_gap = kelvarn.MCMC(partition=[0, 2, 2], **kwargs)
    without = kelvarn.MCMC(partition=[0, 1, 1], **kwargs)
    assert with_gap.H_s_G_b_depths == pytest.approx(without.H_s_G_b_depths, abs=1e-12)


def test_separating_opposite_scores_lowers_score_prior():
    together = pair(scores=[1.0, -1.0], partition=(0, 0)).H_s_G_b_depths
    apart = pair(scores=[1.0, -1.0], partition=(0, 1)).H_s_G_b_depths
    assert together - apart == pytest.approx(1 + 0.5 * LN(3) - LN(2))
    assert together > apart


@pytest.mark.parametrize("kwargs,density_in,density_out", [
    ({}, 1.0, 1.0),                                      # E = 2 over N^2 / 2 = 2
    ({"weighted_SBM": True}, 0.5, 0.5),                  # one edge, whatever its weight
    ({"group_adj": [{1: 5.0}, {0: 5.0}]}, 0.5, 0.5),     # entries of group_adj, not weights
    ({"density_in": 0.3}, 0.3, 0.3),                     # density_out follows
    ({"density_in": 0.3, "density_out": 0.1}, 0.3, 0.1),
    ({"density_in": 0.3, "density_out": 0.1, "assortative": False}, 0.3, 0.3),
    ({"density_out": 0.1}, 1.0, 1.0),                    # a negative density_in resets both
    ({"wins": [{1: 5e8}, {}]}, 2.5e8, 2.5e8),            # a large weight within the 32-bit totals
])
def test_densities(kwargs, density_in, density_out):
    m = pair(2.0, **kwargs)
    assert (m.density_in, m.density_out) == pytest.approx((density_in, density_out))


def test_num_groups_comes_from_the_partition():
    m = kelvarn.MCMC([{}] * 3, [{}] * 3, partition=[0, 1, 2], scores=[0.0] * 3, num_groups=7)
    assert m.num_groups == 3


def test_properties_after_construction():
    inputs = random_instance(4, n=6, groups=2, variation_in=0.3, variation_out=0.6,
                             degree_correction=0.2, individual_depth=1.5, group_depth=0.7,
                             ties_parameter=0.9, weighted_SBM=True)
    m = kelvarn.MCMC(**inputs)
    assert m.partition == inputs["partition"]
    assert m.scores == inputs["scores"]
    for name in ["variation_in", "variation_out", "degree_correction", "individual_depth",
                 "group_depth", "ties_parameter"]:
        assert getattr(m, name) == inputs[name]
    assert m.weighted_SBM is True
    for name in PROPERTIES[PROPERTIES.index("time_H_k"):]:
        value = getattr(m, name)
        assert value == 0 and type(value) is (float if name.startswith("time") else int)


# ---------------------------------------------------------------- the binding

def test_attributes_in_registration_order():
    names = [n for n in kelvarn.MCMC.__dict__ if n == "__init__" or not n.startswith("_")]
    assert names == ["__init__"] + PROPERTIES[:PROPERTIES.index("time_parameter_proposals") + 1] + [
        "MCMC_sweep"] + PROPERTIES[PROPERTIES.index("merge_proposals"):] + ["calculate_H_M",
                                                                             "change_parameter"]


def test_properties_are_fresh_and_read_only():
    m = pair(1.0)
    p = m.partition
    p.append(5)
    assert m.partition == [0, 1] and m.partition is not m.partition
    m.scores[0] = 3.0
    assert m.scores == [0.0, 0.0]
    for name in PROPERTIES:
        with pytest.raises(AttributeError):
            setattr(m, name, getattr(m, name))
    with pytest.raises(AttributeError):
        m.something_new = 1
    assert m.num_groups == 2


def test_group_adj_is_the_third_positional_argument():
    wins, ties = [{1: 1.0}, {}], [{}, {}]
    m = kelvarn.MCMC(wins, ties, partition=[0, 1], scores=[0.0, 0.0], num_groups=2)
    assert m.density_in == 0.5
    layered = kelvarn.MCMC(wins, ties, [{1: 1.0}, {0: 1.0}], [0, 1], False, [0.0, 0.0], False, 2)
    assert layered.partition == [0, 1]
    with pytest.raises(TypeError):
        kelvarn.MCMC(wins, ties, [0, 1], scores=[0.0, 0.0], num_groups=2)


BASE = dict(wins=[{1: 1.0}, {}], ties=[{}, {}], partition=[0, 1], scores=[0.0, 0.0], num_groups=2)


@pytest.mark.parametrize("change", [
    {"num_groups": 2.0},
    {"seed": 1.5},
    {"seed": 2 ** 31},
    {"num_groups": "2"},
    {"partition": "01"},
    {"wins": "abc"},
    {"wins": [[1, 2], {}]},
    {"wins": [{"1": 1.0}, {}]},
    {"wins": [{1.0: 1.0}, {}]},
    {"scores": [0.0, "x"]},
    {"variation_in": "0.5"},
    {"partition": [0, 2 ** 40]},
])
def test_arguments_that_do_not_convert(change):
    with pytest.raises(TypeError):
        kelvarn.MCMC(**{**BASE, **change})


def test_int_accepted_for_float_and_defaults_filled():
    m = kelvarn.MCMC(**BASE, variation_in=0, individual_depth=2, density_in=1)
    assert m.individual_depth == 2.0 and type(m.individual_depth) is float
    assert m.density_in == 1.0


@pytest.mark.parametrize("change,words", [
    ({"partition": [], "scores": [], "wins": [], "ties": []}, "empty"),
    ({"partition": [0, -1]}, "partition[1]"),
    ({"partition": [0, 5000]}, "partition[1] is 5000; group labels must be below 1024"),
    ({"scores": [0.0]}, "scores"),
    ({"scores": [0.0, 1.0, 2.0]}, "scores"),
    ({"wins": [{1: 1.0}]}, "wins"),
    ({"ties": []}, "ties"),
    ({"group_adj": [{1: 1.0}]}, "group_adj"),
    ({"wins": [{2: 1.0}, {}]}, "wins[0]"),
    ({"wins": [{}, {-1: 1.0}]}, "wins[1]"),
    ({"ties": [{}, {7: 1.0}]}, "ties[1]"),
    ({"group_adj": [{1: 1.0}, {2: 1.0}]}, "group_adj[1]"),
    # weights are counts that become 32-bit integers: finite, non-negative, totals that fit
    ({"wins": [{1: math.nan}, {}]}, "wins[0][1] is nan"),
    ({"wins": [{1: -2.0}, {}]}, "wins[0][1] is -2; weights must be finite and non-negative"),
    ({"group_adj": [{1: -0.5}, {0: -0.5}]}, "group_adj[0][1] is -0.5"),
    ({"ties": [{}, {0: -math.inf}]}, "ties[1][0] is -inf"),
    ({"group_adj": [{1: math.inf}, {0: 1.0}]}, "group_adj[0][1] is inf"),
    ({"wins": [{1: 3e9}, {}]}, "wins and ties"),
    ({"wins": [{1: 6e8}, {0: 6e8}]}, "wins and ties"),   # each fits, the graph's total does not
    ({"group_adj": [{1: 1.2e9}, {0: 1.2e9}]}, "group_adj"),
    # a pair listed under one node only would make the counts disagree (an odd e_rr ends the
    # process with status 0, a failure reported as success)
    ({"ties": [{1: 1.0}, {}], "partition": [0, 0], "num_groups": 1},
     "ties[0][1] is 1 but ties[1][0] is missing"),
    ({"ties": [{1: 1.0}, {0: 2.0}]}, "ties[0][1] is 1 but ties[1][0] is 2"),
    ({"group_adj": [{1: 1.0}, {}]}, "group_adj[0][1] is 1 but group_adj[1][0] is missing"),
    # weighted mode: the weight term of a pair of total weight 0 is 0 * ln 0
    ({"wins": [{1: 0.0}, {}], "weighted_SBM": True}, r"the pair (0, 1) of wins and ties has total weight 0"),
    ({"ties": [{1: 0.0}, {0: 0.0}], "wins": [{}, {}], "weighted_SBM": True}, "the pair (0, 1)"),
    ({"group_adj": [{1: 0.0}, {0: 0.0}], "weighted_SBM": True}, "the pair (0, 1) of group_adj"),
])
def test_inputs_breaking_the_requirements_raise_value_error(change, words):
    with pytest.raises(ValueError, match=re.escape(words)):
        kelvarn.MCMC(**{**BASE, **change})


def test_label_gaps_below_the_node_count_are_accepted():
    m = kelvarn.MCMC([{}, {}], [{}, {}], partition=[0, 2], scores=[0.0, 0.0], num_groups=3)
    assert m.num_groups == 3 and math.isnan(m.H_k)


def test_sweep_over_an_empty_group_stops_at_the_check(run_python):
    # No move can work on the empty group 1; the sweep's check reports the undefined degree term.
    result = run_python("import kelvarn\n"
                        "m = kelvarn.MCMC([{1: 1.0, 2: 1.0}, {2: 1.0}, {}], [{}, {}, {}], partition=[0, 2, 2],\n"
                        "                 scores=[0.0, 0.0, 0.0], num_groups=3, degree_correction=0.5)\n"
                        "m.MCMC_sweep(num_sweeps=50)\nprint('survived')\n")
    assert result.returncode == 1 and "survived" not in result.stdout
    assert result.stderr.startswith("Error: H_k does not match the actual value.\n")


# ---------------------------------------------------------------- process exits

SETUP = "import kelvarn\nbase = dict(wins=[{1: 1.0}, {}], ties=[{}, {}], partition=[0, 1], scores=[0.0, 0.0], num_groups=2)\n"

EXITS = [
    ("variation_in=1.5", "stderr", "Error: Variation parameter must be in [0, 1].\n", 1),
    ("variation_out=-0.1", "stderr", "Error: Variation parameter must be in [0, 1].\n", 1),
    ("degree_correction=2.0", "stderr", "Error: Variation parameter must be in [0, 1].\n", 1),
    # an odd self-loop: a self-draw of weight 1
    ("ties=[{0: 1.0}, {}]", "stdout", "Error: log_factorial2 called with odd integer.\n", 0),
    # a self-win of weight 1.5 is a self-loop of weight 3
    ("wins=[{0: 1.5}, {}]", "stdout", "Error: log_factorial2 called with odd integer.\n", 0),
]


@pytest.mark.parametrize("arguments,stream,message,status", EXITS)
def test_model_errors_end_the_process(run_python, arguments, stream, message, status):
    result = run_python(SETUP + f"kelvarn.MCMC(**{{**base, **dict({arguments})}})\nprint('survived')\n")
    assert result.returncode == status
    assert (result.stdout, result.stderr) == ((message, "") if stream == "stdout" else ("", message))


def test_successful_construction_prints_nothing(run_python):
    result = run_python(SETUP + "kelvarn.MCMC(**base)\n")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


# ---------------------------------------------------------------- binding faults

@pytest.mark.parametrize("call", [
    lambda m: m.partition,
    lambda m: m.H_M,
    lambda m: m.merge_proposals,
    lambda m: m.MCMC_sweep(),
    lambda m: m.calculate_H_M(),
    lambda m: m.change_parameter("group_depth", 2.0),
])
def test_model_made_without_init_raises_instead_of_reading_garbage(call):
    with pytest.raises(ValueError, match="holds no model"):
        call(kelvarn.MCMC.__new__(kelvarn.MCMC))


def test_assignment_error_names_the_property():
    m = kelvarn.MCMC(**BASE)
    for name in ("num_groups", "H_M", "time_H_k", "accepted_merge_split_proposals"):
        with pytest.raises(AttributeError, match=f"property '{name}' of 'MCMC' object has no setter"):
            setattr(m, name, 1)


@pytest.mark.parametrize("protocol", [0, 1])
def test_pickling_with_protocol_0_or_1_raises(protocol):
    import pickle
    with pytest.raises(TypeError, match=f"with protocol {protocol}"):
        pickle.dumps(kelvarn.MCMC(**BASE), protocol=protocol)


@pytest.mark.parametrize("name", ["variation_in", "degree_correction", "density_in", "individual_depth",
                                  "group_depth", "ties_parameter"])
def test_change_parameter_refuses_nan(name):
    m = kelvarn.MCMC(**BASE)
    before = getattr(m, name)
    with pytest.raises(ValueError, match=f"new_value for {name} is NaN"):
        m.change_parameter(name, math.nan)
    assert getattr(m, name) == before


def test_density_out_of_a_model_that_is_not_assortative_is_refused():
    m = kelvarn.MCMC(**BASE, assortative=False, degree_correction=0.5)
    with pytest.raises(ValueError, match="density_out"):
        m.change_parameter("density_out", 0.9)
    assert m.density_out == m.density_in
    m.change_parameter("density_in", 0.9)    # beta 0 before any sweep: accepted
    assert m.density_out == m.density_in == 0.9
    m.MCMC_sweep(num_sweeps=5)
    assert m.density_out == m.density_in
