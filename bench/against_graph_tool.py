"""The partition sampler side by side with graph-tool's stochastic block model sweeps.

For every size N (default 1 000, 10 000 and 100 000 nodes) this writes one synthetic instance
file (about 10 comparisons per node among 10 planted score tiers, games under the Davidson
model) and, in the same run, times on it:

- kelvarn's single-site move against graph-tool's single-node move (`mcmc_sweep`), per
  proposal, both from the planted partition with scores and hyper-parameters held;
- a partition-only sweep (N single-site proposals) against one `mcmc_sweep` (N node moves);
- a sweep with the merge and split moves on against one `multiflip_mcmc_sweep` (up to
  --multiflip-max nodes: kelvarn's split machinery walks whole groups);
- the memory of one model per node (its data included), and that of one more tempered
  replica of a fit (the replicas of a chain share the data), against that of one more graph
  and block state in graph-tool (after a first one has grown graph-tool's global tables).

Every time is CPU time of the process that does the work, and every line prints the ratio
kelvarn / graph-tool (below 1: kelvarn is faster).

graph-tool runs under the system Python (/usr/bin/python3, or --gt-python), where Debian's
package provides it: `apt-get install python3-graph-tool`. This benchmark installs nothing;
without graph-tool it says so and prints kelvarn's figures alone.

Usage: python bench/against_graph_tool.py [--sizes 1000,10000,100000] [--budget 2.0]
                                          [--multiflip-max 10000] [--gt-python /usr/bin/python3]
                                          [--keep DIR]
Run it with the build directory on PYTHONPATH (or KELVARN_BUILD_DIR set), like the tests.
"""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

from common import import_kelvarn, tiered_games  # bench/common.py, next to this file

TIERS = 10

# The graph-tool side, run by the system Python on the instance file given as argv[1].
GRAPH_TOOL_SIDE = r"""
import json, os, sys, time
def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
before = rss_mib()
import graph_tool.all as gt
# A tiny state first, so that the modules the block state loads count as imports.
tiny = gt.Graph(directed=False); tiny.add_vertex(3); tiny.add_edge_list([[0, 1], [1, 2]])
gt.BlockState(tiny, b=tiny.new_vertex_property("int", vals=[0, 0, 1]), deg_corr=True).mcmc_sweep(niter=1)
inst = json.load(open(sys.argv[1]))
budget, multiflip = float(sys.argv[2]), sys.argv[3] == "1"
n = inst["n"]
imported = rss_mib()
def build():
    g = gt.Graph(directed=False)
    g.add_vertex(n)
    g.add_edge_list(inst["edges"])   # one edge per game
    b = g.new_vertex_property("int", vals=inst["partition"])
    return g, gt.BlockState(g, b=b, deg_corr=True)
# The first state grows graph-tool's global tables to this size; the memory of a second
# graph and state is what one more replica costs.
g, state = build()
state.mcmc_sweep(niter=1, beta=1.0)
first = rss_mib()
g2, state2 = build()
state2.mcmc_sweep(niter=1, beta=1.0)
out = {"n": n, "edges": g.num_edges(), "memory_mib": rss_mib() - first}
del g2, state2

def per_sweep(sweep):
    t = time.process_time(); sweep(1); first = max(time.process_time() - t, 1e-9)
    k = max(1, min(100, int(budget / first)))
    t = time.process_time(); sweep(k); return (time.process_time() - t) / k

out["mcmc_sweep_s"] = per_sweep(lambda k: state.mcmc_sweep(niter=k, beta=1.0))
if multiflip:
    out["multiflip_sweep_s"] = per_sweep(lambda k: state.multiflip_mcmc_sweep(niter=k, beta=1.0))
out["groups_after"] = int(state.get_nonempty_B())
print(json.dumps(out))
"""


def instance(n, seed):
    """Nodes in TIERS score tiers, about 10 comparisons per node; the planted partition."""
    tier, strength, wins, ties = tiered_games(random.Random(seed), n, TIERS, 1.0, n * 5)
    # Labels 0..B-1 in order of appearance, every tier used.
    labels = {}
    partition = [labels.setdefault(t, len(labels)) for t in tier]
    return wins, ties, partition, strength


def edge_list(wins, ties):
    """One undirected edge per game (a tie is listed under both nodes: count it once)."""
    edges = []
    for i, row in enumerate(wins):
        for j, w in row.items():
            edges.extend([[i, j]] * int(w))
    for i, row in enumerate(ties):
        for j, t in row.items():
            if i < j:
                edges.extend([[i, j]] * int(t))
    return edges


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


FIXED = dict(scores_fixed=True, variation_in_fixed=True, variation_out_fixed=True,
             degree_correction_fixed=True, individual_depth_fixed=True, group_depth_fixed=True,
             ties_parameter_fixed=True)


def kelvarn_side(kelvarn, wins, ties, partition, strength, budget, multiflip, seed):
    n = len(partition)
    groups = max(partition) + 1

    def model():
        return kelvarn.MCMC(wins, ties, partition=partition, scores=strength, num_groups=groups,
                            variation_in=0.5, variation_out=0.5, degree_correction=0.5,
                            ties_parameter=0.3, seed=seed, **FIXED)

    def per_sweep(m, merge_split):
        def timed(k):
            t = time.process_time()
            m.MCMC_sweep(1.0, k, merge_split)
            return time.process_time() - t
        check = min(timed(0) for _ in range(3))  # the end-of-call check, not a sweep
        first = max(timed(1) - check, 1e-9)
        k = max(1, min(100, int(budget / first)))
        return (timed(k) - check) / k

    before = rss_mib()
    m = model()
    m.MCMC_sweep(1.0, 0, False)  # the moves' flat layers are built on first use
    out = {"memory_mib": rss_mib() - before}
    out["partition_sweep_s"] = per_sweep(m, False)
    del m
    if multiflip:
        m = model()
        out["merge_split_sweep_s"] = per_sweep(m, True)
        out["groups_after"] = m.num_groups
    return out


REPLICA_SIDE = r"""
import json, os, sys, threading, time
sys.path[:0] = json.loads(sys.argv[3])
from common import import_kelvarn
kelvarn = import_kelvarn()
inst = json.load(open(sys.argv[1]))
wins = [{int(j): w for j, w in row.items()} for row in inst["wins"]]
ties = [{int(j): w for j, w in row.items()} for row in inst["ties"]]
page = os.sysconf("SC_PAGE_SIZE")
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * page
# The fit runs without the interpreter lock: a thread samples the resident memory meanwhile.
highest, running = [0], [True]
def sample():
    while running[0]:
        highest[0] = max(highest[0], rss())
        time.sleep(0.002)
before = rss()
watcher = threading.Thread(target=sample)
watcher.start()
kelvarn.fit_backend(wins, ties, initial_partition=inst["partition"], scores_fixed=True,
                    initial_scores=inst["strength"], variation_in=0.5, variation_out=0.5,
                    degree_correction=0.5, individual_depth=1.0, group_depth=1.0,
                    ties_parameter=0.3, samples_per_chain=1, sweeps_per_sample=2, burn_sweeps=0,
                    num_tempering_chains=int(sys.argv[2]), merge_split_enabled=False, seed=1)
running[0] = False
watcher.join()
print(highest[0] - before)
"""


def replica_memory_bytes(path, n, replicas=5):
    """Bytes per node of one more tempered replica in a fit: the highest resident memory
    during a fit with `replicas` replicas less that during a fit with one, per added replica
    and node."""
    here = os.path.dirname(os.path.abspath(__file__))
    peaks = []
    for t in (1, replicas):
        done = subprocess.run([sys.executable, "-c", REPLICA_SIDE, path, str(t),
                               json.dumps([here])], capture_output=True, text=True, check=True)
        peaks.append(float(done.stdout.strip().splitlines()[-1]))
    return (peaks[1] - peaks[0]) / (replicas - 1) / n


def graph_tool_side(gt_python, path, budget, multiflip):
    try:
        done = subprocess.run([gt_python, "-c", GRAPH_TOOL_SIDE, path, str(budget),
                               "1" if multiflip else "0"], capture_output=True, text=True,
                              env={**os.environ, "OMP_NUM_THREADS": "1"})
    except OSError as e:
        return None, f"{gt_python}: {e}"
    if done.returncode != 0:
        last = (done.stderr.strip().splitlines() or ["no output"])[-1]
        return None, last
    return json.loads(done.stdout), None


def ratio(a, b):
    return f"{a / b:8.2f}" if a is not None and b else f"{'-':>8}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--budget", type=float, default=2.0,
                        help="CPU seconds aimed at per timed measurement")
    parser.add_argument("--multiflip-max", type=int, default=10000,
                        help="largest N for the merge/split comparison")
    parser.add_argument("--gt-python", default="/usr/bin/python3")
    parser.add_argument("--keep", help="directory to keep the instance files in")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    kelvarn = import_kelvarn()

    workdir = args.keep or tempfile.mkdtemp(prefix="kelvarn-vs-gt-")
    os.makedirs(workdir, exist_ok=True)
    rows = []
    for n in (int(s) for s in args.sizes.split(",") if s):
        wins, ties, partition, strength = instance(n, args.seed)
        path = os.path.join(workdir, f"instance_{n}.json")
        with open(path, "w") as f:
            json.dump({"n": n, "partition": partition, "edges": edge_list(wins, ties)}, f)
        multiflip = n <= args.multiflip_max
        gt, error = graph_tool_side(args.gt_python, path, args.budget, multiflip)
        kv = kelvarn_side(kelvarn, wins, ties, partition, strength, args.budget, multiflip,
                          args.seed)
        kv_path = os.path.join(workdir, f"kelvarn_{n}.json")
        with open(kv_path, "w") as f:
            json.dump({"wins": wins, "ties": ties, "partition": partition,
                       "strength": strength}, f)
        kv["replica_bytes"] = replica_memory_bytes(kv_path, n)
        rows.append((n, kv, gt, error))
        if error:
            print(f"graph-tool not run at N={n} ({error}); install it for the system Python "
                  f"with `apt-get install python3-graph-tool`", file=sys.stderr)

    print(f"instances in {workdir}; CPU time; ratio = kelvarn / graph-tool")
    print(f"{'N':>7} | {'single-site ns':>14} {'gt node ns':>10} {'ratio':>8} | "
          f"{'kv merge/split s':>16} {'gt multiflip s':>14} {'ratio':>8} | "
          f"{'kv B/node':>9} {'gt B/node':>9} {'ratio':>8} | {'kv replica B/node':>17} {'ratio':>8}")
    for n, kv, gt, _ in rows:
        ks = 1e9 * kv["partition_sweep_s"] / n
        gs = 1e9 * gt["mcmc_sweep_s"] / n if gt else None
        km = kv.get("merge_split_sweep_s")
        gm = gt.get("multiflip_sweep_s") if gt else None
        kb = kv["memory_mib"] * 2**20 / n
        gb = gt["memory_mib"] * 2**20 / n if gt else None
        fmt = lambda x, pattern: format(x, pattern) if x is not None else f"{'-':>{pattern[:-3]}}"
        print(f"{n:>7} | {ks:>14.0f} {fmt(gs, '10.0f')} {ratio(ks, gs)} | "
              f"{fmt(km, '16.4f')} {fmt(gm, '14.4f')} {ratio(km, gm)} | "
              f"{kb:>9.0f} {fmt(gb, '9.0f')} {ratio(kb, gb)} | "
              f"{kv['replica_bytes']:>17.0f} {ratio(kv['replica_bytes'], gb)}")
    print("single-site ns: one partition-only sweep / N (equals a whole mcmc_sweep ratio);"
          " B/node: resident bytes of one model per node, data included;\n"
          "replica B/node: bytes per node of one more tempered replica of a fit (the replicas"
          " of a chain share the data), against graph-tool's B/node")


if __name__ == "__main__":
    main()
