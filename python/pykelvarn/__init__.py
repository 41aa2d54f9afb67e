"""pykelvarn: tiers, ratings and predictions from pairwise-comparison data.

The front end of the kelvarn extension: it reads match results by name, fits the ranked
stochastic block model and returns named pandas tables, plots and files.

>>> import pykelvarn
>>> result = pykelvarn.fit("data/premier_league_2008_2013.csv", seed=1)   # doctest: +SKIP
>>> result.ratings()                                                       # doctest: +SKIP
"""
import os as _os
import sys as _sys

# Set while pykelvarn.cluster.local_cluster starts worker processes: such a process (a
# multiprocessing child, which imports the main script and so this package first) leaves Ctrl+C
# to the fit that started it from here on, before its slow imports.
IGNORE_INTERRUPTS = "PYKELVARN_WORKER_IGNORES_INTERRUPTS"
# What the command line says when Ctrl+C ends it (its status is then 130).
INTERRUPTED = "kelvarn: interrupted"


def _interrupted_while_starting(signum, frame):
    """SIGINT handler of the command line until its main() runs (see below)."""
    print(f"\n{INTERRUPTED}", file=_sys.stderr)
    raise SystemExit(130)


def _started_as_command_line():
    """Whether this process is the command line (``kelvarn ...`` or ``python -m pykelvarn ...``),
    now importing this package on its way to pykelvarn.cli.main."""
    argv = getattr(_sys, "orig_argv", [])
    if getattr(_sys, "argv", [])[:1] == ["-m"]:   # python -m X, importing X's package
        return "-m" in argv[:-1] and argv[argv.index("-m") + 1].split(".")[0] == "pykelvarn"
    return bool(getattr(_sys, "argv", None)) and _os.path.basename(_sys.argv[0]) == "kelvarn"


_process = _sys.modules.get("multiprocessing.process")
if _process is not None and getattr(_process.current_process(), "_inheriting", False):
    if _os.environ.get(IGNORE_INTERRUPTS) == "1":
        import signal as _signal

        _signal.signal(_signal.SIGINT, _signal.SIG_IGN)
elif _started_as_command_line():
    import signal as _signal

    # Ctrl+C while the command line starts, before its main() can answer it (the imports below
    # take a while): the same one line and status as later, not a traceback of the imports.
    if _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler:
        _signal.signal(_signal.SIGINT, _interrupted_while_starting)

# A developer build (scripts/dev-build, run with KELVARN_BUILD_DIR set) keeps the compiled
# engine, pykelvarn._engine, in its own folder rather than next to these sources.
if _os.environ.get("KELVARN_BUILD_DIR"):
    __path__.append(_os.path.join(_os.path.abspath(_os.environ["KELVARN_BUILD_DIR"]), "pykelvarn"))

from .data import Comparisons, read_comparisons
from .engine import FitPlan, run_chain
from .fit import default_settings, fit, make_plan
from .result import FitWarning, Result, load

__all__ = ["Comparisons", "FitPlan", "FitWarning", "Result", "default_settings", "fit", "load", "make_plan",
           "read_comparisons", "run_chain"]
