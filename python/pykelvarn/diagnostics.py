"""Convergence diagnostics: rank-normalised split R-hat and effective sample size across chains.

The estimators follow Vehtari, Gelman, Simpson, Carpenter and Bürkner (2021), "Rank-normalization,
folding, and localization: an improved R-hat for assessing convergence of MCMC": chains are split
in halves, values are replaced by normal scores of their pooled ranks, R-hat is the larger of the
bulk and the folded (tail) value, and the effective sample size uses Geyer's initial monotone
sequence on the autocorrelations of the split chains.
"""
from __future__ import annotations

import numpy as np

# Limits beyond which the chains are taken to disagree, or to hold too few independent draws; below
# RHAT_FIRM they agree closely enough for firm figures.
RHAT_LIMIT = 1.05
RHAT_FIRM = 1.01
ESS_LIMIT = 100


def _normal_quantile(p):
    """Inverse standard normal distribution function (Acklam's rational approximation, |error| < 1.2e-9)."""
    a = (-3.969683028665376e01, 2.209460984245205e02, -2.759285104469687e02, 1.383577518672690e02,
         -3.066479806614716e01, 2.506628277459239e00)
    b = (-5.447609879822406e01, 1.615858368580409e02, -1.556989798598866e02, 6.680131188771972e01,
         -1.328068155288572e01)
    c = (-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e00, -2.549732539343734e00,
         4.374664141464968e00, 2.938163982698783e00)
    d = (7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e00, 3.754408661907416e00)
    p = np.asarray(p, dtype=float)
    out = np.empty_like(p)
    low = p < 0.02425
    high = p > 1 - 0.02425
    mid = ~(low | high)
    q = p[mid] - 0.5
    r = q * q
    out[mid] = ((((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q
                / (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1))
    for mask, sign, tail in ((low, 1.0, p[low]), (high, -1.0, 1 - p[high])):
        q = np.sqrt(-2 * np.log(tail))
        out[mask] = sign * ((((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5])
                            / ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1))
    return out


def _average_ranks(values):
    """Ranks 1..n of a flat array, ties sharing their average rank."""
    order = np.argsort(values)   # any order of equal values gives them the same average rank
    sorted_values = values[order]
    starts = np.flatnonzero(np.r_[True, sorted_values[1:] != sorted_values[:-1]])
    ends = np.r_[starts[1:], len(values)]
    average = (starts + ends + 1) / 2.0
    ranks = np.empty(len(values))
    ranks[order] = np.repeat(average, ends - starts)
    return ranks


def _split(draws):
    draws = np.asarray(draws, dtype=float)
    half = draws.shape[1] // 2
    return np.concatenate([draws[:, :half], draws[:, draws.shape[1] - half:]], axis=0)


def _rank_normalise(draws):
    flat = draws.ravel()
    z = _normal_quantile((_average_ranks(flat) - 0.375) / (flat.size + 0.25))
    return z.reshape(draws.shape)


def _rhat_basic(draws):
    m, n = draws.shape
    within = draws.var(axis=1, ddof=1).mean()
    between = n * draws.mean(axis=1).var(ddof=1)
    if within == 0:
        return 1.0 if between == 0 else float("inf")
    return float(np.sqrt(((n - 1) / n * within + between / n) / within))


def _usable(draws):
    draws = np.asarray(draws, dtype=float)
    return draws.ndim == 2 and draws.shape[1] >= 4 and np.isfinite(draws).all()


def split_rhat(draws):
    """Rank-normalised split R-hat of one quantity.

    Parameters
    ----------
    draws : array-like, shape (chains, draws)
        The quantity's value per chain and draw; at least 4 draws per chain.

    Returns
    -------
    float
        Near 1 when the chains agree; NaN when there are too few draws or non-finite values;
        1.0 for a quantity that never changes, and infinity when each chain is stuck at a different
        value.
    """
    if not _usable(draws):
        return float("nan")
    split = _split(draws)
    if np.ptp(split) == 0:
        return 1.0
    bulk = _rhat_basic(_rank_normalise(split))
    folded = np.abs(split - np.median(split))
    tail = _rhat_basic(_rank_normalise(folded))
    return max(bulk, tail)


def _autocovariance(x):
    n = len(x)
    centred = x - x.mean()
    size = 1 << (2 * n - 1).bit_length()
    spectrum = np.fft.rfft(centred, size)
    return np.fft.irfft(spectrum * np.conjugate(spectrum), size)[:n] / n


def ess(draws):
    """Bulk effective sample size of one quantity (rank-normalised split chains).

    Parameters
    ----------
    draws : array-like, shape (chains, draws)

    Returns
    -------
    float
        The number of independent draws the chains are worth for the quantity's mean and
        intervals; NaN with too few draws or non-finite values; the draw count for a constant.
    """
    if not _usable(draws):
        return float("nan")
    split = _split(draws)
    m, n = split.shape
    if np.ptp(split) == 0:
        return float(m * n)
    split = _rank_normalise(split)
    acov = np.array([_autocovariance(chain) for chain in split])
    return _ess_from_autocovariances(acov, split.mean(axis=1), m, n)


# Quantities judged together by :func:`table`: at most BATCH at a time, and at most as many as make
# BLOCK_VALUES values (bounds its memory: the ranks and the autocovariances take a few arrays of a
# block's size each).
BATCH = 2048
BLOCK_VALUES = 1 << 20


def _rank_normalise_many(draws):
    """_rank_normalise of every quantity of an array (quantities, chains, draws)."""
    q = draws.shape[0]
    flat = draws.reshape(q, -1)
    n = flat.shape[1]
    # Any order of equal values gives them the same average rank, so the sort need not be stable
    # (the default one took a quarter of a stable one's time on 64 000 draws).
    order = np.argsort(flat, axis=1)
    sorted_values = np.take_along_axis(flat, order, axis=1)
    same = sorted_values[:, 1:] == sorted_values[:, :-1]
    del sorted_values
    # In sorted order a value without ties has rank k + 1 at place k, so its normal score is that of
    # k + 1 whatever the quantity: worked out once. Runs of equal values share their average rank.
    grid = _normal_quantile((np.arange(1, n + 1) - 0.375) / (n + 0.25))
    z_sorted = np.repeat(grid[None, :], q, axis=0)
    for row in np.flatnonzero(same.any(axis=1)):
        starts = np.flatnonzero(np.r_[True, ~same[row]])
        ends = np.r_[starts[1:], n]
        runs = grid[starts]
        long = ends - starts > 1
        runs[long] = _normal_quantile(((starts[long] + ends[long] + 1) / 2.0 - 0.375) / (n + 0.25))
        z_sorted[row] = np.repeat(runs, ends - starts)
    z = np.empty((q, n))
    np.put_along_axis(z, order, z_sorted, axis=1)
    return z.reshape(draws.shape)


def _rhat_basic_many(draws):
    m, n = draws.shape[1:]
    within = draws.var(axis=2, ddof=1).mean(axis=1)
    between = n * draws.mean(axis=2).var(axis=1, ddof=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        out = np.sqrt(((n - 1) / n * within + between / n) / within)
    out[within == 0] = np.where(between[within == 0] == 0, 1.0, np.inf)
    return out


def _ess_from_autocovariances(acov, chain_means, m, n):
    """The effective sample size of one quantity from its split chains' autocovariances (chains x lags)
    and means, by Geyer's initial monotone sequence (the second half of :func:`ess`)."""
    mean_var = acov[:, 0].mean() * n / (n - 1)
    var_plus = mean_var * (n - 1) / n + (chain_means.var(ddof=1) if m > 1 else 0.0)
    rho_all = 1.0 - (mean_var - acov.mean(axis=0)) / var_plus
    rho = np.zeros(n)
    rho[0] = 1.0
    rho_even, rho_odd = 1.0, rho_all[1]
    rho[1] = rho_odd
    t = 1
    while t < n - 3 and rho_even + rho_odd > 0:
        rho_even, rho_odd = rho_all[t + 1], rho_all[t + 2]
        if rho_even + rho_odd >= 0:
            rho[t + 1], rho[t + 2] = rho_even, rho_odd
        t += 2
    max_t = t - 2
    if rho_odd > 0:
        rho[max_t + 1] = rho_odd
    t = 1
    while t <= max_t - 2:
        if rho[t + 1] + rho[t + 2] > rho[t - 1] + rho[t]:
            rho[t + 1] = rho[t + 2] = (rho[t - 1] + rho[t]) / 2
        t += 2
    tau = -1.0 + 2.0 * rho[:max_t + 1].sum() + rho[max_t + 1:max_t + 2].sum()
    tau = max(tau, 1.0 / np.log10(m * n))
    return float(m * n / tau)


def rhat_and_ess(draws):
    """Rank-normalised split R-hat and bulk ESS of many quantities at once.

    Parameters
    ----------
    draws : array-like, shape (quantities, chains, draws)
        Finite values, at least 4 draws per chain.

    Returns
    -------
    (numpy.ndarray, numpy.ndarray)
        R-hat and ESS of every quantity, as :func:`split_rhat` and :func:`ess` give them one at a time.
    """
    draws = np.asarray(draws, dtype=float)
    q = draws.shape[0]
    half = draws.shape[2] // 2
    split = np.concatenate([draws[:, :, :half], draws[:, :, draws.shape[2] - half:]], axis=1)
    m, n = split.shape[1:]
    r_hat = np.ones(q)
    ess_values = np.full(q, float(m * n))
    moving = np.ptp(split.reshape(q, -1), axis=1) > 0
    if not moving.any():
        return r_hat, ess_values
    split = split[moving]
    bulk_z = _rank_normalise_many(split)
    bulk = _rhat_basic_many(bulk_z)
    median = np.median(split.reshape(len(split), -1), axis=1)
    folded = np.abs(split - median[:, None, None])
    tail = _rhat_basic_many(_rank_normalise_many(folded))
    r_hat[moving] = np.maximum(bulk, tail)
    centred = bulk_z - bulk_z.mean(axis=2, keepdims=True)
    size = 1 << (2 * n - 1).bit_length()
    spectrum = np.fft.rfft(centred, size, axis=2)
    acov = np.fft.irfft(spectrum * np.conjugate(spectrum), size, axis=2)[:, :, :n] / n
    chain_means = bulk_z.mean(axis=2)
    ess_values[moving] = [_ess_from_autocovariances(acov[k], chain_means[k], m, n) for k in range(len(split))]
    return r_hat, ess_values


def table(values, labels, chain_ids, give_up=None):
    """The diagnostics table of many quantities: ``mean``, ``sd``, ``r_hat`` and ``ess`` of each.

    Parameters
    ----------
    values : array-like, shape (samples, quantities), or callable
        Every quantity's value in every sample; or ``values(begin, end)`` giving the columns of the
        quantities ``begin`` to ``end - 1`` as such an array (so that the whole array is never
        built at once).
    labels : sequence of str
        The quantities' names (the table's index, named "quantity").
    chain_ids : array-like, shape (samples,)
        The chain of every sample; chains are arranged as by :func:`chains_of`.
    give_up : callable, optional
        ``give_up(labels, r_hat, ess)``, called with every block of quantities as soon as it is
        judged; when it returns True the rest is not judged and the table is None (for a caller that
        only needs to know whether every quantity passes a test).

    Returns
    -------
    pandas.DataFrame or None
    """
    import pandas as pd

    if callable(values):
        columns = values
    else:
        array = np.asarray(values, dtype=float)

        def columns(begin, end):
            return array[:, begin:end]
    chain_ids = np.asarray(chain_ids)
    labels = list(labels)
    s, q = len(chain_ids), len(labels)
    groups = [np.flatnonzero(chain_ids == c) for c in np.unique(chain_ids)]
    groups = [g for g in groups if len(g) >= 4]
    stats = {key: np.full(q, np.nan) for key in ("mean", "sd", "r_hat", "ess")}
    rows = np.stack([g[:min(len(g) for g in groups)] for g in groups]) if groups else None  # chains x draws
    batch = max(1, min(BATCH, BLOCK_VALUES // max(s, 1)))
    for begin in range(0, q, batch):
        block = np.asarray(columns(begin, min(q, begin + batch)), dtype=float)
        where = slice(begin, begin + block.shape[1])
        if s:
            stats["mean"][where] = block.mean(axis=0)
        if s > 1:
            stats["sd"][where] = block.std(axis=0, ddof=1)
        if rows is not None:
            draws = np.moveaxis(block[rows], 2, 0)       # quantities x chains x draws
            finite = np.isfinite(draws).all(axis=(1, 2))
            if finite.any():
                r, e = rhat_and_ess(draws[finite])
                stats["r_hat"][where][finite] = r
                stats["ess"][where][finite] = e
        if give_up is not None and give_up(labels[where], stats["r_hat"][where], stats["ess"][where]):
            return None
    return pd.DataFrame(stats, index=pd.Index(labels, name="quantity"))


def chains_of(values, chain_ids):
    """Arranges ``values``, one quantity's samples, as (chains, draws) by their ``chain_ids``,
    cutting every chain to the shortest.

    Chains with fewer than 4 samples are left out. Returns an array of shape (chains, draws), empty
    when no chain is long enough.
    """
    values = np.asarray(values, dtype=float)
    chain_ids = np.asarray(chain_ids)
    groups = [values[chain_ids == c] for c in np.unique(chain_ids)]
    groups = [g for g in groups if len(g) >= 4]
    if not groups:
        return np.empty((0, 0))
    length = min(len(g) for g in groups)
    return np.stack([g[:length] for g in groups])


# The parts of a run that the verdict judges apart, with the rows of the diagnostics table of each.
PARTS = (("scores", lambda label: str(label).startswith("score[")),
         ("groups", lambda label: label == "num_groups"),
         ("description length", lambda label: label == "description_length"))


def judge_parts(table):
    """Judges each part of a diagnostics table (scores, groups, description length) apart.

    Returns a list of ``(part, level, figures)``, in the order of PARTS, for the parts the table
    holds: ``level`` is "agree" (every R-hat at most RHAT_FIRM and ESS at least ESS_LIMIT), "roughly"
    (R-hat up to RHAT_LIMIT), "few draws" (some ESS below ESS_LIMIT), "disagree" (some R-hat above
    RHAT_LIMIT) or "unjudged" (some quantity has no R-hat or ESS: too few draws, or values that are
    not finite); ``figures`` names the worst R-hat
    and the smallest ESS.
    """
    out = []
    for part, belongs in PARTS:
        rows = table[[belongs(label) for label in table.index]]
        if rows.empty:
            continue
        finite = rows.dropna(subset=["r_hat", "ess"])
        if len(finite) < len(rows):
            # A quantity without figures (too few draws, or values that are not finite) is never
            # counted as agreement: the whole part stays unjudged.
            out.append((part, "unjudged", "too few samples"))
            continue
        worst, worst_rhat = finite["r_hat"].idxmax(), finite["r_hat"].max()
        least_ess = finite["ess"].min()
        if part == "scores":
            figures = (f"worst R-hat {worst_rhat:.3f} for {worst}, smallest ESS {least_ess:.0f} for "
                       f"{finite['ess'].idxmin()}")
        else:
            figures = f"R-hat {worst_rhat:.3f}, ESS {least_ess:.0f}"
        if not worst_rhat <= RHAT_LIMIT:
            level = "disagree"
        elif not least_ess >= ESS_LIMIT:
            level = "few draws"
        elif worst_rhat > RHAT_FIRM:
            level = "roughly"
        else:
            level = "agree"
        out.append((part, level, figures))
    return out


_LEVEL_WORDS = {"agree": "agree on", "roughly": "agree roughly on", "few draws": "agree but have few independent "
                "draws for", "disagree": "disagree on", "unjudged": "have too few samples to judge"}


def _joined(words):
    return words[0] if len(words) == 1 else ", ".join(words[:-1]) + " and " + words[-1]


def verdict(table):
    """Judges a diagnostics table (from ``Result.diagnostics``) in one plain sentence that names, for
    the scores, the groups and the description length, whether the chains agree.

    Returns ``(text, ok)``: ``ok`` is False when the chains disagree on some part (an R-hat above
    RHAT_LIMIT), hold too few independent draws (an ESS below ESS_LIMIT) or are too short to judge.
    """
    parts = judge_parts(table)
    if not parts or all(level == "unjudged" for _, level, _ in parts):
        return "too few samples to judge whether the chains agree (at least 4 per chain are needed)", False
    order = ("agree", "roughly", "few draws", "disagree", "unjudged")
    clauses = []
    for level in order:
        named = [f"the {part} ({figures})" if level != "unjudged" else f"the {part}"
                 for part, lv, figures in parts if lv == level]
        if named:
            clauses.append(f"{_LEVEL_WORDS[level]} {_joined(named)}")
    text = "the chains " + "; they ".join(clauses)
    levels = {level for _, level, _ in parts}
    bad = [part for part, level, _ in parts if level in ("disagree", "unjudged")]
    rough = [part for part, level, _ in parts if level == "few draws"]
    good = [part for part, level, _ in parts if level in ("agree", "roughly")]
    advice = []
    if bad:
        trust = f"{_joined([f'the {part}' for part in good])} can be used, " if good else ""
        advice.append(f"{trust}do not trust {_joined([f'the {part}' for part in bad])} yet; run longer (more burn-in and samples) or with "
                      "more chains")
    if rough:
        advice.append(f"the intervals of {_joined([f'the {part}' for part in rough])} are rough; run longer for firmer figures")
    if not bad and not rough and "roughly" in levels:
        advice.append(f"for firm figures run longer, until every R-hat is below {RHAT_FIRM}")
    if advice:
        text += ": " + "; ".join(advice)
    return text, not (bad or rough)
