"""Mixing: effective samples per CPU second of the specified engine, the tuned engine and NumPyro.

Data classes (--classes; all generated from --seed except the bundled Premier League results):

- premier: the bundled Premier League results;
- uniform: synthetic ranked data (about 10 games per node, score tiers, draws, opponents drawn
  uniformly) at the --sizes;
- tiered: leagues whose schedule follows 10 score tiers (70 % of the games inside the tier, about
  10 games per player, draws) at the --sizes;
- conferences: a 60-team league of 6 conferences of different strength (about 36 games per team,
  80 % inside the conference, about 14 % draws);
- items: 5 items with 300 to 3 000 comparisons per pair, given as weighted rows.

The first two run, in one run: kelvarn.fit_backend (the specified engine) and pykelvarn's tuned
engine with fixed plans, each with the same number of chains. Every class runs `pykelvarn.fit`
with its defaults (whatever they are: the run length is the front end's) as "fit defaults". Each
class also runs a hierarchical Bradley-Terry-Davidson model (non-centred scores, a half-normal
scale, a free draw parameter) sampled by NumPyro's NUTS with the same number of chains.

Measured, with ArviZ: bulk ESS of the centred node scores (scores minus each sample's mean
over nodes; median and minimum over nodes), that median ESS per CPU second of the whole fit
(process CPU time, all threads; NumPyro's includes compiling its model), the worst split R-hat
of the centred scores and, for kelvarn, the split R-hat of the number of groups and of the
description length.

Set-up (NumPyro, JAX and ArviZ are benchmark-only dependencies, never installed by the tests):
    python3.13 -m venv .venv-bench && .venv-bench/bin/pip install . numpyro arviz
Usage: .venv-bench/bin/python bench/mixing.py [--classes premier uniform tiered conferences items]
       [--sizes 100 1000 10000] [--chains 2] [--scale 1.0] [--skip-specified-above 20000]
       [--skip-numpyro] [--seed 1] [--trace] [--max-sweeps S] [--tuned name=value ...]
--trace prints, for the "fit defaults" runs, every chain's mean number of groups and description
length over each fifth of its samples (where chains stall, and in which modes).
--max-sweeps caps the "fit defaults" runs at S sweeps per chain (their budget otherwise).
--tuned replaces tuned settings (pykelvarn._tuned.tuned_settings) in every tuned run, for
before/after comparisons of a setting in one build (e.g. --tuned opponent_launch_share=0).
With KELVARN_BUILD_DIR set, kelvarn and the engine come from that build directory.
"""
import argparse
import math
import os
import pathlib
import random
import sys
import time

os.environ.setdefault("XLA_FLAGS", "--xla_force_host_platform_device_count=8")

import numpy as np  # noqa: E402

from common import davidson_pairs_model, import_front_end, import_kelvarn, play_games, scheduled_games  # noqa: E402  bench/common.py

kelvarn = import_kelvarn()
pykelvarn = import_front_end()
from pykelvarn import _tuned  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent


def premier_league():
    """Wins and ties of the bundled Premier League results, read by the front end."""
    comparisons = pykelvarn.read_comparisons(ROOT / "data" / "premier_league_2008_2013.csv")
    return comparisons.wins(), comparisons.ties()


def synthetic(n, games_per_node=10, tiers=8, seed=1):
    rng = random.Random(seed)
    strength = [0.8 * rng.randrange(tiers) + rng.gauss(0, 0.3) for _ in range(n)]
    wins, ties = play_games(rng, strength, n * games_per_node // 2, lambda: rng.sample(range(n), 2))
    return wins, ties


def games_frame(names, games):
    """A winner/loser/draw/weight table of `games`, tuples (i, j, outcome, weight) with outcome
    1 (i won), -1 (j won) or 0 (draw)."""
    import pandas as pd

    rows = [(names[i], names[j], False, w) if o > 0 else (names[j], names[i], o == 0, w)
            for i, j, o, w in games]
    return pd.DataFrame(rows, columns=["winner", "loser", "draw", "weight"])


def frame_of(wins, ties):
    """The games of per-node win and tie dicts as a table of weighted rows (names p0, p1, ...)."""
    n = len(wins)
    names = [f"p{i:05d}" for i in range(n)]
    games = [(i, j, 1, w) for i in range(n) for j, w in wins[i].items()]
    games += [(i, j, 0, t) for i in range(n) for j, t in ties[i].items() if i < j]
    return games_frame(names, games)


def tiered(n, seed, tiers=10, spacing=0.5, games_per_player=10, inside=0.7):
    """A league of n players in `tiers` score tiers whose schedule follows the tiers."""
    rng = random.Random(seed * 7919 + n)
    tier = [rng.randrange(tiers) for _ in range(n)]
    strength = [spacing * (t - 0.5 * (tiers - 1)) + rng.gauss(0, 0.2) for t in tier]
    return frame_of(*scheduled_games(rng, tier, strength, n * games_per_player // 2, inside))


def conferences(seed, teams=60, num_conferences=6, games=1080, inside=0.8):
    """A league of `teams` teams in conferences of different mean strength, most games inside."""
    rng = random.Random(seed * 7919 + 60)
    conference = [t % num_conferences for t in range(teams)]
    level = [rng.gauss(0, 0.6) for _ in range(num_conferences)]
    strength = [level[c] + rng.gauss(0, 0.6) for c in conference]
    return frame_of(*scheduled_games(rng, conference, strength, games, inside, nu=0.4))


def items(seed, num_items=5, fewest=300, most=3000):
    """A handful of items, every pair compared between `fewest` and `most` times (log-uniform),
    as one weighted row per pair and outcome."""
    rng = np.random.default_rng(seed)
    strength = np.sort(rng.normal(0, 0.7, num_items))
    nu = 0.1
    games = []
    for i in range(num_items):
        for j in range(i + 1, num_items):
            count = int(np.exp(rng.uniform(np.log(fewest), np.log(most))))
            w = np.array([np.exp(strength[i]), np.exp(strength[j]),
                          nu * np.exp((strength[i] + strength[j]) / 2)])
            won, lost, drawn = rng.multinomial(count, w / w.sum())
            games += [(i, j, o, float(k)) for o, k in ((1, won), (-1, lost), (0, drawn)) if k > 0]
    return games_frame([f"item {k}" for k in range(num_items)], games)


def pairs_of(wins, ties):
    """Arrays i, j, wins of i over j, wins of j over i, draws, one entry per pair that met."""
    table = {}
    for i, row in enumerate(wins):
        for j, w in row.items():
            key = (min(i, j), max(i, j))
            entry = table.setdefault(key, [0.0, 0.0, 0.0])
            entry[0 if i == key[0] else 1] += w
    for i, row in enumerate(ties):
        for j, t in row.items():
            if i < j:
                table.setdefault((i, j), [0.0, 0.0, 0.0])[2] += t
    keys = sorted(table)
    values = np.array([table[k] for k in keys])
    return (np.array([k[0] for k in keys]), np.array([k[1] for k in keys]),
            values[:, 0], values[:, 1], values[:, 2])


def diagnostics(scores, extra):
    """ArviZ bulk ESS and split R-hat: scores (chains, draws, nodes) are centred per sample;
    `extra` maps a name to a (chains, draws) array."""
    import arviz as az

    centred = scores - scores.mean(axis=2, keepdims=True)
    ess = np.asarray(az.ess(centred, method="bulk"))
    rhat = np.asarray(az.rhat(centred))
    out = {"ess_median": float(np.median(ess)), "ess_min": float(np.min(ess)),
           "rhat_scores": float(np.nanmax(rhat))}
    for name, values in extra.items():
        out[f"rhat_{name}"] = float(np.asarray(az.rhat(values[:, :, None]))[0])
    return out


def kelvarn_draws(result, chains):
    df_state = result.__getstate__()[1]
    n = result.__getstate__()[0]
    per_chain = len(df_state) // chains
    usable = per_chain * chains
    scores = np.array([s["scores"] for s in df_state[:usable]]).reshape(chains, per_chain, n)
    groups = np.array([s["num_groups"] for s in df_state[:usable]], float).reshape(chains, per_chain)
    dl = np.array([s["H_Adir_G_A_s_nu"] + s["H_A_b"] + s["H_s_G_b_depths"]
                   for s in df_state[:usable]]).reshape(chains, per_chain)
    return scores, {"groups": groups, "dl": dl}


def run_specified(wins, ties, chains, samples, sweeps, burn, seed):
    n = len(wins)
    t0 = time.process_time()
    result = kelvarn.fit_backend(wins, ties, initial_partition=[0] * n, initial_scores=[0.0] * n,
                                 num_chains=chains, samples_per_chain=samples,
                                 sweeps_per_sample=sweeps, burn_sweeps=burn, seed=seed,
                                 timeout=1e9)
    cpu = time.process_time() - t0
    scores, extra = kelvarn_draws(result, chains)
    return cpu, scores, extra


def run_tuned(wins, ties, chains, samples, sweeps, burn, seed):
    t0 = time.process_time()
    result = _tuned.run_tuned(wins, ties, num_chains=chains, samples_per_chain=samples,
                              sweeps_per_sample=sweeps, burn_sweeps=burn, seed=seed)
    cpu = time.process_time() - t0
    scores, extra = kelvarn_draws(result, chains)
    return cpu, scores, extra


def run_fit_defaults(frame, seed, trace=False, name="", max_sweeps=None):
    """`pykelvarn.fit` with its defaults; the draws per chain (trimmed to the shortest chain)."""
    import warnings

    t0 = time.process_time()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        result = pykelvarn.fit(frame, seed=seed, progress=False, max_sweeps=max_sweeps)
    cpu = time.process_time() - t0
    a = result.arrays()
    dl = result.description_length()
    chain_ids = np.unique(a["chain_id"])
    rows = [np.flatnonzero(a["chain_id"] == c) for c in chain_ids]
    length = min(len(r) for r in rows)
    rows = [r[:length] for r in rows]
    scores = np.stack([a["scores"][r] for r in rows])
    groups = np.stack([a["num_groups"][r].astype(float) for r in rows])
    lengths = np.stack([dl[r] for r in rows])
    if trace:
        for c, g, d in zip(chain_ids, groups, lengths):
            parts = np.array_split(np.arange(length), 5)
            print(f"  trace {name} chain {c}: groups " + " ".join(f"{g[p].mean():6.2f}" for p in parts)
                  + "  DL " + " ".join(f"{d[p].mean():9.1f}" for p in parts), flush=True)
    s = result.settings
    what = f"{length}x{s.get('sweeps_per_sample', '?')}/{s.get('thinning', '?')} after {s.get('burn_sweeps', '?')}"
    if s.get("until") == "converged":
        what += " converged" if s.get("converged") else " not conv."
    return cpu, scores, {"groups": groups, "dl": lengths}, what


def run_numpyro(wins, ties, chains, samples, warmup, seed):
    import jax
    from numpyro.infer import MCMC, NUTS

    i, j, w_ij, w_ji, t = pairs_of(wins, ties)
    n = len(wins)

    model = davidson_pairs_model(n, i, j, w_ij, w_ji, t)

    t0 = time.process_time()
    mcmc = MCMC(NUTS(model), num_warmup=warmup, num_samples=samples, num_chains=chains,
                chain_method="parallel", progress_bar=False)
    mcmc.run(jax.random.PRNGKey(seed))
    draws = mcmc.get_samples(group_by_chain=True)
    scores = np.asarray(draws["sigma"])[:, :, None] * np.asarray(draws["z"])
    cpu = time.process_time() - t0
    return cpu, scores, {}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--classes", nargs="*", default=["premier", "uniform", "tiered", "conferences", "items"],
                        choices=["premier", "uniform", "tiered", "conferences", "items"])
    parser.add_argument("--sizes", type=int, nargs="*", default=[100, 1000, 10000])
    parser.add_argument("--chains", type=int, default=2)
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every fixed run length")
    parser.add_argument("--skip-specified-above", type=int, default=20000)
    parser.add_argument("--skip-numpyro", action="store_true")
    parser.add_argument("--skip-fixed-plans", action="store_true",
                        help="run only pykelvarn.fit's defaults (and NumPyro) on every class")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--trace", action="store_true")
    parser.add_argument("--max-sweeps", type=int, default=None)
    parser.add_argument("--tuned", nargs="*", default=[], metavar="NAME=VALUE")
    args = parser.parse_args()
    if args.tuned:
        # Whole numbers stay integers (move counts), the rest are floats (weights, steps, shares).
        replaced = {k: int(v) if v.lstrip("-").isdigit() else float(v)
                    for k, v in (item.split("=", 1) for item in args.tuned)}
        default_settings = _tuned.tuned_settings

        def tuned_settings(num_nodes, **overrides):
            return default_settings(num_nodes, **{**replaced, **overrides})

        _tuned.tuned_settings = tuned_settings

    def length(x):
        return max(int(x * args.scale), 2)

    # (name, frame or None, wins, ties, fixed plans or None)
    data = []
    if "premier" in args.classes:
        comparisons = pykelvarn.read_comparisons(ROOT / "data" / "premier_league_2008_2013.csv")
        # The demo's settings: 1 000 samples of 10 sweeps after 1 000 burn-in blocks.
        data.append(("premier league", ROOT / "data" / "premier_league_2008_2013.csv",
                     comparisons.wins(), comparisons.ties(), dict(
                         specified=(1000, 10, 1000), tuned=(1000, 10, 1000), numpyro=(1000, 1000))))
    if "uniform" in args.classes:
        for n in args.sizes:
            wins, ties = synthetic(n)
            if n <= 100:
                plan = dict(specified=(1000, 10, 1000), tuned=(1000, 10, 1000), numpyro=(1000, 1000))
            elif n <= 1000:
                plan = dict(specified=(200, 10, 200), tuned=(2000, 2, 400), numpyro=(1000, 1000))
            else:
                plan = dict(specified=(10, 1, 10), tuned=(500, 1, 200), numpyro=(500, 500))
            data.append((f"synthetic N={n}", frame_of(wins, ties), wins, ties, plan))
    generated = []
    if "tiered" in args.classes:
        generated += [(f"tiered N={n}", tiered(n, args.seed)) for n in args.sizes]
    if "conferences" in args.classes:
        generated.append(("conferences 60", conferences(args.seed)))
    if "items" in args.classes:
        generated.append(("items 5", items(args.seed)))
    for name, frame in generated:
        comparisons = pykelvarn.read_comparisons(frame)
        n = comparisons.num_players
        numpyro = (1000, 1000) if n <= 1000 else (500, 500)
        data.append((name, frame, comparisons.wins(), comparisons.ties(), dict(numpyro=numpyro)))

    rows = []
    print(f"load average {os.getloadavg()[0]:.2f}; {args.chains} chains per engine (fit defaults: its own);"
          f" seed {args.seed}; tuned settings replaced: {args.tuned}; max sweeps {args.max_sweeps}", flush=True)
    for name, frame, wins, ties, plan in data:
        n = len(wins)
        # Each run binds its own plan (the names s, w, b are reused for the next engine's).
        engines = []
        if "specified" in plan and not args.skip_fixed_plans and n <= args.skip_specified_above:
            s, w, b = plan["specified"]
            engines.append(("specified", lambda s=s, w=w, b=b: run_specified(
                wins, ties, args.chains, length(s), w, length(b), args.seed) + (f"{length(s)}x{w} after {length(b)}",)))
        if "tuned" in plan and not args.skip_fixed_plans:
            s, w, b = plan["tuned"]
            engines.append(("tuned", lambda s=s, w=w, b=b: run_tuned(
                wins, ties, args.chains, length(s), w, length(b), args.seed) + (f"{length(s)}x{w} after {length(b)}",)))
        engines.append(("fit defaults", lambda frame=frame, name=name: run_fit_defaults(
            frame, args.seed, args.trace, name, args.max_sweeps)))
        if not args.skip_numpyro:
            s, b = plan["numpyro"]
            engines.append(("NumPyro NUTS", lambda s=s, b=b: run_numpyro(
                wins, ties, args.chains, length(s), length(b), args.seed) + (f"{length(s)} after {length(b)}",)))
        for engine, run in engines:
            cpu, scores, extra, what = run()
            d = diagnostics(scores, extra)
            d.update(data=name, engine=engine, run=what, cpu=cpu, ess_per_s=d["ess_median"] / cpu)
            rows.append(d)
            print(f"{name:18s} {engine:13s} {what:33s} cpu {cpu:8.1f} s  ESS median {d['ess_median']:8.1f}"
                  f" min {d['ess_min']:8.1f}  ESS/s {d['ess_per_s']:9.3f}  R-hat scores {d['rhat_scores']:.3f}"
                  + (f" groups {d['rhat_groups']:.3f} DL {d['rhat_dl']:.3f}" if "rhat_groups" in d else ""),
                  flush=True)
        by_engine = {r["engine"]: r for r in rows if r["data"] == name}
        if "NumPyro NUTS" in by_engine:
            peer = by_engine["NumPyro NUTS"]["ess_per_s"]
            ratios = ", ".join(f"{e} {r['ess_per_s'] / peer:.3g}x" for e, r in by_engine.items()
                               if e != "NumPyro NUTS")
            print(f"{name:18s} ESS/s relative to NumPyro: {ratios}", flush=True)
    print(f"load average {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
