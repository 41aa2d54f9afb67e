"""The checked rebuild of the group bookkeeping and the terms, on a small native model.

Each scenario of the native program model_checks builds the model, corrupts one stored value
and runs the checked rebuild, which must stop the process with the prescribed message on the
prescribed stream; the passing scenarios print "ok".
"""
import re

import pytest

NUM = r"-?[0-9.e+-]+"


def generic(name, stored=NUM, actual=NUM):
    """The two-line message of a failed comparison, as a regular expression."""
    n = re.escape(name)
    return rf"Error: {n} does not match the actual value\.\n{n}: {stored}, {n}_actual: {actual}\n"


FAILURES = [
    # scenario, argument, stream, expected message (regular expression, whole output)
    ("num_groups", None, "stderr", generic("num_groups", "5", "3")),
    ("node_counts", None, "stderr",
     r"Error: node_counts does not match the actual value\.\nnode_counts\[1\]: 5, node_counts_actual\[1\]: 3\n"),
    ("node_counts_length", None, "stderr", r"Error: node_counts is not of correct length\.\n"),
    ("member_moved", None, "stdout",
     r"Error: student 5 from actual group 0 not found in bookkeeping group_members\[0\]\n"),
    ("member_extra", None, "stdout",
     r"Error: student 5 from bookkeeping group 1 not found in the actual group_members\[1\]\n"),
    ("group_members_length", None, "stderr", r"Error: group_members is not of correct length\.\n"),
    ("node_counts_norm_2", None, "stderr", generic("node_counts_norm_2", "23", "22")),
    ("edge_counts", None, "stderr", generic("edge_counts[0][2]", "3", "2")),
    ("edge_counts_length", None, "stderr", r"Error: edge_counts is not of correct length\.\n"),
    ("edge_counts_sum", None, "stderr", generic("edge_counts_sum[2]", "8", "9")),
    ("edge_counts_sum_length", None, "stderr", r"Error: edge_counts_sum is not of correct length\.\n"),
    ("edge_counts_dimensions", None, "stderr", r"Error: edge_counts dimensions do not match num_groups\.\n"),
    ("density_out", None, "stderr", generic("density_out", "0.8125", "0.5625")),
    ("concentration_out", None, "stderr", generic("concentration_out", "1.01", "1")),
    ("scaled_scores", None, "stderr", generic("scaled_scores[3]", "0.5", "0")),
    ("group_scaled_score_sums_length", None, "stderr",
     r"Error: group_scaled_score_sums is not of correct length\.\n"),
    ("group_scaled_score_sums", None, "stderr",
     r"Error: group_scaled_score_sums does not match the actual value for group 1\.\n"
     r"group_scaled_score_sums\[1\]: -0\.807692, group_scaled_score_sums_actual\[1\]: -1\.30769\n"
     r"node_counts\[1\]: 3\n"
     r"group_members\[1\]: 1 3 7 \n"
     r"scores of nodes in group 1: node 1: score -0\.2, scaled_score -0\.153846\n"
     r"node 3: score 0, scaled_score 0\n"
     r"node 7: score -1\.5, scaled_score -1\.15385\n"
     r"individual_depth: 1\.3\n"),
    ("terms_in_order", None, "stderr", generic("H_M")),
    ("bookkeeping_before_terms", None, "stderr", generic("scaled_scores[6]")),
    ("empty_group", None, "stderr", generic("H_k", "-?nan", "-?nan")),
    ("term", "H_M:1e-3", "stderr", generic("H_M")),
    ("term", "H_b:nan", "stderr", generic("H_b", "-?nan")),
    ("term", "H_W:1", "stderr", generic("H_W")),
    ("term", "H_A_G_b:0.5", "stderr", generic("H_A_G_b")),
    ("term", "H_A_b:-0.5", "stderr", generic("H_A_b")),
    ("term", "H_Adir_G_A_s_nu:nan", "stderr", generic("H_Adir_G_A_s_nu", "-?nan")),
    ("term", "H_s_G_b_depths:1e-4", "stderr", generic("H_s_G_b_depths")),
    ("term", "H_A_G_k_M_b:-1", "stderr", generic("H_A_G_k_M_b")),
    ("term", "H_k:0.01", "stderr", generic("H_k")),
    # the tolerance: 2e-6 on a value of 1 fails, also for a negative value (absolute test only)
    ("check_value_fails", "1:1.000002", "stderr", generic("x", "1", "1")),
    ("check_value_fails", "-10:-9.999998", "stderr", generic("x", "-10", "-10")),
    ("check_value_fails", "nan:1", "stderr", generic("x", "1", "-?nan")),
]


@pytest.mark.parametrize("scenario,arg,stream,message", FAILURES)
def test_corruption_stops_the_process(native, scenario, arg, stream, message):
    result = native("model_checks", scenario, *([arg] if arg else []))
    assert result.returncode == 1
    written = result.stdout if stream == "stdout" else result.stderr
    other = result.stderr if stream == "stdout" else result.stdout
    assert re.fullmatch(message, written), written
    assert other == ""


PASSING = [
    "consistent",              # a consistent state passes silently and stays unchanged
    "member_order",            # the order of a member list is not compared
    "scaled_scores_length",    # a stored vector of scaled scores of another length is replaced
    "density_out_unchecked",   # without the check density_out is aligned silently
    "longer_vectors",          # entries beyond the group count are ignored and kept
    "small_drift",             # 5e-7 of drift passes and is replaced by the recomputation
    "check_value_passes",      # relative tolerance, infinities, check off
    "move",                    # moved-from and swapped models keep consistent state
]

CONSTRUCTION = [
    "layers",                   # losses, neighbors, degrees, edge count and total weight
    "ties_and_self_wins",       # a self-win counts twice in neighbors; draws one way each
    "half_and_zero_weights",    # rounded for degrees, truncated for edge counts
    "edge_count_contribution",  # whole weights, or one per entry in weighted / two-layer mode
    "free_parameters",
    "densities_and_groups",
    "bookkeeping",              # member lists ascending, position maps, sums
    "engine_seed",              # the seed's 32-bit pattern seeds the engine
    "shared_data",              # a model on another model's data: same start, no interference
    "odd_inside_count_and_no_nodes",
]


@pytest.mark.parametrize("scenario", PASSING + CONSTRUCTION)
def test_consistent_states_pass(native, scenario):
    result = native("model_checks", scenario)
    assert (result.returncode, result.stdout, result.stderr) == (0, "ok\n", "")


@pytest.mark.parametrize("term", ["H_M", "H_s_G_b_depths", "H_Adir_G_A_s_nu"])
def test_drift_below_tolerance_passes(native, term):
    # 2e-6 on a term of magnitude above 2 is within the relative tolerance.
    result = native("model_checks", "term", f"{term}:2e-6")
    assert (result.returncode, result.stdout) == (0, "ok\n")
