"""Chains on a Dask cluster against the same chains run here, on one machine.

A fit of --chains chains (default 8) on a synthetic ranked instance of --nodes players is run
twice through the front end: locally (all chains as threads of this process, on the machine's
cores) and with cluster= a LocalCluster of --workers single-threaded worker processes (default 2)
started once beforehand. Both give the same samples; the benchmark checks that, and reports

- the wall time of each fit and their ratio (the goal is at most 1.15: the cluster adds sending
  the data once per worker, one task per chain and the samples' way back, and runs --workers chains
  at a time where the local fit runs all of them at once on the same cores);
- the CPU time of the fitting process itself (for the cluster fit: only the client's share);
- the fitting process's peak memory above what it held before the fit, next to the size of the
  pooled samples as the result stores them (a 32-bit group and a 64-bit score per player) (the cluster fit's client holds only those; the local fit also holds the chains'
  models while they run).

Each fit runs in a fresh process (so that peak memory belongs to one fit), the two alternate, and
the best of --repeats is kept for each. The load average is printed before and after: figures taken
on a busy machine are noisy. The LocalCluster's start-up time is printed apart; it is paid once per
cluster, not per fit.

Usage: python bench/cluster.py [--nodes 1000] [--chains 8] [--workers 2] [--samples 1000] [--repeats 3]
Needs the cluster extra: pip install "kelvarn[cluster]" (scripts/setup.sh installs it into .venv).
"""
import argparse
import hashlib
import json
import os
import pickle
import random
import statistics
import subprocess
import sys
import time

from common import import_kelvarn, play_games  # bench/common.py, next to this file


def instance(n, comparisons_per_node=10, tiers=6, seed=1):
    """A table of games among n players in score tiers (winner, loser, draw, weight)."""
    import pandas as pd

    rng = random.Random(seed)
    strength = [1.2 * rng.randrange(tiers) + rng.gauss(0, 0.2) for _ in range(n)]
    wins, ties = play_games(rng, strength, n * comparisons_per_node // 2, lambda: rng.sample(range(n), 2))
    rows = [(i, j, False, w) for i in range(n) for j, w in wins[i].items()]
    rows += [(i, j, True, w) for i in range(n) for j, w in ties[i].items() if i < j]
    frame = pd.DataFrame(rows, columns=["winner", "loser", "draw", "weight"])
    frame[["winner", "loser"]] = frame[["winner", "loser"]].map(lambda k: f"p{k:05d}")
    return frame


def fit_settings(args):
    return dict(num_chains=args.chains, samples_per_chain=args.samples, sweeps_per_sample=args.sweeps,
                burn_sweeps=args.burn, thinning=1, seed=3, engine=args.engine, progress=False)


def run_one(args):
    """Child process: one fit, here or on the cluster at args.run; prints its figures as JSON."""
    import_kelvarn()
    import warnings

    import pykelvarn

    data = pykelvarn.read_comparisons(instance(args.nodes))
    cluster = None if args.run == "local" else args.run
    if cluster is not None:
        import pykelvarn.cluster  # noqa: F401  (the code of distributed is not what is measured)
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")   # resets the peak (VmHWM) to the present size
    rss_before = _status_kib("VmRSS")
    start, cpu_start = time.perf_counter(), time.process_time()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = pykelvarn.fit(data, cluster=cluster, **fit_settings(args))
    wall, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    peak = _status_kib("VmHWM")
    state = result.fit_result.__getstate__()
    print(json.dumps({
        "wall": wall, "cpu": cpu, "peak_above_kib": peak - rss_before,
        "samples": result.num_samples, "native_bytes": result.num_samples * (12 * args.nodes + 200),
        "state_hash": hashlib.sha256(pickle.dumps(state, protocol=5)).hexdigest(),
    }))


def _status_kib(field):
    """A size from /proc/self/status in KiB (Linux)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def child(args, where):
    command = [sys.executable, os.path.abspath(__file__), "--run", where, "--nodes", str(args.nodes),
               "--chains", str(args.chains), "--samples", str(args.samples), "--sweeps", str(args.sweeps),
               "--burn", str(args.burn), "--engine", args.engine]
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"the {where} fit failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def load():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=1000)
    parser.add_argument("--chains", type=int, default=8)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--samples", type=int, default=1000, help="samples per chain")
    parser.add_argument("--sweeps", type=int, default=2, help="sweeps per sample")
    parser.add_argument("--burn", type=int, default=50, help="burn-in sweep blocks")
    parser.add_argument("--engine", default="specified")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--run", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        return run_one(args)

    import_kelvarn()
    import distributed

    from pykelvarn.cluster import local_cluster

    print(f"cluster: {args.chains} chains on N = {args.nodes} ({args.burn} burn-in blocks, {args.samples} samples "
          f"of {args.sweeps} sweep(s) per chain, engine {args.engine!r}); cores: {os.cpu_count()}; "
          f"load {load()}")
    start = time.perf_counter()
    with local_cluster(args.workers) as cluster, distributed.Client(cluster):
        print(f"LocalCluster of {args.workers} single-threaded workers started in "
              f"{time.perf_counter() - start:.1f} s")
        runs = {"local": [], "cluster": []}
        for _ in range(args.repeats):
            runs["local"].append(child(args, "local"))
            runs["cluster"].append(child(args, cluster.scheduler_address))
    hashes = {r["state_hash"] for rs in runs.values() for r in rs}
    best = {k: min(rs, key=lambda r: r["wall"]) for k, rs in runs.items()}
    print(f"{'':8} {'wall s':>8} {'CPU s':>8} {'peak MiB above start':>21} {'samples':>8} {'samples as stored MiB':>22}")
    for k, r in best.items():
        print(f"{k:8} {r['wall']:8.2f} {r['cpu']:8.2f} {r['peak_above_kib'] / 1024:21.1f} {r['samples']:8d} "
              f"{r['native_bytes'] / 2**20:22.1f}")
    median = {k: statistics.median(r["wall"] for r in rs) for k, rs in runs.items()}
    print(f"wall-time ratio cluster / local: best {best['cluster']['wall'] / best['local']['wall']:.3f}, "
          f"median {median['cluster'] / median['local']:.3f} (goal <= 1.15); all runs "
          f"{[round(r['wall'], 2) for r in runs['local']]} local, {[round(r['wall'], 2) for r in runs['cluster']]} "
          "cluster")
    print(f"same samples in every run: {len(hashes) == 1}; load {load()}")


if __name__ == "__main__":
    main()
