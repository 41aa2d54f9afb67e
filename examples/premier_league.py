"""Fits the bundled Premier League results (2008/9 to 2012/13) and prints the clubs by tier.

Run it with `make demo`, or with `.venv/bin/python examples/premier_league.py [--quick]`.
"""
import argparse
import csv
import pathlib
import sys

import kelvarn

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "premier_league_2008_2013.csv"


def load_comparisons(path=DATA):
    """Reads a results table (home, away, result for the home side: 1, 0 or -1).

    Returns the club names and the wins and ties lists that kelvarn takes: wins[i][j] counts
    i's wins over j, ties[i][j] = ties[j][i] the draws between them.
    """
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    names = sorted({r["home"] for r in rows} | {r["away"] for r in rows})
    index = {name: i for i, name in enumerate(names)}
    wins = [{} for _ in names]
    ties = [{} for _ in names]
    for r in rows:
        h, a, result = index[r["home"]], index[r["away"]], int(r["result"])
        if result == 1:
            wins[h][a] = wins[h].get(a, 0.0) + 1.0
        elif result == -1:
            wins[a][h] = wins[a].get(h, 0.0) + 1.0
        elif result == 0:
            ties[h][a] = ties[h].get(a, 0.0) + 1.0
            ties[a][h] = ties[a].get(h, 0.0) + 1.0
        else:
            raise ValueError(f"unexpected result {result!r} in {path}")
    return names, wins, ties, len(rows)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a short run, for a smoke test")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)

    names, wins, ties, matches = load_comparisons()
    n = len(names)
    print(f"{matches} matches among {n} clubs ({DATA.name})\n")
    samples, burn = (40, 40) if args.quick else (1000, 1000)
    result = kelvarn.fit_backend(
        wins, ties,
        initial_partition=[0] * n, initial_scores=[0.0] * n,
        num_chains=2, samples_per_chain=samples, burn_sweeps=burn, sweeps_per_sample=10,
        seed=args.seed, timeout=120.0, show_progress=True,
    )
    nodes = result.node_properties()
    params = result.parameter_means()
    stds = result.parameter_stds()
    order = sorted(range(n), key=lambda i: (-nodes["group_score_mean"][i], -nodes["score_mean"][i]))
    # Number the tiers from the strongest down, whatever labels the partition carries.
    tier_of = {}
    for i in order:
        tier_of.setdefault(nodes["group"][i], len(tier_of) + 1)

    order_names = [names[i] for i in sorted(range(n), key=lambda i: -nodes["score_mean"][i])]
    print(f"\n{result.num_samples} samples; groups from the {nodes['mode_used']} partition\n")
    print(f"{'club':<6}{'tier':>5}{'score':>9}{'± sd':>8}")
    for i in order:
        print(f"{names[i]:<6}{tier_of[nodes['group'][i]]:>5}"
              f"{nodes['score_mean'][i]:>9.3f}{nodes['score_std'][i]:>8.3f}")
    print("\nhyper-parameters (posterior mean ± sd)")
    for key in ("num_groups", "ties_parameter", "individual_depth", "group_depth",
                "density_in", "density_out"):
        print(f"  {key:<18}{params[key]:>9.3f} ± {stds[key]:.3f}")
    a, b = names.index(order_names[0]), names.index(order_names[1])
    p_a, p_tie, p_b = result.direction_probabilities(a, b)
    print(f"\n{names[a]} v {names[b]}: {names[a]} wins {p_a:.2f}, draw {p_tie:.2f}, {names[b]} wins {p_b:.2f}")
    summary = result.summary()
    print(f"\nmean description length {summary['mean_description_length']:.1f} nats, "
          f"MDL {summary['mdl_value']:.1f} nats")
    return 0


if __name__ == "__main__":
    sys.exit(main())
