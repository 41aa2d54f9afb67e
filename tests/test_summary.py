"""Posterior summaries of FitResult, on results restored from hand-made states (no model needed)."""
import math
import os
import random

import numpy as np
import pytest

import kelvarn

PARAMETER_KEYS = ["degree_correction", "density_in", "density_out", "group_depth", "individual_depth",
                  "num_groups", "ties_parameter", "variation_in", "variation_out"]
TABLE_ROWS = ["num_groups", "density_in", "density_out", "variation_in", "variation_out", "degree_correction",
              "individual_depth", "group_depth", "ties_parameter", "sigma_T", "ICC"]


def sample(partition, scores=None, **fields):
    """A sample dict with neutral values; `dl` sets the description length through H_A_b."""
    d = {"chain_id": 0, "beta": 1.0, "partition": list(partition),
         "scores": list(scores) if scores is not None else [0.0] * len(partition),
         "num_groups": len(set(partition)), "density_in": 0.5, "density_out": 0.25,
         "variation_in": 1.0, "variation_out": 1.0, "degree_correction": 1.0, "individual_depth": 1.0,
         "group_depth": 1.0, "ties_parameter": 1.0, "H_A_b": fields.pop("dl", 0.0), "H_b": 0.0, "H_M": 0.0,
         "H_k": 0.0, "H_A_G_k_M_b": 0.0, "H_A_G_b": 0.0, "H_Adir_G_A_s_nu": 0.0, "H_s_G_b_depths": 0.0}
    d.update(fields)
    return d


def restore(num_nodes, samples):
    result = kelvarn.FitResult.__new__(kelvarn.FitResult)
    result.__setstate__((num_nodes, samples))
    return result


def added(value, times):
    """`value` added `times` times to 0.0, one addition at a time."""
    total = 0.0
    for _ in range(times):
        total += value
    return total


# ---------------------------------------------------------------- empty results

def test_no_samples_gives_neutral_values():
    r = restore(3, [])
    assert r.num_samples == 0
    assert math.isnan(r.mdl_value)
    assert r.mdl_partition() == [0, 0, 0]
    assert r.consensus_partition() == [0, 0, 0]
    m = r.coincidence_matrix()
    assert m.dtype == np.float64 and m.shape == (3, 3) and not m.any()
    assert r.score_means() == [0.0] * 3
    assert r.score_stds() == [0.0] * 3
    for stats in (r.parameter_means(), r.parameter_stds()):
        assert list(stats) == PARAMETER_KEYS and set(stats.values()) == {0.0}
    assert r.network_properties() == {"parameter": [], "mean": [], "std": [], "hdi_lo": [], "hdi_hi": []}
    assert r.direction_probabilities(0, 2) == [0.0, 0.0, 0.0]
    assert r.direction_probabilities(0, 2, ties_allowed=False) == [0.0, 0.0]
    assert r.node_properties() == {"mode_used": "consensus", "score_mean": [0.0] * 3, "score_std": [0.0] * 3,
                                   "group": [0, 0, 0], "group_score_mean": [0.0] * 3}
    s = r.summary()
    assert list(s) == ["num_samples", "mean_num_groups", "mean_description_length", "mdl_value"]
    assert s["num_samples"] == 0 and type(s["num_samples"]) is int
    assert s["mean_num_groups"] == 0.0 and s["mean_description_length"] == 0.0 and math.isnan(s["mdl_value"])


# ---------------------------------------------------------------- MDL sample

@pytest.mark.parametrize("dls, expected_index", [
    ([5.0, 3.0, 4.0], 1),
    ([3.0, 4.0, 3.0], 0),                       # ties keep the earlier sample
    ([math.nan, 2.0, 1.0], 2),
    ([math.inf, math.nan, math.inf], 0),        # nothing below +inf: the first sample
    ([-math.inf, -math.inf], 0),
])
def test_mdl_sample(dls, expected_index):
    samples = [sample([k, k], dl=dl) for k, dl in enumerate(dls)]
    r = restore(2, samples)
    assert r.mdl_partition() == [expected_index] * 2
    best = dls[expected_index]
    assert r.mdl_value == best or (math.isnan(best) and math.isnan(r.mdl_value))


def test_description_length_adds_three_terms_in_order():
    terms = {"H_Adir_G_A_s_nu": 0.1, "H_A_b": 0.2, "H_s_G_b_depths": 0.3}
    r = restore(1, [sample([0], **terms), sample([0], **terms)])
    expected = (0.1 + 0.2) + 0.3
    assert r.mdl_value == expected
    assert r.summary()["mean_description_length"] == (expected + expected) / 2


# ---------------------------------------------------------------- consensus partition and coincidence

def test_three_node_consensus_example():
    r = restore(3, [sample([0, 0, 1]), sample([0, 0, 1]), sample([0, 1, 1], dl=-1.0)])
    assert r.consensus_partition() == [0, 0, 1]
    third = 1.0 / 3
    expected = np.array([[added(third, 3), added(third, 2), 0.0],
                         [added(third, 2), added(third, 3), added(third, 1)],
                         [0.0, added(third, 1), added(third, 3)]])
    assert np.array_equal(r.coincidence_matrix(), expected)


@pytest.mark.parametrize("partitions, expected", [
    ([[5, 5, 7], [1, 1, 0]], [5, 5, 7]),            # equal cost: the earliest, labels untouched
    ([[0, 1, 2], [2, 1, 0], [0, 0, 0]], [0, 1, 2]),  # cost 0, 0 and 3·(1 − 2/3): the first wins
    ([[3], [1], [2]], [3]),                          # a single node: no pairs, the first sample
    ([[4, 4, 9, 9]] * 3, [4, 4, 9, 9]),              # one partition throughout
])
def test_consensus_partition_choice(partitions, expected):
    r = restore(len(partitions[0]), [sample(p) for p in partitions])
    assert r.consensus_partition() == expected


def test_identical_samples_give_block_coincidence():
    r = restore(4, [sample([4, 4, 9, 9])] * 3)
    one = added(1.0 / 3, 3)
    block = np.array([[1, 1, 0, 0], [1, 1, 0, 0], [0, 0, 1, 1], [0, 0, 1, 1]]) * one
    assert np.array_equal(r.coincidence_matrix(), block)


def reference_pair_loops(partitions, n):
    """The plain loops over all node pairs that the summaries must reproduce bit for bit."""
    count = len(partitions)
    inc = 1.0 / count
    upper = [[0.0] * n for _ in range(n)]
    matrix = [[0.0] * n for _ in range(n)]
    for p in partitions:
        for i in range(n):
            for j in range(i, n):
                if p[i] == p[j]:
                    matrix[i][j] += inc
                    if i != j:
                        matrix[j][i] += inc
                        upper[i][j] += inc
    best, chosen = math.inf, 0
    for s, p in enumerate(partitions):
        cost = 0.0
        for i in range(n):
            for j in range(i + 1, n):
                if p[i] == p[j]:
                    cost += 1 - 2 * upper[i][j]
        if cost < best:
            best, chosen = cost, s
    return matrix, partitions[chosen]


@pytest.mark.parametrize("labels", [
    lambda g: g,                      # contiguous labels
    lambda g: g - 7,                  # negative labels
    lambda g: g * 100_000_000 - 2**31 + 5,  # labels spread over the whole 32-bit range
])
@pytest.mark.parametrize("num_groups", [1, 3, 8])
def test_partition_summaries_match_plain_pair_loops(labels, num_groups):
    rng = random.Random(num_groups)
    n, count = 23, 37
    partitions = [[labels(rng.randrange(num_groups)) for _ in range(n)] for _ in range(count)]
    r = restore(n, [sample(p) for p in partitions])
    matrix, consensus = reference_pair_loops(partitions, n)
    assert r.coincidence_matrix().tolist() == matrix
    assert r.consensus_partition() == consensus


# AddressSanitizer aborts on an allocation it cannot serve instead of throwing std::bad_alloc.
@pytest.mark.skipif(bool(os.environ.get("KELVARN_SANITIZED")), reason="allocation failure aborts under sanitizers")
# 2**24 is the largest node count a restored state without samples may claim; its N x N
# table overflows 32 bits as 2**31 - 1 did.
@pytest.mark.parametrize("num_nodes", [10**6, 2**24])
def test_huge_tables_fail_for_memory_not_overflow(num_nodes):
    r = restore(num_nodes, [])
    with pytest.raises(MemoryError):
        r.coincidence_matrix()


# ---------------------------------------------------------------- score and parameter statistics

def test_score_statistics():
    r = restore(2, [sample([0, 0], [1.0, -2.0]), sample([0, 0], [3.0, -2.0]), sample([0, 0], [5.0, -2.0])])
    assert r.score_means() == [3.0, -2.0]
    assert r.score_stds() == [2.0, 0.0]
    assert restore(2, [sample([0, 0], [1.0, 2.0])]).score_stds() == [0.0, 0.0]


def test_parameter_statistics():
    r = restore(1, [sample([0], num_groups=2, density_in=0.25, ties_parameter=1.0),
                    sample([0], num_groups=4, density_in=0.75, ties_parameter=3.0)])
    means, stds = r.parameter_means(), r.parameter_stds()
    assert list(means) == PARAMETER_KEYS and list(stds) == PARAMETER_KEYS
    assert (means["num_groups"], means["density_in"], means["ties_parameter"]) == (3.0, 0.5, 2.0)
    assert stds["num_groups"] == math.sqrt(2.0) and stds["variation_in"] == 0.0
    single = restore(1, [sample([0], num_groups=7)])
    assert single.parameter_means()["num_groups"] == 7.0
    assert set(single.parameter_stds().values()) == {0.0}


@pytest.mark.parametrize("values, prob, interval", [
    ([3.0, 1.0, 10.0, 2.0], 0.5, (1.0, 3.0)),          # w = 2: windows [1, 3] and [2, 10]
    ([3.0, 1.0, 10.0, 2.0], 1.0, (1.0, 10.0)),
    ([3.0, 1.0, 10.0, 2.0], 7.5, (1.0, 10.0)),
    ([3.0, 1.0, 10.0, 2.0], math.inf, (1.0, 10.0)),
    ([3.0, 1.0, 10.0, 2.0], 0.0, (1.0, 1.0)),          # w = 0: every window has width 0
    ([0.0, 1.0, 2.0, 3.0], 0.25, (0.0, 1.0)),          # equal widths: the first window
    ([0.0, 1.0, 2.0, 3.0], 0.74, (0.0, 2.0)),          # floor(2.96) = 2
    ([4.0], 0.9, (4.0, 4.0)),
    ([5.0, math.nan, 1.0], 1.0, (1.0, math.nan)),      # NaN sorts after every number
    (list(range(999)) + [1e6], 0.9, (0.0, 900.0)),     # 1000 samples: windows of 901 values
])
def test_highest_density_interval(values, prob, interval):
    r = restore(1, [sample([0], density_in=v) for v in values])
    table = r.network_properties(prob=prob)
    row = table["parameter"].index("density_in")
    got = (table["hdi_lo"][row], table["hdi_hi"][row])
    assert [x if not math.isnan(x) else "nan" for x in got] == [x if not math.isnan(x) else "nan" for x in interval]


def test_parameter_table_rows():
    r = restore(1, [sample([0], num_groups=2, individual_depth=3.0, group_depth=4.0),
                    sample([0], num_groups=4, individual_depth=0.0, group_depth=0.0)])
    table = r.network_properties()
    assert list(table) == ["parameter", "mean", "std", "hdi_lo", "hdi_hi"]
    assert table["parameter"] == TABLE_ROWS
    assert table == r.network_properties(prob=0.9)
    row = dict(zip(table["parameter"], zip(table["mean"], table["std"], table["hdi_lo"], table["hdi_hi"])))
    assert row["num_groups"] == (3.0, math.sqrt(2.0), 2.0, 4.0)
    # sigma_T is 5 and 0; ICC is 16/25 and, with sigma_T = 0, exactly 0.
    assert row["sigma_T"] == (2.5, math.sqrt(12.5), 0.0, 5.0)
    assert row["ICC"] == (0.32, math.sqrt(0.2048), 0.0, 0.64)
    flat = restore(1, [sample([0], individual_depth=0.0, group_depth=0.0)] * 3).network_properties()
    assert [flat[key][-2:] for key in ("mean", "std", "hdi_lo", "hdi_hi")] == [[0.0, 0.0]] * 4
    one = restore(1, [sample([0], density_out=0.3)]).network_properties()
    assert set(one["std"]) == {0.0} and one["hdi_lo"] == one["hdi_hi"] == one["mean"]


@pytest.mark.parametrize("prob", [-0.1, -math.inf, math.nan])
def test_invalid_prob_is_refused(prob):
    for r in (restore(1, [sample([0])]), restore(1, [])):
        with pytest.raises(ValueError, match="prob"):
            r.network_properties(prob)


@pytest.mark.parametrize("scores, ties_parameter, ties, expected", [
    ([0.7, 0.7], 1.0, True, [1 / 3, 1 / 3, 1 / 3]),
    ([0.7, 0.7], 1.0, False, [0.5, 0.5]),
    ([1.0, 0.0], 0.5, True, [1 / (1 + math.exp(-1) + 0.5 * math.exp(-0.5)),
                             0.5 * math.exp(-0.5) / (1 + math.exp(-1) + 0.5 * math.exp(-0.5)),
                             math.exp(-1) / (1 + math.exp(-1) + 0.5 * math.exp(-0.5))]),
    ([1.0, 0.0], 0.5, False, [1 / (1 + math.exp(-1)), math.exp(-1) / (1 + math.exp(-1))]),
    ([800.0, -800.0], 1.0, True, [1.0, 0.0, 0.0]),      # no overflow for far-apart scores
])
def test_direction_probabilities(scores, ties_parameter, ties, expected):
    r = restore(2, [sample([0, 0], scores, ties_parameter=ties_parameter)] * 2)
    got = r.direction_probabilities(node_a=0, node_b=1, ties_allowed=ties)
    assert got == pytest.approx(expected, rel=1e-12, abs=1e-300)


def test_direction_probabilities_average_over_samples():
    r = restore(2, [sample([0, 0], [0.0, 0.0], ties_parameter=1.0), sample([0, 0], [0.0, 0.0], ties_parameter=4.0)])
    assert r.direction_probabilities(1, 0) == pytest.approx([(1 / 3 + 1 / 6) / 2, (1 / 3 + 2 / 3) / 2,
                                                             (1 / 3 + 1 / 6) / 2])


@pytest.mark.parametrize("num_nodes, a, b", [(3, -1, 0), (3, 0, 3), (3, 3, 0), (3, 1, -5), (0, 0, 0)])
def test_node_indices_outside_range_are_refused(num_nodes, a, b):
    r = restore(num_nodes, [sample([0] * num_nodes)])
    for ties in (True, False):
        with pytest.raises(ValueError, match="node_"):
            r.direction_probabilities(a, b, ties)


# ---------------------------------------------------------------- node table and summary

@pytest.fixture
def split_result():
    """Consensus [0, 0, 1] from the first samples; the last sample, [0, 1, 1], has the least DL."""
    return restore(3, [sample([0, 0, 1], [1.0, 2.0, 3.0], dl=5.0), sample([0, 0, 1], [3.0, 4.0, 5.0], dl=5.0),
                       sample([0, 1, 1], [2.0, 3.0, 7.0], dl=1.0)])


@pytest.mark.parametrize("mode, mode_used, group, group_score_mean", [
    ("auto", "consensus", [0, 0, 1], [2.5, 2.5, 5.0]),
    ("consensus", "consensus", [0, 0, 1], [2.5, 2.5, 5.0]),
    ("mdl", "mdl", [0, 1, 1], [2.0, 4.0, 4.0]),
    ("best", "best", [0, 1, 1], [2.0, 4.0, 4.0]),
    ("", "", [0, 1, 1], [2.0, 4.0, 4.0]),
    ("Consensus", "Consensus", [0, 1, 1], [2.0, 4.0, 4.0]),
])
def test_node_properties_modes(split_result, mode, mode_used, group, group_score_mean):
    table = split_result.node_properties(mode=mode)
    assert list(table) == ["mode_used", "score_mean", "score_std", "group", "group_score_mean"]
    assert table["mode_used"] == mode_used
    assert table["group"] == group
    assert table["score_mean"] == [2.0, 3.0, 5.0]
    assert table["score_std"] == [1.0, 1.0, 2.0]
    assert table["group_score_mean"] == group_score_mean


@pytest.mark.parametrize("num_nodes, mode_used", [(3000, "consensus"), (3001, "mdl")])
def test_auto_mode_switches_above_3000_nodes(num_nodes, mode_used):
    partition = [i % 5 for i in range(num_nodes)]
    r = restore(num_nodes, [sample(partition), sample(partition)])
    table = r.node_properties()
    assert table["mode_used"] == mode_used and table["group"] == partition


def test_node_properties_with_scattered_labels():
    r = restore(4, [sample([-3, 10**9, -3, 7], [1.0, 2.0, 4.0, 8.0])])
    assert r.node_properties()["group_score_mean"] == [2.5, 2.0, 2.5, 8.0]


def test_summary_figures():
    r = restore(2, [sample([0, 1], num_groups=4, dl=1.0), sample([0, 1], num_groups=4, dl=2.0)])
    assert r.summary() == {"num_samples": 2, "mean_num_groups": 4.0, "mean_description_length": 1.5,
                           "mdl_value": 1.0}
