"""The command line: ``kelvarn fit RESULTS.csv`` (also ``python -m pykelvarn fit RESULTS.csv``).

``fit`` reads the results, fits, prints the ratings and the diagnostics verdict, and writes the
tables (CSV), the plots (PNG) and the saved result into an output folder. ``predict`` reads a saved
result and a table of games and prints (or writes) their outcome probabilities.
"""
from __future__ import annotations

import argparse
import contextlib
import logging
import os
import pathlib
import shutil
import signal
import socket
import sys
import tempfile
import urllib.parse
import warnings

import pandas as pd

from . import INTERRUPTED, _interrupted_while_starting
from . import data as _data
from .fit import make_plan, run_plan
from .plots import MAX_MATRIX_PLAYERS, MAX_RATINGS_PLAYERS
from .progress import Progress
from .result import GROUPS_NOTE, FitWarning, load


def _positive_int(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _codes(text):
    """--codes: a named coding as it is, or code=outcome pairs such as 0=draw,1=win,2=loss as a dict
    (read_comparisons checks both)."""
    if "=" not in text:
        return text
    pairs = [item.partition("=") for item in text.split(",")]
    return {code.strip(): outcome.strip().lower() for code, _, outcome in pairs}


# Every file `kelvarn fit` writes into its output folder; a run replaces them all, removing those of
# an earlier run that it does not write again (the plots after --no-plots), and touches nothing else.
FIT_FILES = ("ratings.csv", "groups.csv", "tiers.csv", "diagnostics.csv", "parameters.csv", "result.npz",
             "ratings.png", "coincidence.png", "trace.png")
# Seconds to wait for a scheduler to accept a connection before the fit starts.
SCHEDULER_TIMEOUT = 5.0


class UsageError(ValueError):
    """A command-line argument that cannot be used, found before any work starts."""


def _check_folder_for_writing(path, option):
    """Raises UsageError unless ``path`` is a writable folder or could be made as one."""
    path = pathlib.Path(path)
    if path.exists():
        if not path.is_dir():
            raise UsageError(f"{option} {path}: exists and is not a folder")
        if not os.access(path, os.W_OK | os.X_OK):
            raise UsageError(f"{option} {path}: the folder is not writable")
        return
    parent = path.absolute().parent
    while not parent.exists():
        parent = parent.parent
    if not parent.is_dir() or not os.access(parent, os.W_OK | os.X_OK):
        raise UsageError(f"{option} {path}: cannot create the folder ({parent} is not a writable folder)")


def _check_file_for_writing(path, option):
    """Raises UsageError unless ``path`` can be written as a file in an existing folder."""
    path = pathlib.Path(path)
    if path.is_dir():
        raise UsageError(f"{option} {path}: is a folder, not a file")
    parent = path.absolute().parent
    if not parent.is_dir():
        raise UsageError(f"{option} {path}: the folder {parent} does not exist")
    if not os.access(parent, os.W_OK | os.X_OK) or (path.exists() and not os.access(path, os.W_OK)):
        raise UsageError(f"{option} {path}: not writable")


def _check_readable_file(path, what):
    path = pathlib.Path(path)
    if not path.exists():
        raise UsageError(f"No such file: {path} ({what})")
    if not path.is_file():
        raise UsageError(f"{what} {path}: is not a file")


def _check_scheduler(address):
    """Raises UsageError when a TCP scheduler address does not accept a connection (other
    protocols are left to the cluster client)."""
    text = address.strip()
    parsed = urllib.parse.urlsplit(text if "://" in text else f"tcp://{text}")
    if parsed.scheme != "tcp":
        return
    try:
        host, port = parsed.hostname, parsed.port
    except ValueError:
        host, port = None, None
    if not host or port is None:
        raise UsageError(f"--scheduler {address}: not an address of the form tcp://host:port")
    try:
        socket.create_connection((host, port), timeout=SCHEDULER_TIMEOUT).close()
    except OSError as error:
        raise UsageError(f"--scheduler {address}: cannot reach the scheduler ({error.strerror or error})") from None


def _check_fit_arguments(args):
    """Checks every option of ``fit`` that the fit itself does not, before anything runs."""
    _check_readable_file(args.results, "results")
    if args.layer is not None:
        _check_readable_file(args.layer, "--layer")
    if not 0 < args.prob <= 1:
        raise UsageError(f"--prob must be a probability above 0 and at most 1, not {args.prob}")
    if not args.sep:
        raise UsageError("--sep must not be empty")
    _check_folder_for_writing(args.output, "--output")
    if args.scheduler is not None:
        _check_scheduler(args.scheduler)


def _write_outputs(folder, writers):
    """Writes the files of ``writers`` (name -> function(path)) into ``folder`` as one step: each is
    written into a temporary folder inside it and then moved into place; the files of FIT_FILES that
    were not written this time are removed. Nothing else in the folder is touched."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    staging = pathlib.Path(tempfile.mkdtemp(prefix=".kelvarn-", dir=folder))
    try:
        for name, write in writers.items():
            write(staging / name)
        for name in FIT_FILES:
            if name not in writers:
                with contextlib.suppress(FileNotFoundError):
                    (folder / name).unlink()
        for name in writers:
            os.replace(staging / name, folder / name)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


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
                                        "tiers, diagnostics and plots into an output folder. Groups follow who "
                                        "played whom as well as strength; the tier column (and tiers.csv) "
                                        "ranks strength alone. On little data read score_median and the "
                                        "interval beside the mean score, which the tails of the posterior "
                                        "pull outwards.")
    f.add_argument("results", help="CSV file of results, one game a row")
    columns = f.add_argument_group("layout and columns")
    columns.add_argument("--layout", choices=_data.LAYOUTS, default="auto",
                         help="winner_loser, result (home/away/result) or scores (home/away and two score "
                              "columns); auto picks one from the column names (default)")
    for name, default in (("winner", "winner"), ("loser", "loser"), ("draw", "draw"), ("home", "home"),
                          ("away", "away"), ("result", "result"), ("home-score", "home_score"),
                          ("away-score", "away_score"), ("neutral", "neutral")):
        columns.add_argument(f"--{name}", default=default, metavar="COLUMN",
                             help=f"column name (default {default})")
    columns.add_argument("--codes", default="auto", metavar="CODING",
                         help="how the digits of the result column read: 1/0/-1 (home win, draw, away win), "
                              "1/X/2, 1/0 (home win, away win: no draws), or pairs such as 0=draw,1=win,2=loss "
                              "(outcomes win/draw/loss for the home side); auto (default) refuses digits that "
                              "can be read two ways, such as only 1 and 0")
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
    run.add_argument("--sweeps", type=_positive_int,
                     help="sweeps per block (default 10; 5 to 10 for a fit until converged on many players)")
    run.add_argument("--thinning", type=_positive_int,
                     help="blocks per kept sample of a fixed-length run (default: scaled to the data)")
    run.add_argument("--seed", type=int, help="seed, 0 to 65535 (default: drawn and printed)")
    run.add_argument("--timeout", type=float, help="time limit in seconds per chain (default: none)")
    run.add_argument("--engine", choices=("tuned", "specified"), default="tuned", help="sampling engine")
    run.add_argument("--no-home-advantage", action="store_true",
                     help="fit no home advantage (by default the tuned engine fits one when the results "
                          "have home and away sides)")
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
    p.add_argument("--sep", default=",", help="field separator of the CSV file (default ,)")
    p.add_argument("--neutral", default="neutral", metavar="COLUMN",
                   help="column flagging games at a neutral venue (default neutral, if present)")
    p.add_argument("--output", "-o", metavar="CSV", help="write the table here instead of printing it")
    return parser


def _fit(args):
    _check_fit_arguments(args)
    csv_options = {"sep": args.sep}
    comparisons = _data.read_comparisons(
        args.results, layout=args.layout, winner=args.winner, loser=args.loser, draw=args.draw, home=args.home,
        away=args.away, result=args.result, home_score=args.home_score, away_score=args.away_score,
        codes=_codes(args.codes), neutral=args.neutral, weight=args.weight, layer=args.layer,
        csv_options=csv_options)
    print(f"{args.results}: {len(comparisons.games)} games among {comparisons.num_players} players")
    for note in comparisons.notes:
        print(f"note: {note}")
    options = dict(engine=args.engine, num_chains=args.chains, until=args.until, samples_per_chain=args.samples,
                   burn_sweeps=args.burn, sweeps_per_sample=args.sweeps, thinning=args.thinning, seed=args.seed,
                   timeout=args.timeout, home_advantage=False if args.no_home_advantage else None)
    # The thresholds and budgets (of a run until convergence) given on the command line.
    rounds = {name: value for name, value in (("r_hat", args.rhat), ("ess", args.ess),
                                              ("groups_r_hat", args.groups_rhat), ("max_sweeps", args.max_sweeps),
                                              ("max_seconds", args.max_seconds)) if value is not None}
    # Every option is checked before anything runs (a local cluster included).
    plan, comparisons = make_plan(comparisons, **options, **rounds)
    with contextlib.ExitStack() as stack, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", FitWarning)
        cluster = args.scheduler
        if args.local_cluster is not None:
            from . import cluster as _cluster

            cluster = stack.enter_context(_cluster.local_cluster(args.local_cluster))
        elif cluster is not None:
            from . import cluster as _cluster   # noqa: F401  (refuses early when it is not installed)
        result = run_plan(plan, comparisons, progress=Progress(enabled=not args.quiet), cluster=cluster)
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
    ratings = result.ratings(prob=args.prob)
    diagnostics = result.diagnostics(warn=False)
    with pd.option_context("display.max_rows", None, "display.width", 120, "display.float_format",
                           "{:.3f}".format):
        print()
        print(ratings.to_string())
    print()
    home = result.describe_home_advantage(prob=args.prob)
    if home is not None:
        print(home)
    print(f"note: {GROUPS_NOTE}")
    print(f"seed {result.settings['seed']}; {result.num_samples} samples")
    print(f"diagnostics: {result.verdict()}")
    # groups.csv: one row per member, so that any name (commas included) reads back as it is.
    members = result.groups().rename(columns={"score": "group_score"}).explode("members")
    members = members.rename(columns={"members": "name"})[["name", "size", "group_score"]]
    parameters = result.parameters(prob=args.prob)
    writers = {
        "ratings.csv": ratings.to_csv,
        "groups.csv": members.to_csv,
        "tiers.csv": result.tiers(prob=args.prob).to_csv,
        "diagnostics.csv": diagnostics.to_csv,
        "parameters.csv": parameters.to_csv,
        "result.npz": result.save,
    }
    if not args.no_plots:
        plots = {"ratings.png": lambda: result.plot_ratings(prob=args.prob),
                 "coincidence.png": result.plot_coincidence, "trace.png": result.plot_trace}
        for name, what, most in (("ratings.png", "a chart", MAX_RATINGS_PLAYERS),
                                 ("coincidence.png", "a matrix", MAX_MATRIX_PLAYERS)):
            if len(result.names) > most:
                del plots[name]
                print(f"note: {name} not drawn: {what} of {len(result.names)} players (at most {most})")
        for name, draw in plots.items():
            writers[name] = lambda path, draw=draw: _save_figure(draw(), path)
    _write_outputs(folder, writers)
    print(f"wrote {', '.join(writers)} to {folder}/")
    return 0


def _save_figure(figure, path):
    import matplotlib.pyplot as plt

    try:
        figure.savefig(path, dpi=110, format="png")
    finally:
        plt.close(figure)


def _predict(args):
    _check_readable_file(args.result, "result")
    _check_readable_file(args.games, "games")
    if args.output:
        _check_file_for_writing(args.output, "--output")
    result = load(args.result)
    table = result.predict(args.games, home=args.home, away=args.away, neutral=args.neutral,
                           csv_options={"sep": args.sep})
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
    try:
        if signal.getsignal(signal.SIGINT) is _interrupted_while_starting:
            signal.signal(signal.SIGINT, signal.default_int_handler)   # from here on, as below
        args = _parser().parse_args(argv)
        return _fit(args) if args.command == "fit" else _predict(args)
    except (ValueError, TypeError, OSError, ImportError) as error:
        # One line, whatever the message holds (a cluster's or a parser's may span several).
        text = " ".join(str(error).split()) or type(error).__name__
        print(f"kelvarn: error: {text}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        # A local cluster stopped while it started leaves tasks whose failure asyncio would report
        # at exit, with tracebacks: the interruption is all there is to say.
        # Nor is what distributed logs while it reaps the processes of such a cluster at exit.
        for name in ("asyncio", "distributed"):
            logging.getLogger(name).setLevel(logging.CRITICAL)
        print(f"\n{INTERRUPTED}", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
