"""Mixing: effective samples per CPU second of the specified engine, the tuned engine and NumPyro.

For the bundled Premier League results and for synthetic ranked data (about 10 games per node,
score tiers, draws) at N = 100, 1 000 and 10 000 nodes, in one run:

- kelvarn.fit_backend (the specified engine) and pykelvarn's tuned engine, each with the same
  number of chains; and
- a hierarchical Bradley-Terry-Davidson model (non-centred scores, a half-normal scale, a free
  draw parameter) sampled by NumPyro's NUTS with the same number of chains.

Measured, with ArviZ: bulk ESS of the centred node scores (scores minus each sample's mean
over nodes; median and minimum over nodes), that median ESS per CPU second of the whole fit
(process CPU time, all threads; NumPyro's includes compiling its model), the worst split R-hat
of the centred scores and, for kelvarn, the split R-hat of the number of groups and of the
description length.

Set-up (NumPyro, JAX and ArviZ are benchmark-only dependencies, never installed by the tests):
    python3.13 -m venv .venv-bench && .venv-bench/bin/pip install . numpyro arviz
Usage: .venv-bench/bin/python bench/mixing.py [--sizes 100 1000 10000] [--chains 2]
       [--scale 1.0] [--skip-specified-above 20000] [--skip-numpyro]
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

from common import import_front_end, import_kelvarn, play_games  # noqa: E402  bench/common.py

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


def run_numpyro(wins, ties, chains, samples, warmup, seed):
    import jax
    import jax.numpy as jnp
    import numpyro
    import numpyro.distributions as dist
    from numpyro.infer import MCMC, NUTS

    i, j, w_ij, w_ji, t = pairs_of(wins, ties)
    n = len(wins)

    def model():
        sigma = numpyro.sample("sigma", dist.HalfNormal(2.0))
        log_nu = numpyro.sample("log_nu", dist.Normal(-1.0, 1.0))
        z = numpyro.sample("z", dist.Normal(0.0, 1.0).expand([n]))
        s = sigma * z
        si, sj = s[i], s[j]
        mixed = log_nu + 0.5 * (si + sj)
        log_norm = jax.nn.logsumexp(jnp.stack([si, sj, mixed]), axis=0)
        numpyro.factor("games", jnp.sum(w_ij * (si - log_norm) + w_ji * (sj - log_norm)
                                        + t * (mixed - log_norm)))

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
    parser.add_argument("--sizes", type=int, nargs="*", default=[100, 1000, 10000])
    parser.add_argument("--chains", type=int, default=2)
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every run length")
    parser.add_argument("--skip-specified-above", type=int, default=20000)
    parser.add_argument("--skip-numpyro", action="store_true")
    parser.add_argument("--skip-premier-league", action="store_true")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    def length(x):
        return max(int(x * args.scale), 2)

    data = []
    if not args.skip_premier_league:
        wins, ties = premier_league()
        # The demo's settings: 1 000 samples of 10 sweeps after 1 000 burn-in blocks.
        data.append(("premier league", wins, ties, dict(
            specified=(1000, 10, 1000), tuned=(1000, 10, 1000), numpyro=(1000, 1000))))
    for n in args.sizes:
        wins, ties = synthetic(n)
        if n <= 100:
            plan = dict(specified=(1000, 10, 1000), tuned=(1000, 10, 1000), numpyro=(1000, 1000))
        elif n <= 1000:
            plan = dict(specified=(200, 10, 200), tuned=(2000, 2, 400), numpyro=(1000, 1000))
        else:
            plan = dict(specified=(10, 1, 10), tuned=(500, 1, 200), numpyro=(500, 500))
        data.append((f"synthetic N={n}", wins, ties, plan))

    rows = []
    print(f"load average {os.getloadavg()[0]:.2f}; {args.chains} chains per engine", flush=True)
    for name, wins, ties, plan in data:
        n = len(wins)
        # Each run binds its own plan (the names s, w, b are reused for the next engine's).
        engines = []
        if n <= args.skip_specified_above:
            s, w, b = plan["specified"]
            engines.append(("specified", lambda s=s, w=w, b=b: run_specified(
                wins, ties, args.chains, length(s), w, length(b), args.seed), f"{length(s)}x{w} after {length(b)}"))
        s, w, b = plan["tuned"]
        engines.append(("tuned", lambda s=s, w=w, b=b: run_tuned(
            wins, ties, args.chains, length(s), w, length(b), args.seed), f"{length(s)}x{w} after {length(b)}"))
        if not args.skip_numpyro:
            s, b = plan["numpyro"]
            engines.append(("NumPyro NUTS", lambda s=s, b=b: run_numpyro(
                wins, ties, args.chains, length(s), length(b), args.seed), f"{length(s)} after {length(b)}"))
        for engine, run, what in engines:
            cpu, scores, extra = run()
            d = diagnostics(scores, extra)
            d.update(data=name, engine=engine, run=what, cpu=cpu, ess_per_s=d["ess_median"] / cpu)
            rows.append(d)
            print(f"{name:18s} {engine:13s} {what:18s} cpu {cpu:8.1f} s  ESS median {d['ess_median']:8.1f}"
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
