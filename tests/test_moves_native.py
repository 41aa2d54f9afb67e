"""Reassignment engine and node/score/parameter moves, driven through native check programs."""
import pytest


@pytest.mark.parametrize("program, case", [
    ("reassignment_checks", "inverse"),
    ("reassignment_checks", "labels"),
    ("reassignment_checks", "no_allocation"),
    ("reassignment_checks", "large_groups"),
    ("reassignment_checks", "running_sums"),
    ("reassignment_checks", "in_place"),
    ("sweep_checks", "counters"),
    ("sweep_checks", "counter_limit"),
    ("sweep_checks", "dispatch"),
    ("sweep_checks", "fixed"),
    ("sweep_checks", "single_node"),
    ("sweep_checks", "single_site_undo"),
    ("sweep_checks", "score_moves"),
    ("sweep_checks", "score_hmc"),
    ("sweep_checks", "parameters"),
    ("sweep_checks", "moved_models"),
    ("sweep_checks", "nan_rules"),
    ("sweep_checks", "venue"),
    ("sweep_checks", "ill_conditioned"),
])
def test_native_checks(native, program, case):
    result = native(program, case)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip().endswith("ok")
