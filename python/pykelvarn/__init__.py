"""pykelvarn: tiers, ratings and predictions from pairwise-comparison data.

The front end of the kelvarn extension: it reads match results by name, fits the ranked
stochastic block model and returns named pandas tables, plots and files.
"""
