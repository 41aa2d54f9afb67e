"""Fits the bundled Premier League results (2008/9 to 2012/13) and prints the clubs by group.

Run it with `.venv/bin/python examples/premier_league.py [--quick]`; `make demo` runs the same fit
through the command line, `kelvarn fit`.
"""
import argparse
import pathlib
import sys

import pykelvarn

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "premier_league_2008_2013.csv"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a short run, for a smoke test")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)

    short = dict(samples_per_chain=40, burn_sweeps=40, thinning=1) if args.quick else {}
    result = pykelvarn.fit(DATA, seed=args.seed, **short)
    print(result.ratings().round(3).to_string())
    print()
    print(result.groups().to_string())
    print()
    print(result.parameters().loc[["num_groups", "ties_parameter", "individual_depth", "group_depth"]].round(3))
    print()
    print(result.head_to_head("MnU", "Ars").round(3).to_string())
    print()
    print(result.verdict())
    return 0


if __name__ == "__main__":
    sys.exit(main())
