"""pykelvarn: tiers, ratings and predictions from pairwise-comparison data.

The front end of the kelvarn extension: it reads match results by name, fits the ranked
stochastic block model and returns named pandas tables, plots and files.

>>> import pykelvarn
>>> result = pykelvarn.fit("data/premier_league_2008_2013.csv", seed=1)   # doctest: +SKIP
>>> result.ratings()                                                       # doctest: +SKIP
"""
from .data import Comparisons, read_comparisons
from .engine import FitPlan, run_chain
from .fit import default_settings, fit, make_plan
from .result import FitWarning, Result, load

__all__ = ["Comparisons", "FitPlan", "FitWarning", "Result", "default_settings", "fit", "load", "make_plan",
           "read_comparisons", "run_chain"]
