"""Throughput of MCMC_sweep on synthetic ranked instances.

For every size N (default 1 000, 10 000 and 100 000 nodes, about 10 comparisons per node)
a fresh interpreter builds the instance, warms the chain up and measures:

- sweeps/s and node proposals/s of the full sampler (every move kind);
- the cost of one proposal with only the score moves (partition and parameters fixed) and with
  only the single-site move (scores and parameters fixed);
- the share of the sweep time spent per move kind, from the dispatcher's timers
  (single-site, parameter) and the remainder (score, group-score and group-level moves);
- the cost of the consistency check that ends every MCMC_sweep call (num_sweeps = 0);
- the memory of a freshly built model and the peak resident memory of the process, which
  holds the Python instance and one sampling model at a time.

The group-score move shifts every member of a group, so its cost grows with the group size;
the full sampler therefore runs only up to --full-max nodes (8 groups), and the group-score
move is also timed on groups of 100 nodes.

Two more tables:

- the single-site move against the number of groups: B = 10, 100, 1 000 groups (--groups) at
  N = 10 000 nodes (--groups-n), scores and parameters fixed;
- one split move of a single group holding every node, launched by scattering the members
  into groups of their own (the most demanding launch), at N = 10 000 and 100 000 (--split),
  timed by the native program bench/native/split_timing (built with the native test programs
  by scripts/dev-build or `make native`, found through KELVARN_NATIVE_DIR or
  KELVARN_BUILD_DIR).

All times are CPU time of the measuring process.

Usage: python bench/sweep.py [--sizes 1000,10000,100000] [--groups 10,100,1000]
                             [--groups-n 10000] [--split 10000,100000] [--no-merge-split] [--seed 1]
Run it with the build directory on PYTHONPATH (or KELVARN_BUILD_DIR set), like the tests.
"""
import argparse
import json
import os
import pathlib
import random
import resource
import subprocess
import sys
import time

from common import import_kelvarn, tiered_games  # bench/common.py, next to this file


def ranked_instance(n, comparisons_per_node=10, tiers=8, seed=1):
    """Nodes in score tiers; each pair that meets plays one game under the Davidson model."""
    _, _, wins, ties = tiered_games(random.Random(seed), n, tiers, 1.5, n * comparisons_per_node // 2)
    return wins, ties


def build(kelvarn, wins, ties, seed, groups, **flags):
    n = len(wins)
    rng = random.Random(seed)
    partition = [i if i < groups else rng.randrange(groups) for i in range(n)]
    # degree_correction 1 (the binding's default) makes the degree term undefined.
    start = dict(variation_in=0.5, variation_out=0.5, degree_correction=0.5, ties_parameter=0.3)
    return kelvarn.MCMC(wins, ties, partition=partition, scores=[0.0] * n,
                        num_groups=groups, seed=seed, **{**start, **flags})


def timed_sweeps(m, sweeps, merge_split):
    start = time.process_time()
    m.MCMC_sweep(1.0, sweeps, merge_split)
    return time.process_time() - start


def current_rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


FIXED = dict(variation_in_fixed=True, variation_out_fixed=True, degree_correction_fixed=True,
             individual_depth_fixed=True, group_depth_fixed=True, ties_parameter_fixed=True)


def per_proposal_ns(m, n, merge_split, budget_s):
    """Nanoseconds per proposal over whole sweeps, the end-of-call check subtracted."""
    check = min(timed_sweeps(m, 0, merge_split) for _ in range(3))
    timed_sweeps(m, 1, merge_split)  # warm-up
    first = timed_sweeps(m, 1, merge_split) - check
    sweeps = max(1, min(50, int(budget_s / max(first, 1e-9))))
    total = timed_sweeps(m, sweeps, merge_split) - check
    return 1e9 * total / (sweeps * n), sweeps, total, check


def measure_one(n, merge_split, seed, full_max):
    kelvarn = import_kelvarn()
    wins, ties = ranked_instance(n, seed=seed)
    row = {"N": n, "E": len({(min(i, j), max(i, j)) for layer in (wins, ties)
                             for i, row in enumerate(layer) for j in row})}

    rss_before = current_rss_mib()
    t0 = time.process_time()
    m = build(kelvarn, wins, ties, seed, 8)
    row["construct_s"] = time.process_time() - t0
    row["model_mib"] = current_rss_mib() - rss_before
    row["check_ms"] = 1e3 * min(timed_sweeps(m, 0, merge_split) for _ in range(5))

    # The full sampler (every move kind), 8 groups at the start.
    if n <= full_max:
        timers0 = (m.time_single_site_proposals, m.time_parameter_proposals)
        ns, sweeps, total, _ = per_proposal_ns(m, n, merge_split, 5.0)
        row.update(full_ns=ns, full_sweeps_per_s=sweeps / total * 1.0,
                   full_proposals_per_s=1e9 / ns, full_groups=m.num_groups,
                   share_single_site=(m.time_single_site_proposals - timers0[0]) / total,
                   share_parameter=(m.time_parameter_proposals - timers0[1]) / total)
        row["share_score_and_group_level"] = 1 - row["share_single_site"] - row["share_parameter"]
    del m

    # Score move: partition fixed in one group, so the group-score move stops at once and
    # the parameter move (two densities) is rare.
    ms = build(kelvarn, wins, ties, seed, 1, partition_fixed=True, **FIXED)
    ns, *_ = per_proposal_ns(ms, n, False, 2.0)
    row["score_ns"] = 2 * ns  # half of the proposals are score moves
    del ms

    # Group-score move on fixed groups of 100 nodes: cost proportional to a group's comparisons.
    mg = build(kelvarn, wins, ties, seed, max(1, n // 100), partition_fixed=True, **FIXED)
    ns, *_ = per_proposal_ns(mg, n, False, 2.0)
    row["group_score_ns"] = 2 * ns - row["score_ns"]
    del mg

    # Single-site move: scores and parameters fixed, 8 groups at the start.
    mp = build(kelvarn, wins, ties, seed, 8, scores_fixed=True, **FIXED)
    ns, *_ = per_proposal_ns(mp, n, False, 2.0)
    row.update(single_site_ns=ns, single_site_groups=mp.num_groups)
    # High-water mark: the instance and one sampling model (with the moves' copies of the
    # layers) alive at a time.
    row["peak_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    return row


def measure_groups(n, groups, seed, sweeps):
    """Single-site proposal cost at `groups` groups (scores and parameters fixed)."""
    kelvarn = import_kelvarn()
    wins, ties = ranked_instance(n, seed=seed)
    t0 = time.process_time()
    m = build(kelvarn, wins, ties, seed, groups, scores_fixed=True, **FIXED)
    construct = time.process_time() - t0
    # A fixed number of sweeps, so that every build lets the number of groups drift as far.
    check = min(timed_sweeps(m, 0, False) for _ in range(3))
    total = timed_sweeps(m, sweeps, False) - check
    return {"N": n, "B_start": groups, "B_end": m.num_groups,
            "single_site_ns": 1e9 * total / (sweeps * n), "construct_s": construct}


def native_program(name):
    """Path of a native program from KELVARN_NATIVE_DIR or KELVARN_BUILD_DIR (or build/dev)."""
    root = pathlib.Path(__file__).resolve().parent.parent
    for var in ("KELVARN_NATIVE_DIR", "KELVARN_BUILD_DIR"):
        if os.environ.get(var):
            path = pathlib.Path(os.environ[var]) / name
            if not path.is_absolute():
                path = root / path
            if path.exists():
                return path
    path = root / "build" / "dev" / name
    return path if path.exists() else None


def measure_split(n, seed, timeout):
    program = native_program("split_timing")
    if program is None:
        return {"N": n, "error": "split_timing not built (scripts/dev-build)"}
    try:
        out = subprocess.run([str(program), str(n), "10", str(seed)], check=True,
                             capture_output=True, text=True, timeout=timeout).stdout
    except subprocess.TimeoutExpired:
        return {"N": n, "error": f"over {timeout:.0f} s"}
    except subprocess.CalledProcessError as e:
        return {"N": n, "error": f"exit status {e.returncode}"}
    return json.loads(out)


def print_size_table(rows, merge_split):
    print(f"merge/split moves {'on' if merge_split else 'off'}; CPU time in ns per proposal")
    print(f"{'N':>7} {'pairs':>7} {'check ms':>9} {'full':>8} {'sweeps/s':>9} {'prop/s':>9} "
          f"{'B':>3} {'single%':>7} {'param%':>6} {'other%':>6} {'score':>6} {'grp-scr':>7} "
          f"{'1-site':>6} {'B':>3} {'model MiB':>9} {'peak MiB':>8}")
    for r in rows:
        full = (f"{r['full_ns']:>8.0f} {r['full_sweeps_per_s']:>9.3f} "
                f"{r['full_proposals_per_s']:>9.0f} {r['full_groups']:>3} "
                f"{100 * r['share_single_site']:>6.1f}% {100 * r['share_parameter']:>5.2f}% "
                f"{100 * r['share_score_and_group_level']:>5.1f}%") if "full_ns" in r else \
            f"{'(not run)':>56}"
        print(f"{r['N']:>7} {r['E']:>7} {r['check_ms']:>9.2f} {full} {r['score_ns']:>6.0f} "
              f"{r['group_score_ns']:>7.0f} {r['single_site_ns']:>6.0f} "
              f"{r['single_site_groups']:>3} {r['model_mib']:>9.1f} {r['peak_rss_mib']:>8.1f}")
    if len(rows) > 1:
        first, last = rows[0], rows[-1]
        for key in ("score_ns", "group_score_ns", "single_site_ns"):
            print(f"{key[:-3]}: per-proposal time N={last['N']} / N={first['N']} = "
                  f"{last[key] / first[key]:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--no-merge-split", action="store_true")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--full-max", type=int, default=10000,
                        help="largest N for the full sampler (its group-score moves cost "
                             "time proportional to the group sizes)")
    parser.add_argument("--groups", default="10,100,1000",
                        help="numbers of groups for the single-site table ('' to skip)")
    parser.add_argument("--groups-n", type=int, default=10000)
    parser.add_argument("--groups-sweeps", type=int, default=3)
    parser.add_argument("--split", default="10000,100000",
                        help="group sizes for the one-split table ('' to skip)")
    parser.add_argument("--split-timeout", type=float, default=150.0,
                        help="CPU-bound limit in seconds for one split run")
    parser.add_argument("--one", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--one-groups", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    merge_split = not args.no_merge_split

    if args.one and args.one_groups:
        print(json.dumps(measure_groups(args.one, args.one_groups, args.seed, args.groups_sweeps)))
        return
    if args.one:
        print(json.dumps(measure_one(args.one, merge_split, args.seed, args.full_max)))
        return

    rows = []
    for n in (int(s) for s in args.sizes.split(",") if s):
        cmd = [sys.executable, __file__, "--one", str(n), "--seed", str(args.seed),
               "--full-max", str(args.full_max)]
        if not merge_split:
            cmd.append("--no-merge-split")
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        rows.append(json.loads(out))

    if rows:
        print_size_table(rows, merge_split)

    group_rows = []
    for b in (int(s) for s in args.groups.split(",") if s):
        cmd = [sys.executable, __file__, "--one", str(args.groups_n), "--one-groups", str(b),
               "--seed", str(args.seed), "--groups-sweeps", str(args.groups_sweeps)]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        group_rows.append(json.loads(out))
    if group_rows:
        print(f"\nsingle-site move against the number of groups, N = {args.groups_n}, "
              f"{args.groups_sweeps} sweeps")
        print(f"{'B start':>7} {'B end':>6} {'construct s':>11} {'ns/proposal':>11} {'vs first':>8}")
        for r in group_rows:
            print(f"{r['B_start']:>7} {r['B_end']:>6} {r['construct_s']:>11.3f} "
                  f"{r['single_site_ns']:>11.0f} "
                  f"{r['single_site_ns'] / group_rows[0]['single_site_ns']:>8.2f}")

    split_rows = [measure_split(int(s), args.seed, args.split_timeout)
                  for s in args.split.split(",") if s]
    if split_rows:
        print("\none split move of a single group holding every node (scatter launch)")
        print(f"{'N':>7} {'CPU s':>8} {'groups after':>12} {'peak MiB':>8}")
        for r in split_rows:
            if "error" in r:
                print(f"{r['N']:>7} {r['error']}")
            else:
                print(f"{r['N']:>7} {r['split_cpu_s']:>8.3f} {r['groups_after']:>12} "
                      f"{r['peak_mib']:>8.1f}")


if __name__ == "__main__":
    main()
