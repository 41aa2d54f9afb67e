"""Peak memory of a fit's samples against the arrays that hold them, locally and on a cluster client.

A fit of the tuned engine on a synthetic league (partition, scores and hyper-parameters held, so
that sweeps are cheap and the samples are what costs memory) runs in a fresh process, once with the samples asked
for and once with one sample per chain; the difference of the two peaks is what the samples cost on
the way from the engine to a Result (with ``arrays()`` and ``diagnostics()`` called), set against
the bytes of the result's arrays:

- locally, the peak resident set size (VmHWM) of the process;
- on a cluster client (chains on a local Dask cluster of two worker processes), the peak of the
  memory traced by tracemalloc in the client, and its peak resident set size.

``--peer PYTHON`` runs the same measurements with another interpreter's installed pykelvarn (for
example an earlier version) in the same run, for a ratio against it.

    KELVARN_BUILD_DIR=build/dev /work/venv-bench/bin/python bench/sample_memory.py
    KELVARN_BUILD_DIR=build/dev /work/venv-bench/bin/python bench/sample_memory.py --peer /path/to/python
"""
import argparse
import json
import os
import pathlib
import random
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent


def peak_rss():
    """The process's peak resident set size in bytes."""
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM")


def child(mode, players, samples, seed):
    sys.path.insert(0, str(HERE))
    from common import import_front_end, import_kelvarn, tiered_games

    import_kelvarn()
    pykelvarn = import_front_end()
    import numpy as np
    import pandas as pd

    rng = random.Random(seed)
    _, _, wins, ties = tiered_games(rng, players, 10, 0.5, 5 * players)
    rows = [(f"p{i}", f"p{j}", 0) for i, row in enumerate(wins) for j, w in row.items() for _ in range(int(w))]
    rows += [(f"p{i}", f"p{j}", 1) for i, row in enumerate(ties) for j, w in row.items() if i < j
             for _ in range(int(w))]
    frame = pd.DataFrame(rows, columns=["winner", "loser", "draw"])
    comparisons = pykelvarn.read_comparisons(frame)
    settings = dict(num_chains=2, samples_per_chain=samples, burn_sweeps=0, sweeps_per_sample=1, thinning=1,
                    seed=seed, progress=False, partition_fixed=True, scores_fixed=True,
                    initial_scores=[0.0] * comparisons.num_players, merge_split_enabled=False,
                    variation_in=0.5, variation_out=0.5, degree_correction=0.5, individual_depth=1.0,
                    group_depth=1.0, ties_parameter=0.3)
    cluster = None
    if mode == "cluster":
        import logging
        import tracemalloc

        import distributed

        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                           dashboard_address=":0", silence_logs=logging.ERROR)
        client = distributed.Client(cluster)
        client.run(lambda: None)
        tracemalloc.start()
        settings["cluster"] = client
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = pykelvarn.fit(comparisons, **settings)
        arrays = result.arrays()
        result.diagnostics(warn=False)
    out = {"rss_peak": peak_rss(), "array_bytes": int(sum(np.asarray(a).nbytes for a in arrays.values())),
           "num_samples": int(result.num_samples)}
    if mode == "cluster":
        out["traced_peak"] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        client.close()
        cluster.close()
    print(json.dumps(out))


def measure(python, mode, players, samples, seed, env):
    done = subprocess.run([python, __file__, "--child", mode, "--players", str(players), "--samples", str(samples),
                           "--seed", str(seed)], capture_output=True, text=True, env=env, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{python} {mode}: {done.stderr[-2000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--players", type=int, default=10000)
    parser.add_argument("--samples", type=int, default=500, help="samples per chain (2 chains)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--peer", help="another interpreter whose installed pykelvarn is measured too")
    parser.add_argument("--child", choices=("local", "cluster"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.players, args.samples, args.seed)
        return
    runs = [("this build", sys.executable, dict(os.environ))]
    if args.peer:
        env = {k: v for k, v in os.environ.items() if k not in ("KELVARN_BUILD_DIR", "PYTHONPATH")}
        runs.append(("peer", args.peer, env))
    print(f"{args.players} players, 2 chains x {args.samples} samples (against 2 x 1)")
    print("| build | where | samples' arrays | peak RSS over the arrays | traced peak (client) over the arrays |")
    print("| --- | --- | --- | --- | --- |")
    for label, python, env in runs:
        for mode in ("local", "cluster"):
            full = measure(python, mode, args.players, args.samples, args.seed, env)
            base = measure(python, mode, args.players, 1, args.seed, env)
            arrays = full["array_bytes"] - base["array_bytes"]
            rss = (full["rss_peak"] - base["rss_peak"]) / arrays
            traced = (f"{(full['traced_peak'] - base['traced_peak']) / arrays:.2f}x"
                      if mode == "cluster" else "")
            print(f"| {label} | {mode} | {arrays / 2**20:.1f} MiB | {rss:.2f}x | {traced} |", flush=True)


if __name__ == "__main__":
    main()
