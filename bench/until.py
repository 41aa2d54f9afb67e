"""The default fit (run until the chains converge) from a fresh process: CPU seconds to convergence,
the worst R-hats and the smallest ESS, on the bundled Premier League and seeded synthetic leagues.

Each case runs ``kelvarn fit FILE --seed S`` (the command line's defaults) in a fresh interpreter and
reads the saved result. The synthetic leagues have players in score tiers and schedules that follow
the tiers: each player plays about ``games`` games, a share ``inside`` of them within its tier.

    KELVARN_BUILD_DIR=build/dev /work/venv-bench/bin/python bench/until.py
    KELVARN_BUILD_DIR=build/dev /work/venv-bench/bin/python bench/until.py --cases league,tiered-100 --seeds 1,2,3
"""
import argparse
import csv
import os
import pathlib
import random
import resource
import subprocess
import sys
import tempfile

from common import import_front_end, import_kelvarn

ROOT = pathlib.Path(__file__).resolve().parent.parent


def tiered_league(path, n, tiers, games, inside, seed, spacing=0.7, nu=0.3):
    """Writes a winner/loser/draw CSV of a league of ``n`` players in ``tiers`` tiers ``spacing`` apart,
    about ``games`` games a player, a share ``inside`` of them between players of the same tier."""
    import math

    rng = random.Random(seed)
    tier = [k * tiers // n for k in range(n)]
    strength = [spacing * t - 0.5 * spacing * (tiers - 1) + rng.gauss(0, 0.2) for t in tier]
    members = [[i for i in range(n) if tier[i] == t] for t in range(tiers)]
    rows = []
    for _ in range(n * games // 2):
        i = rng.randrange(n)
        pool = members[tier[i]] if rng.random() < inside else range(n)
        j = i
        while j == i:
            j = rng.choice(pool)
        wi, wj = math.exp(strength[i]), math.exp(strength[j])
        wt = nu * math.exp((strength[i] + strength[j]) / 2)
        u = rng.random() * (wi + wj + wt)
        if u < wi:
            rows.append((f"p{i}", f"p{j}", 0))
        elif u < wi + wj:
            rows.append((f"p{j}", f"p{i}", 0))
        else:
            rows.append((f"p{i}", f"p{j}", 1))
    with open(path, "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(["winner", "loser", "draw"])
        writer.writerows(rows)


CASES = {
    "league": None,
    "tiered-100": dict(n=100, tiers=10, games=10, inside=0.7),
    "tiered-1000": dict(n=1000, tiers=10, games=10, inside=0.7),
    "uniform-1000": dict(n=1000, tiers=10, games=10, inside=0.0),
}


def run_case(name, seed, folder, extra):
    if CASES[name] is None:
        data = ROOT / "data" / "premier_league_2008_2013.csv"
    else:
        data = folder / f"{name}.csv"
        if not data.exists():
            tiered_league(data, seed=12345, **CASES[name])
    out = folder / f"{name}-{seed}"
    env = dict(os.environ, MPLBACKEND="Agg")
    build = os.environ.get("KELVARN_BUILD_DIR")
    if build:
        env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(build).resolve()), str(ROOT / "python")])
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    done = subprocess.run([sys.executable, "-m", "pykelvarn", "fit", str(data), "--seed", str(seed), "--quiet",
                           "--no-plots", "--output", str(out), *extra], capture_output=True, text=True, env=env)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        raise RuntimeError(f"{name} seed {seed}: {done.stderr.strip()}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    import_kelvarn()
    pykelvarn = import_front_end()
    result = pykelvarn.load(out / "result.npz")
    table = result.diagnostics(warn=False)
    scores = table[table.index.str.startswith("score[")]
    s = result.settings
    return {"case": name, "seed": seed, "players": len(result.names), "cpu_s": round(cpu, 1),
            "converged": s.get("converged"), "rounds": s.get("rounds"), "sweeps_per_chain": s.get("sweeps_per_chain"),
            "worst_score_rhat": round(scores["r_hat"].max(), 4), "least_score_ess": round(scores["ess"].min()),
            "dl_rhat": round(table.loc["description_length", "r_hat"], 4),
            "dl_ess": round(table.loc["description_length", "ess"]),
            "groups_rhat": round(table.loc["num_groups", "r_hat"], 4),
            "score_ess_per_cpu_s": round(scores["ess"].min() / cpu, 2)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--cases", default="league,tiered-100", help=f"comma-separated, of {', '.join(CASES)}")
    parser.add_argument("--seeds", default="1", help="comma-separated seeds")
    parser.add_argument("--extra", default="", help="further options of kelvarn fit, in one string")
    args = parser.parse_args()
    cases = args.cases.split(",")
    for name in cases:
        if name not in CASES:
            parser.error(f"unknown case {name!r}")
    import pandas as pd

    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for name in cases:
            for seed in (int(s) for s in args.seeds.split(",")):
                rows.append(run_case(name, seed, pathlib.Path(tmp), args.extra.split()))
                print(rows[-1], flush=True)
    print(pd.DataFrame(rows).to_string(index=False))


if __name__ == "__main__":
    main()
