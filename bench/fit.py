"""Parallel chains of fit_backend, and the cost of every FitResult summary.

1. Scaling of the chains: the same per-chain work (burn-in and sampling of one chain on a
   synthetic ranked instance) is run with num_chains = 1 and num_chains = 2; each chain runs on
   its own thread, so on a machine with two free cores the two-chain fit should take at most
   1.25 times the wall time of the one-chain fit. Runs alternate and the best of --repeats is
   kept for each, which filters out interference from other processes.
2. Summaries: every FitResult summary is timed once on a synthetic result of --summary-nodes
   nodes (default 3 000) and --summary-samples samples (default 1 000), through the timing
   function of bench/summaries.py.

The load average is printed before and after: figures taken on a busy machine overstate the
two-chain time. Usage: python bench/fit.py [--nodes 1000] [--repeats 3] [--skip-summaries]
Run it with the build directory on PYTHONPATH (or KELVARN_BUILD_DIR set), like the tests.
"""
import argparse
import math
import os
import random
import time

from common import import_kelvarn, play_games  # bench/common.py, next to this file


def ranked_instance(n, comparisons_per_node=10, tiers=6, seed=1):
    """Nodes in score tiers; each pair that meets plays one game with a small chance of a draw."""
    rng = random.Random(seed)
    strength = [1.2 * rng.randrange(tiers) + rng.gauss(0, 0.2) for _ in range(n)]
    wins, ties = play_games(rng, strength, n * comparisons_per_node // 2,
                            lambda: rng.sample(range(n), 2))
    partition = [rng.randrange(4) for _ in range(n)]
    for g in range(4):  # every label in use
        partition[g] = g
    return wins, ties, partition, [0.0] * n


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def time_fit(kelvarn, instance, num_chains, args):
    wins, ties, partition, scores = instance
    start, cpu_start = time.perf_counter(), time.process_time()
    result = kelvarn.fit_backend(
        wins, ties, initial_partition=partition, initial_scores=scores, num_chains=num_chains,
        samples_per_chain=args.samples, sweeps_per_sample=args.sweeps, burn_sweeps=args.burn,
        num_tempering_chains=args.replicas, seed=11, timeout=1e9)
    elapsed, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    assert result.num_samples == num_chains * args.samples
    return elapsed, cpu


def chain_scaling(kelvarn, args):
    instance = ranked_instance(args.nodes)
    print(f"chains: N = {args.nodes}, {args.replicas} replica(s), burn-in {args.burn}, "
          f"{args.samples} samples of {args.sweeps} sweeps per chain; cores: {os.cpu_count()}")
    time_fit(kelvarn, instance, 1, args)  # warm caches and allocator
    best = {1: (math.inf, math.inf), 2: (math.inf, math.inf)}
    for _ in range(args.repeats):
        for chains in (1, 2):
            best[chains] = min(best[chains], time_fit(kelvarn, instance, chains, args))
    ratio = best[2][0] / best[1][0]
    # CPU time per chain stays flat when the chains do not slow each other down; a wall-time
    # ratio above it comes from cores taken by other processes.
    for chains, label in ((1, "1 chain "), (2, "2 chains")):
        wall, cpu = best[chains]
        print(f"  {label}: {wall:8.3f} s wall, {cpu / chains:8.3f} s CPU per chain")
    print(f"  wall-time ratio 2 chains / 1 chain: {ratio:.3f} (target <= 1.25)")
    return ratio


def summary_times(n, s):
    import summaries  # bench/summaries.py, next to this file

    print(f"summaries: N = {n}, S = {s}")
    for name, seconds in summaries.run(num_nodes=n, num_samples=s):
        print(f"  {name:<28}{seconds:9.3f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1000)
    parser.add_argument("--replicas", type=int, default=1)
    parser.add_argument("--burn", type=int, default=10)
    parser.add_argument("--samples", type=int, default=20)
    parser.add_argument("--sweeps", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--summary-nodes", type=int, default=3000)
    parser.add_argument("--summary-samples", type=int, default=1000)
    parser.add_argument("--skip-summaries", action="store_true")
    args = parser.parse_args()
    kelvarn = import_kelvarn()
    print(f"load average before: {load()}")
    chain_scaling(kelvarn, args)
    if not args.skip_summaries:
        summary_times(args.summary_nodes, args.summary_samples)
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
