"""Large data end to end: the default fit from a CSV file to saved results, N = 1 000 to 1 000 000.

For every size N (players; --sizes, default 1 000, 10 000, 100 000 and 1 000 000) the benchmark
writes a synthetic league to a CSV file (columns winner, loser, draw; about --games games per
player, schedules that follow --tiers tiers of strength: most games within a player's tier,
the rest against anyone; outcomes under the Davidson model with draws), then, in a fresh
interpreter per size and per peer, measures the run a user would make:

- pykelvarn: ``read_comparisons`` of the CSV file, ``pykelvarn.fit`` with its defaults (whatever
  they are in the build measured: chains, run length or convergence rule) or the fixed run
  given by --samples/--burn/--sweeps/--thinning, the summaries ``ratings()``, ``groups()`` and
  ``diagnostics()``, and ``save`` of the result;
- NumPyro's NUTS on the same games (a hierarchical Bradley-Terry-Davidson model: scores normal
  with a half-normal scale, a free draw parameter; as in bench/mixing.py), with the same number
  of chains, up to --numpyro-max players (its memory and time grow past what the machine has).

Reported per run: CPU seconds (process time, all threads) and wall seconds of every stage and in
total, the peak resident memory of the process (the CSV was written by another process), the
bulk ESS of the centred scores (each sample's scores minus their mean over players; median and
minimum over players, with ArviZ's definition for NumPyro and pykelvarn's own diagnostics for
pykelvarn, which follow the same rank-normalised split rule), that median and minimum ESS per
CPU second of the fit, and the worst split R-hat of the centred scores.

With --sweep-cost the benchmark measures instead the CPU time per sweep of one chain of the
tuned engine (the fit's move settings for the size, burn-in adaptation included, the time to
build the model subtracted) and that time per game, on the same files. With --trajectory-cost it
measures the CPU time of one joint score trajectory of that chain (every other move off: the
same trajectories, about 10 leapfrog steps, two after every sweep) and that time per game.

Set-up (NumPyro, JAX and ArviZ are benchmark-only dependencies, never installed by the tests):
    python3.13 -m venv .venv-bench && .venv-bench/bin/pip install . numpyro arviz
Usage: .venv-bench/bin/python bench/scale.py [--sizes 1000 10000 100000 1000000]
       [--games 10] [--tiers 10] [--seed 1] [--chains C] [--samples S --burn B --sweeps W
       --thinning T] [--numpyro-max 100000] [--numpyro-samples 500 --numpyro-warmup 500]
       [--skip-numpyro] [--skip-kelvarn] [--workdir DIR] [--json FILE]
       .venv-bench/bin/python bench/scale.py --sweep-cost [--cost-blocks 20] [--sizes ...]
       .venv-bench/bin/python bench/scale.py --trajectory-cost [--sizes ...]
With KELVARN_BUILD_DIR set, pykelvarn's compiled engine comes from that build directory and
its Python sources from python/ in this repository. The 1 000 000-player run takes some GiB of
memory and hours of CPU with the defaults of a run length scaled to the players.
"""
import argparse
import json
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent


def league(n, games_per_player=10, tiers=10, within=0.8, spacing=0.4, nu=0.3, seed=1):
    """A synthetic league of ``n`` players: (winner, loser, draw) arrays of player indices.

    Players fall into ``tiers`` tiers of strength ``spacing`` apart (a little spread inside each);
    of the ``n * games_per_player / 2`` games, a share ``within`` pairs a player with one of the
    same tier, the rest with anyone. A game between i and j ends in a win of i, a win of j or a
    draw in proportion to e^s_i, e^s_j and nu e^((s_i + s_j) / 2).
    """
    rng = np.random.default_rng(seed)
    tier = rng.integers(0, tiers, n)
    strength = spacing * (tier - (tiers - 1) / 2) + rng.normal(0.0, 0.3, n)
    games = n * games_per_player // 2
    by_tier = np.argsort(tier, kind="stable")
    counts = np.bincount(tier, minlength=tiers)
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    a = rng.integers(0, n, games)
    ta = tier[a]
    same_tier = by_tier[starts[ta] + (rng.random(games) * counts[ta]).astype(np.int64)]
    b = np.where(rng.random(games) < within, same_tier, rng.integers(0, n, games))
    keep = a != b
    a, b = a[keep], b[keep]
    wa, wb = np.exp(strength[a]), np.exp(strength[b])
    wt = nu * np.exp(0.5 * (strength[a] + strength[b]))
    u = rng.random(a.size) * (wa + wb + wt)
    b_wins = (u >= wa) & (u < wa + wb)
    draw = u >= wa + wb
    return np.where(b_wins, b, a), np.where(b_wins, a, b), draw


def write_league(path, n, args):
    """Writes the league of ``n`` players to ``path`` (players named p0000001, ...)."""
    import pandas as pd

    winner, loser, draw = league(n, args.games, args.tiers, seed=args.seed)
    width = len(str(n))
    names = np.char.add("p", np.char.zfill(np.arange(n).astype(str), width))
    pd.DataFrame({"winner": names[winner], "loser": names[loser], "draw": draw.astype(int)}).to_csv(
        path, index=False)
    return int(winner.size)


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


class Stages:
    """CPU and wall seconds of named stages."""

    def __init__(self):
        self.cpu, self.wall = {}, {}

    def run(self, name, call):
        c0, w0 = time.process_time(), time.perf_counter()
        value = call()
        self.cpu[name] = time.process_time() - c0
        self.wall[name] = time.perf_counter() - w0
        return value


def measure_kelvarn(csv, args):
    """One end-to-end pykelvarn run on ``csv`` in this process; a dict of figures."""
    sys.path.insert(0, str(HERE))
    from common import import_front_end, import_kelvarn  # bench/common.py

    import_kelvarn()
    pykelvarn = import_front_end()
    stages = Stages()
    data = stages.run("read", lambda: pykelvarn.read_comparisons(csv))
    fixed = {key: value for key, value in (("num_chains", args.chains), ("samples_per_chain", args.samples),
                                           ("burn_sweeps", args.burn), ("sweeps_per_sample", args.sweeps),
                                           ("thinning", args.thinning)) if value is not None}
    with warnings.catch_warnings():
        # The verdict is reported below.
        warnings.simplefilter("ignore", pykelvarn.FitWarning)
        result = stages.run("fit", lambda: pykelvarn.fit(data, seed=args.seed, progress=args.progress,
                                                         **fixed))
    rss_fit = peak_rss_mib()

    def summaries():
        result.ratings()
        result.groups()
        return result.diagnostics(warn=False)

    table = stages.run("summaries", summaries)
    with tempfile.TemporaryDirectory(dir=args.workdir) as out:
        stages.run("save", lambda: result.save(os.path.join(out, "result.npz")))
    scores = table[table.index.str.startswith("score[")]
    settings = {k: v for k, v in result.settings.items() if isinstance(v, (int, float, str, type(None)))}
    return {
        "peer": "pykelvarn", "players": data.num_players, "games": int(len(data.games)),
        "settings": settings, "samples": int(result.num_samples),
        "cpu": stages.cpu, "wall": stages.wall, "peak_rss_mib": peak_rss_mib(), "peak_rss_fit_mib": rss_fit,
        "ess_median": float(scores["ess"].median()), "ess_min": float(scores["ess"].min()),
        "rhat_max": float(scores["r_hat"].max()),
        "rhat_groups": float(table.loc["num_groups", "r_hat"]),
        "verdict": result.verdict(),
    }


def measure_sweep_cost(csv, args):
    """CPU seconds per sweep of one chain of the tuned engine on the games of ``csv``, with the
    fit's move settings for the data's size: a run of --cost-blocks sweep blocks of 10 sweeps
    (half burn-in, whose adaptation is included; fewer above 10 000 players, in proportion, at
    least 2) less a run of one sweep (building the model)."""
    sys.path.insert(0, str(HERE))
    from common import import_front_end, import_kelvarn  # bench/common.py

    import_kelvarn()
    pykelvarn = import_front_end()
    from pykelvarn import _tuned

    data = pykelvarn.read_comparisons(csv)
    wins, ties = data.wins(), data.ties()

    def run(burn, samples, sweeps):
        start = time.process_time()
        _tuned.run_tuned(wins, ties, num_chains=1, samples_per_chain=samples, sweeps_per_sample=sweeps,
                         burn_sweeps=burn, seed=args.seed)
        return time.process_time() - start

    build = run(0, 1, 1)
    blocks = max(2, args.cost_blocks * min(10000, data.num_players) // data.num_players)
    sweeps = 10 * blocks
    per_sweep = (run(blocks // 2, blocks - blocks // 2, 10) - build) / (sweeps - 1)
    return {"peer": "sweep cost", "players": data.num_players, "games": int(len(data.games)),
            "sweeps": sweeps, "build_cpu": build, "sweep_cpu": per_sweep,
            "ns_per_game": per_sweep / len(data.games) * 1e9, "peak_rss_mib": peak_rss_mib()}


def measure_trajectory_cost(csv, args):
    """CPU seconds per joint score trajectory of one chain of the tuned engine on the games of
    ``csv``: the fit's move settings for the data's size with every other move off and two
    trajectories after every sweep, a run of about 4 million / N sweeps (at least 20) less a run
    of one sweep (building the model)."""
    sys.path.insert(0, str(HERE))
    from common import import_front_end, import_kelvarn  # bench/common.py

    import_kelvarn()
    pykelvarn = import_front_end()
    from pykelvarn import _tuned

    data = pykelvarn.read_comparisons(csv)
    wins, ties = data.wins(), data.ties()
    trajectories = 2
    settings = _tuned.tuned_settings(
        data.num_players, single_site_weight=0.0, score_weight=0.0, group_move_weight=0.0, parameter_weight=0.0,
        neighbour_weight=0.0, group_score_moves_per_group=0.0, depth_rescale_moves=0,
        score_hmc_trajectories=trajectories)

    def run(sweeps):
        start = time.process_time()
        _tuned.run_tuned(wins, ties, num_chains=1, samples_per_chain=sweeps, sweeps_per_sample=1, burn_sweeps=0,
                         seed=args.seed, settings=settings, pilot_starts=1, pilot_sweeps=0)
        return time.process_time() - start

    build = run(1)
    sweeps = max(20, 4000000 // data.num_players)
    per_trajectory = (run(sweeps + 1) - build) / (trajectories * sweeps)
    return {"peer": "trajectory cost", "players": data.num_players, "games": int(len(data.games)),
            "trajectories": trajectories * sweeps, "build_cpu": build, "trajectory_cpu": per_trajectory,
            "ns_per_game": per_trajectory / len(data.games) * 1e9, "peak_rss_mib": peak_rss_mib()}


def measure_numpyro(csv, args):
    """NUTS on the games of ``csv`` in this process; a dict of figures."""
    os.environ.setdefault("XLA_FLAGS", f"--xla_force_host_platform_device_count={args.chains or 2}")
    import pandas as pd

    stages = Stages()

    def read():
        frame = pd.read_csv(csv)
        names, codes = np.unique(np.concatenate([frame["winner"].to_numpy(), frame["loser"].to_numpy()]),
                                 return_inverse=True)
        w, l = codes[: len(frame)], codes[len(frame):]
        draw = frame["draw"].to_numpy().astype(bool)
        # Pairs (i < j) with the wins of each side and the draws.
        i, j = np.minimum(w, l), np.maximum(w, l)
        key = i.astype(np.int64) * len(names) + j
        pairs, where = np.unique(key, return_inverse=True)
        wins_i = np.bincount(where, weights=(~draw & (w == i)).astype(float), minlength=len(pairs))
        wins_j = np.bincount(where, weights=(~draw & (w == j)).astype(float), minlength=len(pairs))
        ties = np.bincount(where, weights=draw.astype(float), minlength=len(pairs))
        return len(names), pairs // len(names), pairs % len(names), wins_i, wins_j, ties, len(frame)

    n, pi, pj, wins_i, wins_j, ties, games = stages.run("read", read)

    def fit():
        import jax
        from numpyro.infer import MCMC, NUTS

        from common import davidson_pairs_model

        model = davidson_pairs_model(n, pi, pj, wins_i, wins_j, ties)

        mcmc = MCMC(NUTS(model), num_warmup=args.numpyro_warmup, num_samples=args.numpyro_samples,
                    num_chains=args.chains or 2, chain_method="parallel", progress_bar=False)
        mcmc.run(jax.random.PRNGKey(args.seed))
        draws = mcmc.get_samples(group_by_chain=True)
        return np.asarray(draws["sigma"])[:, :, None] * np.asarray(draws["z"])

    scores = stages.run("fit", fit)

    def summaries():
        import arviz as az

        centred = scores - scores.mean(axis=2, keepdims=True)
        return np.asarray(az.ess(centred, method="bulk")), np.asarray(az.rhat(centred))

    ess, rhat = stages.run("summaries", summaries)
    return {
        "peer": "NumPyro NUTS", "players": n, "games": games,
        "settings": {"num_chains": args.chains or 2, "samples": args.numpyro_samples,
                     "warmup": args.numpyro_warmup},
        "samples": int(scores.shape[0] * scores.shape[1]),
        "cpu": stages.cpu, "wall": stages.wall, "peak_rss_mib": peak_rss_mib(),
        "ess_median": float(np.median(ess)), "ess_min": float(np.min(ess)),
        "rhat_max": float(np.nanmax(rhat)),
    }


# The run-length settings printed (all of them go to --json).
RUN_KEYS = ("num_chains", "samples_per_chain", "burn_sweeps", "sweeps_per_sample", "thinning", "samples", "warmup")


def report(row):
    if row["peer"] == "sweep cost":
        print(f"N={row['players']:>8} sweep cost    games {row['games']:>8}  {row['sweep_cpu'] * 1e3:9.2f} ms "
              f"CPU per sweep, {row['ns_per_game']:6.0f} ns per game ({row['sweeps']} sweeps; building "
              f"{row['build_cpu']:.2f} s; peak RSS {row['peak_rss_mib']:.0f} MiB)", flush=True)
        return
    if row["peer"] == "trajectory cost":
        print(f"N={row['players']:>8} trajectory    games {row['games']:>8}  {row['trajectory_cpu'] * 1e3:9.2f} ms "
              f"CPU per joint score trajectory, {row['ns_per_game']:6.1f} ns per game ({row['trajectories']} "
              f"trajectories; building {row['build_cpu']:.2f} s; peak RSS {row['peak_rss_mib']:.0f} MiB)", flush=True)
        return
    cpu, wall = row["cpu"], row["wall"]
    total_cpu, total_wall = sum(cpu.values()), sum(wall.values())
    stages = ", ".join(f"{k} {cpu[k]:.1f}/{wall[k]:.1f}" for k in cpu)
    print(f"N={row['players']:>8} {row['peer']:13s} games {row['games']:>8}  CPU {total_cpu:9.1f} s  "
          f"wall {total_wall:9.1f} s  peak RSS {row['peak_rss_mib']:8.0f} MiB  "
          f"ESS median {row['ess_median']:8.1f} min {row['ess_min']:8.1f}  "
          f"ESS/CPU s median {row['ess_median'] / cpu['fit']:8.3f} min {row['ess_min'] / cpu['fit']:8.4f}  "
          f"worst R-hat {row['rhat_max']:.3f}", flush=True)
    run = {k: v for k, v in row["settings"].items() if k in RUN_KEYS}
    print(f"           stages CPU/wall s: {stages}; samples {row['samples']}; run {run}", flush=True)
    if "verdict" in row:
        print(f"           verdict: {row['verdict']}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="*", default=[1000, 10000, 100000, 1000000])
    parser.add_argument("--games", type=int, default=10, help="games per player (default 10)")
    parser.add_argument("--tiers", type=int, default=10, help="tiers of strength (default 10)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--chains", type=int, default=None, help="default: pykelvarn.fit's (and 2 for NumPyro)")
    parser.add_argument("--samples", type=int, default=None, help="samples per chain (default: fit's)")
    parser.add_argument("--burn", type=int, default=None, help="burn-in sweep blocks (default: fit's)")
    parser.add_argument("--sweeps", type=int, default=None, help="sweeps per block (default: fit's)")
    parser.add_argument("--thinning", type=int, default=None, help="default: fit's")
    parser.add_argument("--numpyro-max", type=int, default=100000, help="largest N given to NumPyro")
    parser.add_argument("--numpyro-samples", type=int, default=500)
    parser.add_argument("--numpyro-warmup", type=int, default=500)
    parser.add_argument("--skip-numpyro", action="store_true")
    parser.add_argument("--skip-kelvarn", action="store_true")
    parser.add_argument("--sweep-cost", action="store_true",
                        help="measure only the CPU time per sweep of one chain of the tuned engine")
    parser.add_argument("--trajectory-cost", action="store_true",
                        help="measure only the CPU time per joint score trajectory of one chain of the tuned engine")
    parser.add_argument("--cost-blocks", type=int, default=20,
                        help="sweep blocks of 10 sweeps timed with --sweep-cost up to 10 000 players "
                             "(fewer in proportion above; default 20)")
    parser.add_argument("--progress", action="store_true", help="show pykelvarn's progress")
    parser.add_argument("--workdir", default=None, help="where the CSV files go (default: a temporary directory)")
    parser.add_argument("--json", default=None, help="append every run's figures to this file, one JSON line each")
    parser.add_argument("--one", nargs=2, metavar=("PEER", "CSV"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.one:
        peer, csv = args.one
        measure = {"kelvarn": measure_kelvarn, "numpyro": measure_numpyro, "cost": measure_sweep_cost,
                   "trajectory": measure_trajectory_cost}[peer]
        row = measure(csv, args)
        print("RESULT " + json.dumps(row), flush=True)
        return

    forwarded = [a for a in sys.argv[1:]]
    with tempfile.TemporaryDirectory(dir=args.workdir) as work:
        print(f"load average {os.getloadavg()[0]:.2f}", flush=True)
        for n in args.sizes:
            csv = os.path.join(work, f"league_{n}.csv")
            games = write_league(csv, n, args)
            print(f"N={n}: {games} games in {csv} ({os.path.getsize(csv) / 2**20:.0f} MiB)", flush=True)
            peers = [] if args.skip_kelvarn else ["kelvarn"]
            if not args.skip_numpyro and n <= args.numpyro_max:
                peers.append("numpyro")
            if args.sweep_cost:
                peers = ["cost"]
            if args.trajectory_cost:
                peers = ["trajectory"]
            for peer in peers:
                child = subprocess.run([sys.executable, __file__, *forwarded, "--one", peer, csv],
                                       stdout=subprocess.PIPE, text=True)
                lines = [line for line in child.stdout.splitlines() if line.startswith("RESULT ")]
                if child.returncode != 0 or not lines:
                    print(f"N={n} {peer}: failed (exit {child.returncode})", flush=True)
                    continue
                row = json.loads(lines[-1][len("RESULT "):])
                report(row)
                if args.json:
                    with open(args.json, "a") as f:
                        f.write(json.dumps(row) + "\n")
            os.remove(csv)
        print(f"load average {os.getloadavg()[0]:.2f}", flush=True)


if __name__ == "__main__":
    main()
