"""Held-out prediction on the bundled Premier League results: this package against its peers.

For every k, the models are trained on seasons 1..k and predict every match of season k+1 (the
seasons are taken in the order they first appear in the file). Every predictor gives each match a
probability of a home win, a draw and an away win:

- pykelvarn: ``pykelvarn.fit`` on the training seasons, then ``Result.predict`` (posterior mean
  probabilities). Its outcome law is Davidson's: strengths exp(score), a ties parameter, and a home
  advantage added to the home side's score (the default on data with home sides);
- pykelvarn, no home advantage: the same with ``home_advantage=False``;
- Davidson ML (+ home advantage): the same law fitted by maximum likelihood with scipy (one
  log-strength per club, one draw parameter, and with or without a home parameter);
- Davidson Bayes (+ home advantage): the same law with NumPyro's NUTS (club log-strengths normal
  around 0 with a half-normal spread, normal priors on the log draw parameter and on the home
  parameter), posterior mean probabilities; left out when NumPyro is not installed or with
  ``--skip-bayes``;
- frequency baseline: the frequencies of home wins, draws and away wins in the training seasons,
  the same for every match.

Clubs promoted into season k+1 that played in none of the training seasons have no strength in
either model. Their matches are not dropped: every predictor gives them the baseline
probabilities, and the tables report the matches between clubs seen in training ("seen") apart
from those with an unseen club ("unseen club") and both together ("all").

Scores per match: log-loss (minus the natural log of the probability of what happened), Brier
score (the squared distance between the three probabilities and the outcome, 0 to 2) and accuracy
(the most probable outcome happened; a tie between probabilities goes to home win, then draw).
The last table gives, per peer, the mean difference of pykelvarn's score minus the peer's on the
same seen matches (paired), with its standard error over matches and a 95% interval (mean ± 1.96
standard errors); negative log-loss and Brier differences mean pykelvarn predicts better.

Needs scipy: ``.venv/bin/pip install scipy`` (``make bench-predict`` installs it and runs this);
NumPyro for the Bayesian rows. The MCMC length is an option; the default (2 chains x 500 samples
after 1000 burn-in blocks, thinning 5) takes some seconds of CPU per training window. Usage:

    KELVARN_BUILD_DIR=build/dev /work/venv-bench/bin/python bench/predict.py [--samples 500]
        [--burn 1000] [--thinning 5] [--chains 2] [--package-defaults] [--seed 1] [--skip-bayes]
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

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import import_front_end, import_kelvarn  # noqa: E402

import_kelvarn()
pykelvarn = import_front_end()

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "premier_league_2008_2013.csv"
OUTCOMES = (1, 0, -1)  # home win, draw, away win: the order of every probability triple here
PACKAGE = "pykelvarn"
PACKAGE_NO_HOME = "pykelvarn, no home advantage"
DAVIDSON = "Davidson ML"
DAVIDSON_HOME = "Davidson ML + home advantage"
BAYES = "Davidson Bayes"
BAYES_HOME = "Davidson Bayes + home advantage"
BASELINE = "frequency baseline"
METHODS = (PACKAGE, PACKAGE_NO_HOME, DAVIDSON_HOME, DAVIDSON, BAYES_HOME, BAYES, BASELINE)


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


def bayes_davidson_probabilities(train, test, clubs, home_advantage, chains, samples, warmup, seed):
    """Posterior mean (matches x 3) probabilities of the Davidson model by NUTS (NumPyro), and the
    CPU seconds it took."""
    import jax
    import jax.numpy as jnp
    import numpyro
    import numpyro.distributions as dist
    from numpyro.infer import MCMC, NUTS

    index = {club: i for i, club in enumerate(clubs)}
    h = jnp.asarray(train["home"].map(index).to_numpy())
    a = jnp.asarray(train["away"].map(index).to_numpy())
    outcome = jnp.asarray(np.select([train["result"] == 1, train["result"] == 0], [0, 1], 2))
    n = len(clubs)

    def model():
        sigma = numpyro.sample("sigma", dist.HalfNormal(2.0))
        log_nu = numpyro.sample("log_nu", dist.Normal(-1.0, 1.0))
        eta = numpyro.sample("eta", dist.Normal(0.0, 1.0)) if home_advantage else 0.0
        z = numpyro.sample("z", dist.Normal(0.0, 1.0).expand([n]))
        s = sigma * z
        x, y = s[h] + eta, s[a]
        logits = jnp.stack([x, log_nu + 0.5 * (x + y), y], axis=1)
        numpyro.sample("outcome", dist.Categorical(logits=logits), obs=outcome)

    cpu = time.process_time()
    mcmc = MCMC(NUTS(model), num_warmup=warmup, num_samples=samples, num_chains=chains,
                chain_method="sequential", progress_bar=False)
    mcmc.run(jax.random.PRNGKey(seed))
    draws = mcmc.get_samples()
    s = np.asarray(draws["sigma"])[:, None] * np.asarray(draws["z"])
    eta = np.asarray(draws["eta"]) if home_advantage else 0.0
    th = test["home"].map(index).to_numpy()
    ta = test["away"].map(index).to_numpy()
    x = s[:, th] + np.asarray(eta).reshape(-1, 1)
    y = s[:, ta]
    logits = np.stack([x, np.asarray(draws["log_nu"])[:, None] + 0.5 * (x + y), y], axis=2)
    p = np.exp(logits - logsumexp(logits, axis=2, keepdims=True)).mean(axis=0)
    return p, time.process_time() - cpu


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
    probabilities, notes = {}, []
    for name, home in ((PACKAGE, True), (PACKAGE_NO_HOME, False)):
        wall, cpu = time.perf_counter(), time.process_time()
        with warnings.catch_warnings():
            # Whether the chains agree is printed in the window line below, not warned per fit.
            warnings.simplefilter("ignore", pykelvarn.FitWarning)
            result = pykelvarn.fit(train[["home", "away", "result"]], num_chains=args.chains, seed=args.seed,
                                   progress=False, home_advantage=home, **run_length)
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        diagnostics = result.diagnostics(warn=False)
        score_rows = diagnostics.index.str.startswith("score[")
        predicted = result.predict(test.loc[seen, ["home", "away"]])
        probabilities[name] = predicted[["p_win", "p_draw", "p_loss"]].to_numpy()
        parameters = result.parameters()
        home_text = (f", home advantage {parameters.loc['home_advantage', 'mean']:.2f}"
                     f" (R-hat {diagnostics.loc['home_advantage', 'r_hat']:.2f})" if home else "")
        notes.append(f"{name}: {result.num_samples} samples in {wall:.1f} s ({cpu:.1f} s CPU), "
                     f"R-hat: scores <= {diagnostics.loc[score_rows, 'r_hat'].max():.2f}, "
                     f"number of groups {diagnostics.loc['num_groups', 'r_hat']:.2f}; "
                     f"ties parameter {parameters.loc['ties_parameter', 'mean']:.2f}{home_text}")

    for name, home in ((DAVIDSON_HOME, True), (DAVIDSON, False)):
        model = fit_davidson(train, clubs, home_advantage=home)
        probabilities[name] = davidson_probabilities(model, test[seen])
        notes.append(f"{name}: nu {model['nu']:.2f}" + (f", home {model['home']:.2f}" if home else ""))
    if args.bayes:
        for name, home in ((BAYES_HOME, True), (BAYES, False)):
            p, cpu = bayes_davidson_probabilities(train, test[seen], clubs, home, args.chains,
                                                  args.bayes_samples, args.bayes_samples, args.seed)
            probabilities[name] = p
            notes.append(f"{name}: NUTS {args.chains} x {args.bayes_samples} in {cpu:.1f} s CPU")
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
          f"{int(seen.sum())} seen, {int((~seen).sum())} with an unseen club ({', '.join(unseen_clubs)})\n  "
          + "\n  ".join(notes), flush=True)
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
    """pykelvarn's log-loss, Brier score and accuracy minus each peer's on the same seen matches: the
    mean difference, its standard error over matches and a 95% interval (mean ± 1.96 errors)."""
    seen = scores[scores["subset"] == "seen"]
    rows = {}
    for method in methods:
        if method == PACKAGE:
            continue
        row = {}
        for column, label in (("log_loss", "log-loss"), ("brier", "Brier"), ("accuracy", "accuracy")):
            table = seen.set_index(["season", "match", "method"])[column].unstack()
            d = table[PACKAGE] - table[method]
            se = d.std(ddof=1) / np.sqrt(len(d))
            row[f"{label} difference"] = d.mean()
            row[f"{label} 95% interval"] = f"{d.mean() - 1.96 * se:+.3f} to {d.mean() + 1.96 * se:+.3f}"
        rows[method] = row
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
    parser.add_argument("--skip-bayes", dest="bayes", action="store_false",
                        help="leave out the Bayesian Davidson rows (NumPyro)")
    parser.add_argument("--bayes-samples", type=int, default=500,
                        help="NUTS warm-up and samples per chain of the Bayesian rows (default 500)")
    args = parser.parse_args(argv)
    if args.bayes:
        try:
            import numpyro  # noqa: F401
        except ImportError:
            print("NumPyro is not installed: the Bayesian Davidson rows are left out")
            args.bayes = False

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
    methods = [m for m in METHODS if m in set(scores["method"])]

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
    print(f"\npykelvarn minus each peer on the same {len(seen)} seen matches (negative log-loss and Brier "
          "differences: pykelvarn predicts better):\n")
    print(markdown(paired_differences(scores, methods)))
    print(f"\ntotal {time.perf_counter() - start:.0f} s wall, {time.process_time() - cpu:.0f} s CPU")


if __name__ == "__main__":
    main()
