"""Merge, split and merge-split moves.

The split machinery is checked directly by the native program merge_split_checks (it calls
set_split, restricted_gibbs_pass, split_log_probability and launch_split, and runs the full
bookkeeping and term check after every move); the sweep-level tests drive the moves through
MCMC_sweep from Python. A drift of the incremental state ends the process with the model's
check message, so everything here runs in a child process.
"""
import json

import pytest


def _run_native(native, *args):
    result = native("merge_split_checks", *args, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.rstrip().endswith("ok"), result.stdout
    return result.stdout


@pytest.mark.parametrize("case", ["guards", "log_pair_choice", "set_split", "gibbs", "two_nodes", "launch", "draw_order"])
def test_split_machinery(native, case):
    _run_native(native, case)


MODES = ["plain", "weighted", "two_layer", "non_assortative", "fixed_groups"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("beta", [0.0, 1.0, 3.0])
def test_long_run_checked_after_every_move(native, mode, beta):
    out = _run_native(native, "long_run", mode, beta, 150)
    line = next(l for l in out.splitlines() if l.startswith(mode))
    counts = [tuple(map(int, field.split("/"))) for field in line.split()[4:9:2]]
    assert sum(proposed for _, proposed in counts) == 150
    if mode == "fixed_groups":
        assert counts[0][0] == 0 and counts[1][0] == 0


def test_long_run_accepts_every_kind(native):
    # At beta 0 only the partition prior and the proposal terms decide: every kind of move
    # gets accepted at some point, so the accepted branches above are exercised.
    out = _run_native(native, "long_run", "plain", 0.0, 300)
    line = next(l for l in out.splitlines() if l.startswith("plain"))
    accepted = [int(field.split("/")[0]) for field in line.split()[4:9:2]]
    assert all(a > 0 for a in accepted), line


@pytest.mark.parametrize("beta", [0.5, 1.0, 2.0])
@pytest.mark.parametrize("calls, which", [(30000, "all_moves"), (8000, "merge_split_only"),
                                          (40000, "single_site")])
def test_chain_reaches_posterior_over_set_partitions(native, calls, which, beta):
    # Four nodes: the visit frequencies of a chain of merge, split and merge-split moves
    # (or of merge-split moves alone, over the two-group partitions, or of single-site moves)
    # match exp(-E) * B! within a total variation of 0.04, where beta tempers the block model's
    # likelihood and not the priors; a wrong Hastings term shifts them by 0.18 or more.
    _run_native(native, "stationary", calls, which, beta)


SWEEP_CODE = r"""
import json, random, kelvarn
mode = {mode!r}
rnd = random.Random(3)
n = 8
wins = [dict() for _ in range(n)]
ties = [dict() for _ in range(n)]
for i in range(n):
    for j in range(i + 1, n):
        if rnd.random() < 0.3:
            wins[i][j] = float(rnd.randint(1, 2))
        if rnd.random() < 0.1:
            ties[i][j] = ties[j][i] = 1.0
group_adj = []
if mode == "two_layer":
    group_adj = [dict() for _ in range(n)]
    for i in range(n):
        for j in range(i + 1, n):
            if rnd.random() < 0.4:
                group_adj[i][j] = group_adj[j][i] = 1.0
partition = [i % 3 for i in range(n)]
m = kelvarn.MCMC(wins, ties, group_adj, partition=partition,
                 scores=[rnd.uniform(-1, 1) for _ in range(n)], num_groups=3,
                 num_groups_fixed=(mode == "fixed_groups"), assortative=(mode != "non_assortative"),
                 variation_in=0.5, variation_out=0.5, degree_correction=0.5,
                 weighted_SBM=(mode == "weighted"), seed=5)
sizes = []
for beta in (0.0, 1.0, 0.5):
    m.MCMC_sweep(beta=beta, num_sweeps=300, merge_split_enabled=True)
    sizes.append(m.num_groups)
names = ["merge_proposals", "accepted_merge_proposals", "split_proposals",
         "accepted_split_proposals", "merge_split_proposals", "accepted_merge_split_proposals"]
print(json.dumps({{"counters": [getattr(m, k) for k in names], "sizes": sizes,
                  "partition": m.partition}}))
"""


@pytest.mark.parametrize("mode", MODES)
def test_sweeps_with_group_moves(run_python, mode):
    result = run_python(SWEEP_CODE.format(mode=mode))
    assert result.returncode == 0, result.stdout + result.stderr
    state = json.loads(result.stdout)
    merge, merge_ok, split, split_ok, merge_split, merge_split_ok = state["counters"]
    assert merge > 0 and split > 0 and merge_split > 0
    assert merge_ok <= merge and split_ok <= split and merge_split_ok <= merge_split
    partition = state["partition"]
    assert sorted(set(partition)) == list(range(max(partition) + 1))
    if mode == "fixed_groups":
        assert merge_ok == 0 and split_ok == 0
        assert state["sizes"] == [3, 3, 3]
