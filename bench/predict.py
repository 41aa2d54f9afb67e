"""Held-out prediction on the bundled Premier League results: this package against two peers.

For every k, the models are trained on seasons 1..k and predict every match of season k+1 (the
seasons are taken in the order they first appear in the file). Three predictors give each match a
probability of a home win, a draw and an away win:

- pykelvarn: ``pykelvarn.fit`` on the training seasons, then ``Result.predict`` (posterior mean
  probabilities). Its outcome law is Davidson's: strengths exp(score), a ties parameter, no home
  advantage.
- Davidson ML: the same law fitted by maximum likelihood with scipy (one log-strength per club and
  one draw parameter, no home advantage), so that both models see the same information.
- frequency baseline: the frequencies of home wins, draws and away wins in the training seasons,
  the same for every match. It knows who plays at home, which neither model does.

``--home-advantage`` adds a fourth row, Davidson ML with a home-advantage parameter, as a reference
for what home advantage is worth; it is not a like-for-like peer of the package.

Clubs promoted into season k+1 that played in none of the training seasons have no strength in
either model. Their matches are not dropped: every predictor gives them the baseline
probabilities, and the tables report the matches between clubs seen in training ("seen") apart
from those with an unseen club ("unseen club") and both together ("all").

Scores per match: log-loss (minus the natural log of the probability of what happened), Brier
score (the squared distance between the three probabilities and the outcome, 0 to 2) and accuracy
(the most probable outcome happened; a tie between probabilities goes to home win, then draw).
The last table gives, per peer, the mean log-loss difference to pykelvarn on the seen matches with
its standard error over matches (negative: pykelvarn is better).

Needs scipy: ``.venv/bin/pip install scipy`` (``make bench-predict`` installs it and runs this).
The MCMC length is an option; the default (2 chains x 500 samples after 1000 burn-in blocks,
thinning 5) takes a few seconds of CPU per training window. Usage:

    .venv/bin/python bench/predict.py [--samples 500] [--burn 1000] [--thinning 5] [--chains 2]
                                      [--package-defaults] [--seed 1] [--home-advantage]
"""
import argparse
import os
import pathlib
import sys
import time
import warnings

import numpy as np
import pandas as pd

try:
    from scipy.optimize import minimize
    from scipy.special import logsumexp
except ImportError:  # pragma: no cover - said plainly instead of a traceback
    sys.exit("bench/predict.py needs scipy: .venv/bin/pip install scipy")

import pykelvarn

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "premier_league_2008_2013.csv"
OUTCOMES = (1, 0, -1)  # home win, draw, away win: the order of every probability triple here
PACKAGE = "pykelvarn"
DAVIDSON = "Davidson ML"
DAVIDSON_HOME = "Davidson ML + home advantage"
BASELINE = "frequency baseline"


def read_matches(path):
    """The results table: season, home, away and result (1 home win, 0 draw, -1 away win)."""
    matches = pd.read_csv(path)
    missing = {"season", "home", "away", "result"} - set(matches.columns)
    if missing:
        sys.exit(f"{path}: no column {', '.join(sorted(missing))}")
    bad = ~matches["result"].isin(OUTCOMES)
    if bad.any():
        sys.exit(f"{path}: row {int(np.flatnonzero(bad)[0]) + 2} has result {matches['result'][bad].iloc[0]!r}")
    return matches


# ----- the peers ----------------------------------------------------------------------------------

def fit_davidson(train, clubs, home_advantage=False):
    """Maximum-likelihood Davidson model: P(home win, draw, away win) proportional to
    (exp(x), nu exp((x + y) / 2), exp(y)) with x = s_home (+ h) and y = s_away.

    Returns a dict: ``strength`` (pandas Series of log-strengths by club, mean 0), ``nu`` and
    ``home`` (0 without home advantage).
    """
    index = {club: i for i, club in enumerate(clubs)}
    h = train["home"].map(index).to_numpy()
    a = train["away"].map(index).to_numpy()
    r = train["result"].to_numpy()
    n = len(clubs)
    won, drew, lost = (r == 1).astype(float), (r == 0).astype(float), (r == -1).astype(float)

    def negative_log_likelihood(theta):
        s, log_nu = theta[:n], theta[n]
        x = s[h] + (theta[n + 1] if home_advantage else 0.0)
        y = s[a]
        t = log_nu + 0.5 * (x + y)
        log_z = logsumexp(np.stack([x, t, y]), axis=0)
        p_x, p_t, p_y = np.exp(x - log_z), np.exp(t - log_z), np.exp(y - log_z)
        value = -np.sum(won * x + drew * t + lost * y - log_z)
        # d/dx and d/dy of the negative log-likelihood, per match
        gx = (p_x + 0.5 * p_t) - (won + 0.5 * drew)
        gy = (p_y + 0.5 * p_t) - (lost + 0.5 * drew)
        grad = np.empty_like(theta)
        grad[:n] = np.bincount(h, gx, n) + np.bincount(a, gy, n)
        grad[n] = np.sum(p_t - drew)
        if home_advantage:
            grad[n + 1] = np.sum(gx)
        # Only differences of strengths matter: a quadratic term on their sum fixes the mean at 0.
        value += 0.5 * s.sum() ** 2
        grad[:n] += s.sum()
        return value, grad

    theta0 = np.zeros(n + 1 + int(home_advantage))
    fitted = minimize(negative_log_likelihood, theta0, jac=True, method="L-BFGS-B")
    if not fitted.success:
        raise RuntimeError(f"Davidson fit did not converge: {fitted.message}")
    return {"strength": pd.Series(fitted.x[:n], index=clubs), "nu": float(np.exp(fitted.x[n])),
            "home": float(fitted.x[n + 1]) if home_advantage else 0.0}


def davidson_probabilities(model, matches):
    """(matches x 3) probabilities of home win, draw, away win under a fitted Davidson model."""
    x = model["strength"][matches["home"]].to_numpy() + model["home"]
    y = model["strength"][matches["away"]].to_numpy()
    logits = np.stack([x, np.log(model["nu"]) + 0.5 * (x + y), y], axis=1)
    return np.exp(logits - logsumexp(logits, axis=1, keepdims=True))


def baseline_probabilities(train):
    """The training frequencies of home win, draw and away win."""
    return np.array([(train["result"] == o).mean() for o in OUTCOMES])


# ----- scoring ------------------------------------------------------------------------------------

def match_scores(p, result):
    """Per match: log-loss, Brier score and whether the most probable outcome happened."""
    y = (np.asarray(result)[:, None] == np.array(OUTCOMES)[None, :]).astype(float)
    return pd.DataFrame({
        "log_loss": -np.log(np.sum(p * y, axis=1)),
        "brier": np.sum((p - y) ** 2, axis=1),
        "accuracy": (np.argmax(p, axis=1) == np.argmax(y, axis=1)).astype(float),
    })


def predict_window(matches, seasons, k, args):
    """Trains on seasons[:k] and predicts seasons[k]: per-match scores of every predictor."""
    train = matches[matches["season"].isin(seasons[:k])]
    test = matches[matches["season"] == seasons[k]].reset_index(drop=True)
    clubs = sorted(set(train["home"]) | set(train["away"]))
    seen = (test["home"].isin(clubs) & test["away"].isin(clubs)).to_numpy()
    base = baseline_probabilities(train)

    run_length = ({} if args.package_defaults else
                  {"samples_per_chain": args.samples, "burn_sweeps": args.burn, "thinning": args.thinning})
    wall, cpu = time.perf_counter(), time.process_time()
    with warnings.catch_warnings():
        # Whether the chains agree is printed in the window line below, not warned per fit.
        warnings.simplefilter("ignore", pykelvarn.FitWarning)
        result = pykelvarn.fit(train[["home", "away", "result"]], num_chains=args.chains, seed=args.seed,
                               progress=False, **run_length)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    diagnostics = result.diagnostics(warn=False)
    score_rows = diagnostics.index.str.startswith("score[")
    predicted = result.predict(test.loc[seen, ["home", "away"]])

    davidson = fit_davidson(train, clubs)
    probabilities = {PACKAGE: predicted[["p_win", "p_draw", "p_loss"]].to_numpy(),
                     DAVIDSON: davidson_probabilities(davidson, test[seen])}
    if args.home_advantage:
        home_model = fit_davidson(train, clubs, home_advantage=True)
        probabilities[DAVIDSON_HOME] = davidson_probabilities(home_model, test[seen])
    probabilities[BASELINE] = np.tile(base, (int(seen.sum()), 1))

    # Matches with a club unseen in training: every predictor gives the baseline probabilities.
    unseen_scores = match_scores(np.tile(base, (int((~seen).sum()), 1)), test.loc[~seen, "result"])
    frames = []
    for name, p in probabilities.items():
        for subset, scores in (("seen", match_scores(p, test.loc[seen, "result"])), ("unseen club", unseen_scores)):
            frames.append(scores.assign(method=name, subset=subset, season=seasons[k],
                                        match=np.flatnonzero(seen if subset == "seen" else ~seen)))
    unseen_clubs = sorted((set(test["home"]) | set(test["away"])) - set(clubs))
    print(f"train {seasons[0]}..{seasons[k - 1]} ({len(train)} matches, {len(clubs)} clubs) -> {seasons[k]}: "
          f"{int(seen.sum())} seen, {int((~seen).sum())} with an unseen club ({', '.join(unseen_clubs)}); "
          f"fit {result.num_samples} samples in {wall:.1f} s ({cpu:.1f} s CPU), "
          f"R-hat: scores <= {diagnostics.loc[score_rows, 'r_hat'].max():.2f}, "
          f"number of groups {diagnostics.loc['num_groups', 'r_hat']:.2f}; "
          f"ties parameter {result.parameters().loc['ties_parameter', 'mean']:.2f} "
          f"(Davidson ML nu {davidson['nu']:.2f})", flush=True)
    return pd.concat(frames, ignore_index=True)


# ----- tables -------------------------------------------------------------------------------------

def summary_table(scores, methods):
    """Mean log-loss, Brier score and accuracy by method: on the seen matches, and on all matches."""
    parts = []
    for subset, rows in (("", scores[scores["subset"] == "seen"]), (" (all)", scores)):
        means = rows.groupby("method")[["log_loss", "brier", "accuracy"]].mean().reindex(methods)
        parts.append(means.set_axis([f"log-loss{subset}", f"Brier{subset}", f"accuracy{subset}"], axis=1))
    return pd.concat(parts, axis=1).rename_axis("method")


def season_table(scores, methods):
    """Mean log-loss by held-out season and method, on the seen matches."""
    seen = scores[scores["subset"] == "seen"]
    return seen.pivot_table(index="season", columns="method", values="log_loss", sort=False)[methods]


def paired_differences(scores, methods):
    """Mean log-loss of each peer minus pykelvarn's on the same seen matches, with its standard error."""
    seen = scores[scores["subset"] == "seen"].set_index(["season", "match", "method"])["log_loss"].unstack()
    rows = {}
    for method in methods:
        if method == PACKAGE:
            continue
        d = seen[PACKAGE] - seen[method]
        rows[method] = {"pykelvarn minus peer": d.mean(), "standard error": d.std(ddof=1) / np.sqrt(len(d))}
    return pd.DataFrame.from_dict(rows, orient="index").rename_axis("peer")


def markdown(frame, digits=3):
    """A DataFrame as a Markdown table (no extra dependency); integers stay integers."""
    def cell(v):
        if isinstance(v, (float, np.floating)):
            return f"{v:.{digits}f}"
        return str(v)

    lines = ["| " + " | ".join([frame.index.name or ""] + [str(c) for c in frame.columns]) + " |",
             "| " + " | ".join(["---"] * (frame.shape[1] + 1)) + " |"]
    for label, row in zip(frame.index, frame.itertuples(index=False)):
        lines.append("| " + " | ".join([str(label)] + [cell(v) for v in row]) + " |")
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", default=str(DATA), help="results CSV with season, home, away, result")
    parser.add_argument("--samples", type=int, default=500, help="samples per chain (default 500)")
    parser.add_argument("--burn", type=int, default=1000, help="burn-in sweep blocks per chain (default 1000)")
    parser.add_argument("--thinning", type=int, default=5, help="sweep blocks per sample (default 5)")
    parser.add_argument("--chains", type=int, default=2, help="chains per fit (default 2)")
    parser.add_argument("--package-defaults", action="store_true",
                        help="use pykelvarn.fit's own run length instead of --samples/--burn/--thinning")
    parser.add_argument("--seed", type=int, default=1, help="seed of every fit (default 1)")
    parser.add_argument("--home-advantage", action="store_true",
                        help="add Davidson ML with a home-advantage parameter as a reference row")
    args = parser.parse_args(argv)

    matches = read_matches(args.data)
    seasons = list(pd.unique(matches["season"]))
    if len(seasons) < 2:
        sys.exit(f"{args.data}: at least two seasons are needed, found {len(seasons)}")
    length = ("pykelvarn.fit defaults" if args.package_defaults else
              f"{args.samples} samples after {args.burn} burn-in blocks, thinning {args.thinning}")
    print(f"{len(matches)} matches in {len(seasons)} seasons; pykelvarn: {args.chains} chains x {length}, "
          f"seed {args.seed}; load average {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    start, cpu = time.perf_counter(), time.process_time()
    scores = pd.concat([predict_window(matches, seasons, k, args) for k in range(1, len(seasons))],
                       ignore_index=True)
    methods = [m for m in (PACKAGE, DAVIDSON, DAVIDSON_HOME, BASELINE) if m in set(scores["method"])]

    seen = scores[(scores["subset"] == "seen") & (scores["method"] == PACKAGE)]
    unseen = scores[(scores["subset"] == "unseen club") & (scores["method"] == PACKAGE)]
    print(f"\nMean scores over the held-out seasons (log-loss and Brier: lower is better), on the {len(seen)} "
          f"matches between clubs seen in training, and on all {len(seen) + len(unseen)} matches:\n")
    print(markdown(summary_table(scores, methods)))
    print(f"\nThe {len(unseen)} matches with a club unseen in training get the baseline probabilities from "
          f"every predictor: log-loss {unseen['log_loss'].mean():.3f}, Brier {unseen['brier'].mean():.3f}, "
          f"accuracy {unseen['accuracy'].mean():.3f}.")
    print("\nMean log-loss by held-out season, seen matches:\n")
    print(markdown(season_table(scores, methods)))
    print(f"\nLog-loss difference on the {len(seen)} seen matches, with its standard error over matches "
          "(negative: pykelvarn predicts better):\n")
    print(markdown(paired_differences(scores, methods)))
    print(f"\ntotal {time.perf_counter() - start:.0f} s wall, {time.process_time() - cpu:.0f} s CPU")


if __name__ == "__main__":
    main()
