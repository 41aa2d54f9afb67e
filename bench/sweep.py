"""Throughput of MCMC_sweep on synthetic ranked instances.

For every size N (default 1 000, 10 000 and 100 000 nodes, about 10 comparisons per node)
a fresh interpreter builds the instance, warms the chain up and measures:

- sweeps/s and node proposals/s of the full sampler (every move kind);
- the cost of one proposal with only the score moves (partition and parameters fixed) and with
  only the single-site move (scores and parameters fixed);
- the share of the sweep time spent per move kind, from the dispatcher's timers
  (single-site, parameter) and the remainder (score, group-score and group-level moves);
- the cost of the consistency check that ends every MCMC_sweep call (num_sweeps = 0);
- the peak resident memory of the process.

Usage: python bench/sweep.py [--sizes 1000,10000,100000] [--no-merge-split] [--seed 1]
Run it with the build directory on PYTHONPATH (or KELVARN_BUILD_DIR set), like the tests.
"""
import argparse
import json
import math
import os
import pathlib
import random
import resource
import subprocess
import sys
import time


def import_kelvarn():
    build = os.environ.get("KELVARN_BUILD_DIR")
    if build:
        sys.path.insert(0, str(pathlib.Path(build).resolve()))
    import kelvarn

    return kelvarn


def ranked_instance(n, comparisons_per_node=10, tiers=8, seed=1):
    """Nodes in score tiers; each pair that meets plays one game under the Davidson model."""
    rng = random.Random(seed)
    tier = [rng.randrange(tiers) for _ in range(n)]
    true_scores = [1.5 * t - 0.75 * (tiers - 1) + rng.gauss(0, 0.2) for t in tier]
    wins = [dict() for _ in range(n)]
    ties = [dict() for _ in range(n)]
    games = n * comparisons_per_node // 2
    nu = 0.3
    for _ in range(games):
        i = rng.randrange(n)
        j = rng.randrange(n - 1)
        if j >= i:
            j += 1
        si, sj = true_scores[i], true_scores[j]
        wi, wj, wt = math.exp(si), math.exp(sj), nu * math.exp((si + sj) / 2)
        u = rng.random() * (wi + wj + wt)
        if u < wi:
            wins[i][j] = wins[i].get(j, 0.0) + 1.0
        elif u < wi + wj:
            wins[j][i] = wins[j].get(i, 0.0) + 1.0
        else:
            ties[i][j] = ties[i].get(j, 0.0) + 1.0
            ties[j][i] = ties[j].get(i, 0.0) + 1.0
    return wins, ties


def build(kelvarn, wins, ties, seed, groups, **flags):
    n = len(wins)
    rng = random.Random(seed)
    partition = [i if i < groups else rng.randrange(groups) for i in range(n)]
    return kelvarn.MCMC(wins, ties, partition=partition, scores=[0.0] * n,
                        num_groups=groups, seed=seed, **flags)


def timed_sweeps(m, sweeps, merge_split):
    start = time.perf_counter()
    m.MCMC_sweep(1.0, sweeps, merge_split)
    return time.perf_counter() - start


def measure_one(n, merge_split, seed):
    kelvarn = import_kelvarn()
    t0 = time.perf_counter()
    wins, ties = ranked_instance(n, seed=seed)
    t_data = time.perf_counter() - t0
    groups = 8

    t0 = time.perf_counter()
    m = build(kelvarn, wins, ties, seed, groups)
    t_construct = time.perf_counter() - t0

    # Consistency check alone: a call without sweeps.
    reps = 5
    t_check = min(timed_sweeps(m, 0, merge_split) for _ in range(reps))

    # Full sampler: warm up, then measure in calls of several sweeps.
    timed_sweeps(m, 2, merge_split)
    sweeps_per_call = max(1, 200_000 // n)
    calls = 3
    timers0 = (m.time_single_site_proposals, m.time_parameter_proposals)
    total = 0.0
    for _ in range(calls):
        total += timed_sweeps(m, sweeps_per_call, merge_split) - t_check
    sweeps = calls * sweeps_per_call
    share_single = (m.time_single_site_proposals - timers0[0]) / total
    share_param = (m.time_parameter_proposals - timers0[1]) / total
    engine = m.time_H_k + m.time_H_M + m.time_H_A_G_k_M_b

    # Score moves only (partition and every parameter fixed; density_in stays free).
    fixed = dict(variation_in_fixed=True, variation_out_fixed=True, degree_correction_fixed=True,
                 individual_depth_fixed=True, group_depth_fixed=True, ties_parameter_fixed=True,
                 assortative=False)
    ms = build(kelvarn, wins, ties, seed, groups, partition_fixed=True, **fixed)
    ms_check = min(timed_sweeps(ms, 0, False) for _ in range(3))
    t_scores = timed_sweeps(ms, sweeps_per_call, False) - ms_check

    # Single-site move only (scores and every parameter fixed).
    mp = build(kelvarn, wins, ties, seed, groups, scores_fixed=True, **fixed)
    timed_sweeps(mp, 1, False)
    mp_check = min(timed_sweeps(mp, 0, False) for _ in range(3))
    t_single = timed_sweeps(mp, sweeps_per_call, False) - mp_check

    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return {
        "N": n,
        "E": sum(len(w) for w in wins) + sum(len(t) for t in ties) // 2,
        "groups_after": m.num_groups,
        "data_s": t_data,
        "construct_s": t_construct,
        "check_s": t_check,
        "sweeps_per_s": sweeps / total,
        "proposals_per_s": sweeps * n / total,
        "ns_per_proposal": 1e9 * total / (sweeps * n),
        "ns_per_score_only_proposal": 1e9 * t_scores / (sweeps_per_call * n),
        "ns_per_single_site_only_proposal": 1e9 * t_single / (sweeps_per_call * n),
        "groups_single_site_only": mp.num_groups,
        "share_single_site": share_single,
        "share_parameter": share_param,
        "share_other": 1.0 - share_single - share_param,
        "engine_timer_s": engine,
        "check_vs_sweep": t_check / (total / sweeps),
        "peak_rss_mib": peak_kib / 1024.0,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--no-merge-split", action="store_true")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--one", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    merge_split = not args.no_merge_split

    if args.one:
        print(json.dumps(measure_one(args.one, merge_split, args.seed)))
        return

    rows = []
    for n in (int(s) for s in args.sizes.split(",")):
        cmd = [sys.executable, __file__, "--one", str(n), "--seed", str(args.seed)]
        if not merge_split:
            cmd.append("--no-merge-split")
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        rows.append(json.loads(out))

    print(f"merge/split moves {'on' if merge_split else 'off'}")
    header = (f"{'N':>8} {'edges':>8} {'B':>4} {'sweeps/s':>9} {'prop/s':>10} {'ns/prop':>8} "
              f"{'score ns':>9} {'single ns':>9} {'single%':>8} {'param%':>7} {'other%':>7} "
              f"{'check ms':>9} {'check/sweep':>11} {'peak MiB':>9}")
    print(header)
    for r in rows:
        print(f"{r['N']:>8} {r['E']:>8} {r['groups_after']:>4} {r['sweeps_per_s']:>9.2f} "
              f"{r['proposals_per_s']:>10.0f} {r['ns_per_proposal']:>8.0f} "
              f"{r['ns_per_score_only_proposal']:>9.0f} {r['ns_per_single_site_only_proposal']:>9.0f} "
              f"{100 * r['share_single_site']:>7.1f}% {100 * r['share_parameter']:>6.2f}% "
              f"{100 * r['share_other']:>6.1f}% {1e3 * r['check_s']:>9.2f} "
              f"{r['check_vs_sweep']:>11.2f} {r['peak_rss_mib']:>9.1f}")
    if len(rows) > 1:
        first, last = rows[0], rows[-1]
        print(f"per-proposal time ratio N={last['N']} / N={first['N']}: "
              f"{last['ns_per_proposal'] / first['ns_per_proposal']:.2f}")


if __name__ == "__main__":
    main()
