"""The command line: ``kelvarn fit RESULTS.csv`` (also ``python -m pykelvarn fit RESULTS.csv``).

``fit`` reads the results, fits, prints the ratings and the diagnostics verdict, and writes the
tables (CSV), the plots (PNG) and the saved result into an output folder. ``predict`` reads a saved
result and a table of games and prints (or writes) their outcome probabilities.
"""
from __future__ import annotations

import argparse
import contextlib
import pathlib
import sys
import warnings

import pandas as pd

from . import data as _data
from .fit import fit, make_plan
from .result import FitWarning, load


def _positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


class _Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line on standard error and exit status 2."""

    def error(self, message):
        self.exit(2, f"kelvarn: error: {message} (see kelvarn {'fit ' if self.prog.endswith(' fit') else ''}--help)\n")


def _parser():
    parser = _Parser(
        prog="kelvarn", description="Groups, ratings and predictions from match results.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND", parser_class=_Parser)

    f = commands.add_parser("fit", help="fit match results and write ratings, groups, plots and the result",
                            description="Fit match results (one game a row) and write the ratings, groups, "
                                        "diagnostics and plots into an output folder.")
    f.add_argument("results", help="CSV file of results, one game a row")
    columns = f.add_argument_group("layout and columns")
    columns.add_argument("--layout", choices=_data.LAYOUTS, default="auto",
                         help="winner_loser, result (home/away/result) or scores (home/away and two score "
                              "columns); auto picks one from the column names (default)")
    for name, default in (("winner", "winner"), ("loser", "loser"), ("draw", "draw"), ("home", "home"),
                          ("away", "away"), ("result", "result"), ("home-score", "home_score"),
                          ("away-score", "away_score")):
        columns.add_argument(f"--{name}", default=default, metavar="COLUMN",
                             help=f"column name (default {default})")
    columns.add_argument("--weight", metavar="COLUMN", help="column of row weights (default: 'weight' if present)")
    columns.add_argument("--layer", metavar="CSV", help="optional CSV of undirected pairs that the groups describe")
    columns.add_argument("--sep", default=",", help="field separator of the CSV files (default ,)")

    run = f.add_argument_group("run")
    run.add_argument("--chains", type=_positive_int, help="number of chains (default: the cores, at least 2)")
    run.add_argument("--until", choices=("converged", "fixed"),
                     help="converged (the default with the tuned engine): run the chains in rounds until "
                          "every centred score and the description length have R-hat < --rhat and ESS >= --ess "
                          "and the number of groups R-hat < --groups-rhat, or until the budget runs out; "
                          "fixed (the default with --samples or --thinning): burn-in, then --samples samples")
    run.add_argument("--rhat", type=float, help="R-hat to reach (default 1.01)")
    run.add_argument("--ess", type=float, help="effective sample size to reach (default 400)")
    run.add_argument("--groups-rhat", type=float,
                     help="R-hat of the number of groups to reach (default 1.05)")
    run.add_argument("--max-sweeps", type=int, metavar="N",
                     help="work budget: sweeps per chain, burn-in included (default: 100 million node "
                          "proposals per chain)")
    run.add_argument("--max-seconds", type=float, metavar="S", help="wall-time budget of the fit (default: none)")
    run.add_argument("--samples", type=_positive_int,
                     help="samples kept per chain of a fixed-length run (default: scaled to the data)")
    run.add_argument("--burn", type=int, help="burn-in sweep blocks per chain, during which the steps adapt "
                                              "(default: scaled to the data)")
    run.add_argument("--sweeps", type=_positive_int, help="sweeps per block (default 10)")
    run.add_argument("--thinning", type=_positive_int,
                     help="blocks per kept sample of a fixed-length run (default: scaled to the data)")
    run.add_argument("--seed", type=int, help="seed, 0 to 65535 (default: drawn and printed)")
    run.add_argument("--timeout", type=float, help="time limit in seconds per chain (default: none)")
    run.add_argument("--engine", choices=("tuned", "specified"), default="tuned", help="sampling engine")
    run.add_argument("--quiet", action="store_true", help="no progress display")

    where = f.add_argument_group("cluster (needs pip install \"kelvarn[cluster]\")").add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run each chain as a task on the Dask cluster of this scheduler "
                            "(for example tcp://10.0.0.5:8786); the samples are those of a run here")
    where.add_argument("--local-cluster", type=_positive_int, metavar="N",
                       help="run the chains on a Dask cluster of N single-threaded worker processes on "
                            "this machine")

    out = f.add_argument_group("output")
    out.add_argument("--output", "-o", default="kelvarn-output", metavar="FOLDER",
                     help="folder for the tables, plots and result (default kelvarn-output)")
    out.add_argument("--no-plots", action="store_true", help="do not draw the plots")
    out.add_argument("--prob", type=float, default=0.9, help="interval probability (default 0.9)")

    p = commands.add_parser("predict", help="outcome probabilities of future games from a saved result")
    p.add_argument("result", help="a result.npz written by 'kelvarn fit'")
    p.add_argument("games", help="CSV of games to predict, one a row")
    p.add_argument("--home", default="home", metavar="COLUMN", help="column of the first side (default home)")
    p.add_argument("--away", default="away", metavar="COLUMN", help="column of the second side (default away)")
    p.add_argument("--output", "-o", metavar="CSV", help="write the table here instead of printing it")
    return parser


def _fit(args):
    csv_options = {"sep": args.sep}
    comparisons = _data.read_comparisons(
        args.results, layout=args.layout, winner=args.winner, loser=args.loser, draw=args.draw, home=args.home,
        away=args.away, result=args.result, home_score=args.home_score, away_score=args.away_score,
        weight=args.weight, layer=args.layer, csv_options=csv_options)
    print(f"{args.results}: {len(comparisons.games)} games among {comparisons.num_players} players")
    options = dict(engine=args.engine, num_chains=args.chains, until=args.until, samples_per_chain=args.samples,
                   burn_sweeps=args.burn, sweeps_per_sample=args.sweeps, thinning=args.thinning, seed=args.seed,
                   timeout=args.timeout)
    # The thresholds and budgets (of a run until convergence) given on the command line.
    rounds = {name: value for name, value in (("r_hat", args.rhat), ("ess", args.ess),
                                              ("groups_r_hat", args.groups_rhat), ("max_sweeps", args.max_sweeps),
                                              ("max_seconds", args.max_seconds)) if value is not None}
    # Every option is checked before anything runs (a local cluster included).
    make_plan(comparisons, **options, **rounds)
    with contextlib.ExitStack() as stack, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", FitWarning)
        cluster = args.scheduler
        if args.local_cluster is not None:
            from . import cluster as _cluster

            cluster = stack.enter_context(_cluster.local_cluster(args.local_cluster))
        result = fit(comparisons, **options, **rounds, progress=not args.quiet, cluster=cluster)
    for w in caught:
        if not issubclass(w.category, FitWarning):
            warnings.showwarning(w.message, w.category, w.filename, w.lineno)
    asked = result.settings["num_chains"] * result.settings["samples_per_chain"]
    if result.settings.get("until") == "converged":
        if not result.settings["converged"]:
            print(f"warning: the chains did not converge ({'; '.join(result.settings['shortfalls'])})",
                  file=sys.stderr)
    elif result.num_samples < asked:
        print(f"warning: {result.num_samples} of the {asked} samples asked for came back (time limit)",
              file=sys.stderr)
    if result.num_samples == 0:
        print("no samples came back; nothing to report", file=sys.stderr)
        return 1
    folder = pathlib.Path(args.output)
    folder.mkdir(parents=True, exist_ok=True)
    ratings = result.ratings(prob=args.prob)
    diagnostics = result.diagnostics(warn=False)
    with pd.option_context("display.max_rows", None, "display.width", 120, "display.float_format",
                           "{:.3f}".format):
        print()
        print(ratings.to_string())
    print()
    print(f"seed {result.settings['seed']}; {result.num_samples} samples")
    print(f"diagnostics: {result.verdict()}")
    ratings.to_csv(folder / "ratings.csv")
    result.groups().to_csv(folder / "groups.csv")
    diagnostics.to_csv(folder / "diagnostics.csv")
    result.parameters(prob=args.prob).to_csv(folder / "parameters.csv")
    result.save(folder / "result.npz")
    written = ["ratings.csv", "groups.csv", "diagnostics.csv", "parameters.csv", "result.npz"]
    if not args.no_plots:
        for name, figure in (("ratings.png", result.plot_ratings(prob=args.prob)),
                             ("coincidence.png", result.plot_coincidence()),
                             ("trace.png", result.plot_trace())):
            figure.savefig(folder / name, dpi=110)
            written.append(name)
    print(f"wrote {', '.join(written)} to {folder}/")
    return 0


def _predict(args):
    result = load(args.result)
    table = result.predict(pd.read_csv(args.games), home=args.home, away=args.away)
    if args.output:
        table.to_csv(args.output, index=False)
        print(f"wrote {len(table)} predictions to {args.output}")
    else:
        with pd.option_context("display.max_rows", None, "display.width", 120, "display.float_format",
                               "{:.3f}".format):
            print(table.to_string(index=False))
    return 0


def main(argv=None):
    """Runs the command line with the arguments ``argv`` (None: the process's own) and returns the exit
    status: 0 on success, 1 when no samples came back, 2 on a data or argument error, 130 after Ctrl+C."""
    args = _parser().parse_args(argv)
    try:
        return _fit(args) if args.command == "fit" else _predict(args)
    except (ValueError, TypeError, FileNotFoundError, ImportError) as error:
        print(f"kelvarn: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("\nkelvarn: interrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
