"""The public fit: named results in, a :class:`~pykelvarn.result.Result` out."""
from __future__ import annotations

import math
import os
import secrets
import time
import warnings
from collections.abc import Iterable

import numpy as np
import pandas as pd

from . import _tuned
from . import engine as _engine
from . import rounds as _rounds
from . import samples as _samples
from .data import as_comparisons, components_note, shown
from .progress import Progress
from .diagnostics import verdict
from .result import FitWarning, Result
from .validate import (INT32_MAX, check_bool, check_choice, check_float, check_int, check_optional_float)

# Default run length: about this many node proposals per chain (a sweep makes one per player), so
# that small data sets get long, well-thinned chains and large ones a feasible run.
WORK_PER_CHAIN = 5_000_000
DEFAULT_SWEEPS_PER_SAMPLE = 10
# A fit that runs until its chains converge adapts its steps for about this many node proposals per
# chain (a quarter of them the default fixed-length run's burn-in), then stops when the chains have
# converged or after at most about BUDGET_WORK node proposals per chain (max_sweeps).
ADAPT_WORK = 300_000
BUDGET_WORK = 100_000_000
# Where the budget draws fewer samples than a chain keeps (memory bounds what a chain keeps above
# some 8 300 players with 2 chains), the samples are drawn this many sweeps apart or more instead of
# DEFAULT_SWEEPS_PER_SAMPLE, as many as fill the kept ones within the budget: on tiered leagues of
# 10 000 players the typical score is then nearly independent from one sample to the next (ESS 946
# of 1 000 samples five sweeps apart), so ten sweeps apart halved its ESS in the same work, and the
# largest R-hat of thousands of scores is above 1 by chance alone the more, the fewer the samples.
MIN_SWEEPS_PER_SAMPLE = 5
# From this many players, where memory does not bound the samples a chain keeps, they are drawn
# CLOSE_SWEEPS_PER_SAMPLE sweeps apart whatever the budget: a fit ends long before its budget does
# once the chains converge, and a chain that draws more than it keeps drops every other sample as
# it goes on (so a long fit keeps its samples two, then four sweeps apart). With the group shift
# moves from the same size (pykelvarn._tuned.SHIFTED_FROM), the typical score keeps much of its
# information from one sweep to the next there: on tiered leagues of 1 000 players (fit seed 1,
# 2 chains, both runs at the same time), samples five sweeps apart (4 000 kept a chain at most)
# gave the scores a median ESS per CPU second of 30.2 and 31.7, every sweep's (16 000 kept at
# most) 87.1 and 134.4, for the same CPU per sweep (peak memory 1.0-1.1 GB instead of 450 MB).
# On a league of 100 players and on 5 items closer samples only added the cost of more, smaller
# rounds.
CLOSE_SAMPLES_FROM = _tuned.SHIFTED_FROM
CLOSE_SWEEPS_PER_SAMPLE = 1
UNTIL = ("converged", "fixed")
DEPTH_RANGE = (1e-3, 1e3)
SCORE_LIMIT = 1e3
# Largest |initial score| / individual depth and group depth / individual depth the engines accept.
MAX_SCALED_SCORE = 1e3
MAX_DEPTH_RATIO = 1e4


def available_cores():
    """The number of CPU cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def default_settings(num_players, num_chains=None, samples_per_chain=None, sweeps_per_sample=None,
                     burn_sweeps=None, thinning=None):
    """Fills in the run-length settings left as None, scaled to ``num_players``.

    - ``num_chains``: the available cores, at least 2 (so that chains can be compared);
    - ``sweeps_per_sample``: 10;
    - ``samples_per_chain``: about 2000 samples over all chains, between 100 and 1000 per chain, and
      at most three quarters of the run's sweep blocks;
    - the default run has about ``WORK_PER_CHAIN / (players × sweeps_per_sample)`` sweep blocks per
      chain (between 200 and 20000); ``burn_sweeps`` takes a quarter of them (at least 50) and
      ``thinning`` spreads the default number of samples over the rest (so asking for more or fewer
      samples makes the run longer or shorter in proportion).

    Returns a dict with the five settings.
    """
    chains = num_chains if num_chains is not None else max(2, available_cores())
    sweeps = sweeps_per_sample if sweeps_per_sample is not None else DEFAULT_SWEEPS_PER_SAMPLE
    blocks = int(min(20000, max(200, WORK_PER_CHAIN / (max(num_players, 1) * sweeps))))
    default_samples = min(1000, max(100, math.ceil(2000 / chains)), blocks * 3 // 4)
    samples = samples_per_chain if samples_per_chain is not None else default_samples
    burn = burn_sweeps if burn_sweeps is not None else max(50, blocks // 4)
    thin = thinning if thinning is not None else max(1, (blocks - max(50, blocks // 4)) // default_samples)
    return {"num_chains": chains, "samples_per_chain": samples, "sweeps_per_sample": sweeps,
            "burn_sweeps": burn, "thinning": thin}


def default_until(num_players, sweeps_per_sample=None, burn_sweeps=None, max_sweeps=None, num_chains=2):
    """The run-length settings of a fit that runs until its chains converge, scaled to ``num_players``.

    - ``max_sweeps``: the work budget per chain, BUDGET_WORK / players sweeps, between 2 000 and
      1 000 000;
    - ``sweeps_per_sample``: the sweeps between samples drawn: CLOSE_SWEEPS_PER_SAMPLE from
      CLOSE_SAMPLES_FROM players while a chain keeps the most samples it can
      (:data:`pykelvarn.rounds.MAX_KEPT_PER_CHAIN`); otherwise DEFAULT_SWEEPS_PER_SAMPLE where the
      budget draws more samples than a chain keeps (:func:`pykelvarn.rounds.kept_limit`), and where
      it draws fewer (many players: few sweeps in the budget, few samples kept) the spacing that
      fills the kept samples within the budget, at least MIN_SWEEPS_PER_SAMPLE;
    - ``burn_sweeps``: the sweep blocks of adaptation (burn-in), about ADAPT_WORK / (players ×
      sweeps_per_sample) and at least 50 (of the default spacing: as many sweeps whatever spacing
      the budget sets).

    Returns a dict with ``sweeps_per_sample``, ``burn_sweeps`` and ``max_sweeps``.
    """
    n = max(num_players, 1)
    budget = max_sweeps if max_sweeps is not None else int(min(1_000_000, max(2_000, BUDGET_WORK / n)))
    if sweeps_per_sample is None:
        kept = _rounds.kept_limit(n, num_chains)
        if n >= CLOSE_SAMPLES_FROM and kept == _rounds.MAX_KEPT_PER_CHAIN:
            sweeps = CLOSE_SWEEPS_PER_SAMPLE
        else:
            sweeps = min(DEFAULT_SWEEPS_PER_SAMPLE, max(MIN_SWEEPS_PER_SAMPLE, math.ceil(budget / kept)))
        blocks = max(50, int(ADAPT_WORK / (n * DEFAULT_SWEEPS_PER_SAMPLE)))
        burn = math.ceil(blocks * DEFAULT_SWEEPS_PER_SAMPLE / sweeps)
    else:
        sweeps = sweeps_per_sample
        burn = max(50, int(ADAPT_WORK / (n * sweeps)))
    if burn_sweeps is not None:
        burn = burn_sweeps
    return {"sweeps_per_sample": sweeps, "burn_sweeps": burn, "max_sweeps": budget}


def _per_player(name, value, comparisons, convert):
    """A per-player argument given as a dict or Series by name, or a sequence in name order."""
    names = comparisons.names
    if isinstance(value, pd.Series):
        value = value.to_dict()
    if isinstance(value, dict):
        unknown = [k for k in value if k not in comparisons.index]
        if unknown:
            raise ValueError(f"{name}: {unknown[0]!r} is not a player of the data")
        missing = [k for k in names if k not in value]
        if missing:
            raise ValueError(f"{name}: no value for {missing[0]!r} (give one for every player)")
        values = [value[k] for k in names]
    else:
        if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
            raise ValueError(f"{name} must be a list in player order, a dict or a Series by player name, "
                             f"not {type(value).__name__} {value!r}")
        values = list(value)
        if len(values) != len(names):
            raise ValueError(f"{name} has {len(values)} entries for {len(names)} players")
    out = []
    for player, v in zip(names, values):
        try:
            out.append(convert(v))
        except (TypeError, ValueError) as error:
            raise ValueError(f"{name}: the value for {player!r} is {shown(v)}: {error}") from None
    return out


def _finite_score(v):
    if isinstance(v, bool) or not isinstance(v, (int, float, np.integer, np.floating)):
        raise TypeError("not a number")
    v = float(v)
    if not math.isfinite(v) or abs(v) > SCORE_LIMIT:
        raise ValueError(f"scores must be finite and within ±{SCORE_LIMIT:g}")
    return v


def _initial_partition(value, comparisons, num_groups):
    n = comparisons.num_players
    if value is None:
        if num_groups is None:
            return [0] * n
        # Start from num_groups tiers of the players ordered by their share of points.
        games = comparisons.games
        weight = games["weight"].to_numpy(float)
        draw = games["draw"].to_numpy(bool)
        points = pd.concat([
            pd.Series(np.where(draw, 0.5, 1.0) * weight, index=games["winner"].to_numpy()),
            pd.Series(np.where(draw, 0.5, 0.0) * weight, index=games["loser"].to_numpy()),
        ]).groupby(level=0).sum()
        share = (points / comparisons.games_played()).reindex(comparisons.names)
        order = np.argsort(-share.to_numpy(), kind="stable")
        labels = np.empty(n, dtype=int)
        labels[order] = np.arange(n) * num_groups // n
        return labels.tolist()
    raw = _per_player("initial_partition", value, comparisons, _hashable_label)
    # Any labels: renumber them 0, 1, ... in order of first appearance, so no group is empty.
    number = {}
    return [number.setdefault(label, len(number)) for label in raw]


def _hashable_label(v):
    if v is None or (isinstance(v, float) and math.isnan(v)):
        raise ValueError("a group label is missing")
    hash(v)
    return v.item() if isinstance(v, np.generic) else v


def _check_depth(name, value):
    return check_optional_float(name, value, low=DEPTH_RANGE[0], high=DEPTH_RANGE[1])


def _check_scaled_start(scores, individual_depth, initial_individual_depth, group_depth, initial_group_depth):
    # The engines divide the scores by the individual depth, and the group depth by it; beyond
    # these bounds the score terms lose their precision and the engines refuse the start.
    depth_name, depth = (("individual_depth", individual_depth) if individual_depth is not None
                         else ("initial_individual_depth", initial_individual_depth))
    if depth is None:
        return
    largest = max((abs(s) for s in scores), default=0.0)
    if largest / depth > MAX_SCALED_SCORE:
        raise ValueError(f"initial_scores reach ±{largest:g}, which is {largest / depth:g} times {depth_name} "
                         f"({depth:g}); |score| / {depth_name} must not exceed {MAX_SCALED_SCORE:g}: "
                         f"raise {depth_name} or give smaller scores")
    group_name, group = (("group_depth", group_depth) if group_depth is not None
                         else ("initial_group_depth", initial_group_depth))
    if group is not None and group / depth > MAX_DEPTH_RATIO:
        raise ValueError(f"{group_name} / {depth_name} is {group / depth:g}; it must not exceed {MAX_DEPTH_RATIO:g}")


def make_plan(data, *, engine="tuned", num_chains=None, until=None, r_hat=_rounds.DEFAULT_R_HAT,
              ess=_rounds.DEFAULT_ESS, groups_r_hat=_rounds.DEFAULT_GROUPS_R_HAT, max_sweeps=None,
              max_seconds=None, samples_per_chain=None, sweeps_per_sample=None,
              burn_sweeps=None, thinning=None, param_warmup_sweeps=0, seed=None, timeout=None,
              initial_partition=None, partition_fixed=False, initial_scores=None, scores_fixed=False,
              assortative=True, variation_in=None, variation_out=None, degree_correction=None,
              individual_depth=None, initial_individual_depth=None, group_depth=None,
              initial_group_depth=None, ties_parameter=None, num_groups=None, num_groups_fixed=False,
              beta=1.0, num_tempering_chains=1, merge_split_enabled=True, weighted_SBM=False,
              home_advantage=None):
    """Checks every argument of :func:`fit` and returns ``(plan, comparisons)``.

    Takes ``data`` and every keyword argument of :func:`fit` (num_chains, until, r_hat, ess,
    groups_r_hat, max_sweeps, max_seconds, samples_per_chain,
    sweeps_per_sample, burn_sweeps, thinning, param_warmup_sweeps, seed, timeout, initial_partition,
    partition_fixed, initial_scores, scores_fixed, assortative, variation_in, variation_out,
    degree_correction, individual_depth, initial_individual_depth, group_depth, initial_group_depth,
    ties_parameter, num_groups, num_groups_fixed, beta, num_tempering_chains, merge_split_enabled,
    weighted_SBM, home_advantage; all as documented there) except ``progress`` and ``cluster``, and raises the same
    errors; nothing runs. ``plan`` is the :class:`~pykelvarn.engine.FitPlan` that
    :func:`~pykelvarn.engine.run_chain` takes; ``comparisons`` the checked data.
    """
    comparisons = as_comparisons(data)
    n = comparisons.num_players
    check_choice("engine", engine, _engine.ENGINES)
    num_chains = None if num_chains is None else check_int("num_chains", num_chains, low=1, high=4096)
    num_tempering_chains = check_int("num_tempering_chains", num_tempering_chains, low=1, high=1024)
    until = _resolve_until(until, engine, samples_per_chain, thinning)
    settings = default_settings(
        n,
        num_chains=num_chains,
        samples_per_chain=None if samples_per_chain is None else
        check_int("samples_per_chain", samples_per_chain, low=1, high=INT32_MAX),
        sweeps_per_sample=None if sweeps_per_sample is None else
        check_int("sweeps_per_sample", sweeps_per_sample, low=1, high=INT32_MAX),
        burn_sweeps=None if burn_sweeps is None else check_int("burn_sweeps", burn_sweeps, low=0, high=INT32_MAX),
        thinning=None if thinning is None else check_int("thinning", thinning, low=1, high=INT32_MAX),
    )
    param_warmup_sweeps = check_int("param_warmup_sweeps", param_warmup_sweeps, low=0, high=INT32_MAX)
    chains = settings["num_chains"]
    rounds = None
    if until == "converged":
        r_hat = check_float("r_hat", r_hat, low=1, low_open=True, high=10)
        ess = check_float("ess", ess, low=4, high=1e9)
        groups_r_hat = check_float("groups_r_hat", groups_r_hat, low=1, low_open=True, high=10)
        if max_sweeps is not None:
            max_sweeps = check_int("max_sweeps", max_sweeps, low=1, high=2**62)
        max_seconds = check_optional_float("max_seconds", max_seconds, low=0, low_open=True, allow_inf=True)
        if max_seconds == math.inf:
            max_seconds = None
        scaled = default_until(n, None if sweeps_per_sample is None else settings["sweeps_per_sample"],
                               None if burn_sweeps is None else settings["burn_sweeps"], max_sweeps, chains)
        settings.update(samples_per_chain=0, thinning=1, burn_sweeps=scaled["burn_sweeps"],
                        sweeps_per_sample=scaled["sweeps_per_sample"])
        rounds = {"r_hat": r_hat, "ess": ess, "groups_r_hat": groups_r_hat, "max_sweeps": scaled["max_sweeps"],
                  "max_seconds": max_seconds}
    else:
        for name, value, default in (("r_hat", r_hat, _rounds.DEFAULT_R_HAT), ("ess", ess, _rounds.DEFAULT_ESS),
                                     ("groups_r_hat", groups_r_hat, _rounds.DEFAULT_GROUPS_R_HAT),
                                     ("max_sweeps", max_sweeps, None), ("max_seconds", max_seconds, None)):
            if value != default:
                raise ValueError(f"{name} applies to a fit that runs until its chains converge, not to "
                                 "a fixed-length run (until='fixed')")
    # The engine counts samples and iterations of all chains together in 32-bit integers.
    for key, value in (("samples_per_chain", settings["samples_per_chain"]),
                       ("burn_sweeps", settings["burn_sweeps"]), ("param_warmup_sweeps", param_warmup_sweeps)):
        if value * chains > INT32_MAX:
            raise ValueError(f"{key} × num_chains must be at most {INT32_MAX}, not {value * chains}")
    if chains * num_tempering_chains > _engine.MAX_CHAIN_STREAMS:
        raise ValueError(f"num_chains × num_tempering_chains must be at most {_engine.MAX_CHAIN_STREAMS}")
    if seed is None:
        seed = secrets.randbelow(_engine.MAX_SEED + 1)
    seed = check_int("seed", seed, low=0, high=_engine.MAX_SEED)
    timeout = check_optional_float("timeout", timeout, low=0, low_open=True, allow_inf=True)
    if timeout == math.inf:
        timeout = None

    partition_fixed = check_bool("partition_fixed", partition_fixed)
    scores_fixed = check_bool("scores_fixed", scores_fixed)
    assortative = check_bool("assortative", assortative)
    num_groups_fixed = check_bool("num_groups_fixed", num_groups_fixed)
    merge_split_enabled = check_bool("merge_split_enabled", merge_split_enabled)
    weighted_SBM = check_bool("weighted_SBM", weighted_SBM)
    # A variation (or degree correction) of 1 means a concentration of 0, where the terms are not
    # reliably defined; beyond [0, 1] there is no concentration at all.
    variation_in = check_optional_float("variation_in", variation_in, low=0, high=1, high_open=True)
    variation_out = check_optional_float("variation_out", variation_out, low=0, high=1, high_open=True)
    degree_correction = check_optional_float("degree_correction", degree_correction, low=0, high=1,
                                             high_open=True)
    individual_depth = _check_depth("individual_depth", individual_depth)
    initial_individual_depth = _check_depth("initial_individual_depth", initial_individual_depth)
    group_depth = _check_depth("group_depth", group_depth)
    initial_group_depth = _check_depth("initial_group_depth", initial_group_depth)
    ties_parameter = check_optional_float("ties_parameter", ties_parameter, low=0, low_open=True, high=1e6)
    beta = check_float("beta", beta, low=0, low_open=True, high=1e6)
    if num_groups is not None:
        num_groups = check_int("num_groups", num_groups, low=1, high=n)
    partition = _initial_partition(initial_partition, comparisons, num_groups)
    if num_groups is not None and max(partition) + 1 != num_groups:
        raise ValueError(f"num_groups is {num_groups} but initial_partition has {max(partition) + 1} groups")
    scores = ([0.0] * n if initial_scores is None
              else _per_player("initial_scores", initial_scores, comparisons, _finite_score))
    _check_scaled_start(scores, individual_depth, initial_individual_depth, group_depth, initial_group_depth)

    engine_settings = {
        "partition_fixed": partition_fixed, "scores_fixed": scores_fixed, "assortative": assortative,
        "variation_in": variation_in, "variation_out": variation_out, "degree_correction": degree_correction,
        "individual_depth": individual_depth, "initial_individual_depth": initial_individual_depth,
        "group_depth": group_depth, "initial_group_depth": initial_group_depth,
        "ties_parameter": ties_parameter, "num_groups": num_groups, "num_groups_fixed": num_groups_fixed,
        "samples_per_chain": settings["samples_per_chain"], "sweeps_per_sample": settings["sweeps_per_sample"],
        "burn_sweeps": settings["burn_sweeps"], "param_warmup_sweeps": param_warmup_sweeps,
        "thinning": settings["thinning"], "beta": beta, "num_tempering_chains": num_tempering_chains,
        "merge_split_enabled": merge_split_enabled, "timeout": timeout, "weighted_SBM": weighted_SBM,
    }
    assert list(engine_settings) == list(_engine.ENGINE_ARGUMENTS)
    if _use_home_advantage(home_advantage, engine, comparisons):
        split = comparisons.split_by_venue()
        wins, ties = split.pop("wins"), split.pop("ties")
        venue = split
    else:
        wins, ties, venue = comparisons.wins(), comparisons.ties(), None
    return _engine.FitPlan(
        engine=engine, num_chains=chains, seed=seed,
        wins=wins, ties=ties, group_adj=comparisons.group_adj(),
        initial_partition=partition, initial_scores=scores, settings=engine_settings, venue=venue, until=rounds,
        # Chains that start apart show in R-hat when one has not left its start; a start the
        # caller chose is kept.
        dispersed_start=(initial_partition is None and num_groups is None and initial_scores is None),
    ), comparisons


def _use_home_advantage(value, engine, comparisons):
    """Whether the fit has a home advantage: None means whenever the tuned engine fits games with home
    sides; True asks for it (refused where it cannot be), False turns it off."""
    if value is None:
        return engine == "tuned" and comparisons.has_home_sides
    value = check_bool("home_advantage", value)
    if value and engine != "tuned":
        raise ValueError('home_advantage=True needs engine="tuned" (the specified engine has no home advantage)')
    if value and not comparisons.has_home_sides:
        raise ValueError("home_advantage=True needs games with a home side (the home/away layouts), and the "
                         "data have none")
    return value


def _resolve_until(until, engine, samples_per_chain, thinning):
    """"converged" or "fixed" from the arguments of :func:`fit` (see there)."""
    if until is not None:
        check_choice("until", until, UNTIL)
    fixed_by = ("samples_per_chain" if samples_per_chain is not None else
                "thinning" if thinning is not None else None)
    if until is None:
        return "fixed" if engine == "specified" or fixed_by else "converged"
    if until == "converged" and engine == "specified":
        raise ValueError("until: the specified engine runs a fixed length (until='fixed'); "
                         "engine='tuned' runs until the chains converge")
    if until == "converged" and fixed_by:
        raise ValueError(f"{fixed_by} fixes the run length: give until='fixed' with it, or leave it out "
                         "to run until the chains converge")
    return until


def fit(data, *, engine="tuned", num_chains=None, until=None, r_hat=_rounds.DEFAULT_R_HAT, ess=_rounds.DEFAULT_ESS,
        groups_r_hat=_rounds.DEFAULT_GROUPS_R_HAT, max_sweeps=None, max_seconds=None, samples_per_chain=None,
        sweeps_per_sample=None, burn_sweeps=None, thinning=None, param_warmup_sweeps=0, seed=None, timeout=None,
        progress=True,
        cluster=None, initial_partition=None, partition_fixed=False, initial_scores=None, scores_fixed=False,
        assortative=True, variation_in=None, variation_out=None, degree_correction=None,
        individual_depth=None, initial_individual_depth=None, group_depth=None, initial_group_depth=None,
        ties_parameter=None, num_groups=None, num_groups_fixed=False, beta=1.0, num_tempering_chains=1,
        merge_split_enabled=True, weighted_SBM=False, home_advantage=None):
    """Fits the ranked block model to match results and returns a :class:`~pykelvarn.result.Result`.

    Every argument is checked before the engine starts: a value the engine cannot take raises
    ValueError (or TypeError) naming the argument. Ctrl+C stops the fit with KeyboardInterrupt.

    Parameters
    ----------
    data : Comparisons, pandas.DataFrame or path to a CSV file
        The results; a table is read with :func:`~pykelvarn.data.read_comparisons` and its defaults
        (call that first for other layouts or column names).
    engine : {"tuned", "specified"}
        "tuned" (the default) runs the front end's tuned engine: the same model and moves with
        steps adapted during burn-in, the group-level moves offered more often and several starts
        per chain on small data sets, so that chains mix in far fewer sweeps; "specified" runs
        ``kelvarn.fit_backend`` exactly as specified, for a fixed length.
    num_chains : int or None
        Independent chains, run in parallel. None: the available cores, at least 2.
    until : {"converged", "fixed"} or None
        "converged" runs the chains in rounds until they agree (see :mod:`pykelvarn.rounds`): after
        ``burn_sweeps`` blocks of adaptation, each round draws a sample per sweep block from every
        chain, and the fit stops when every centred score and the description length reach split
        R-hat below ``r_hat`` and bulk ESS of at least ``ess``, and the number of groups R-hat below
        ``groups_r_hat`` (over the samples after a leading share of each chain, up to half, is
        discarded), or when ``max_sweeps`` or ``max_seconds`` runs out (a FitWarning then says what
        was not reached). "fixed" runs ``burn_sweeps`` blocks and then ``samples_per_chain``
        samples ``thinning`` blocks apart. None (the default): "converged" with the tuned engine,
        unless ``samples_per_chain`` or ``thinning`` is given; "fixed" with the specified engine.
    r_hat, ess, groups_r_hat : float
        The thresholds of convergence (defaults 1.01, 400 and 1.05); "converged" only.
    max_sweeps : int or None
        The work budget of "converged": sweeps per chain, burn-in included (which always runs in
        full). None: 100 million node
        proposals per chain (between 2 000 and 1 000 000 sweeps). The samples depend only on the
        seed and the settings, budget included.
    max_seconds : float or None
        A wall-time budget of "converged" for the whole fit (None: none), kept by sizing the rounds
        after the first (the burn-in and the first round always run; ``timeout`` is a hard limit). A
        fit that it ends is not reproducible (where it stops depends on the machine's speed).
    samples_per_chain : int or None
        Samples kept per chain of a fixed-length run. None: about 2000 over all chains (100 to 1000
        per chain). Giving it asks for a fixed length.
    sweeps_per_sample : int or None
        Sweeps (one proposal per player each) in every sweep block. None: 10; for "converged" on
        more than about 2 500 players, where the budget draws fewer samples than a chain keeps, the
        spacing that fills the kept samples within the budget, at least 5 (see
        :func:`default_until`).
    burn_sweeps : int or None
        Burn-in sweep blocks per chain, discarded; the steps adapt during them. None: a quarter of
        the default fixed run length, or for "converged" about 300 000 node proposals (at least 500
        sweeps).
    thinning : int or None
        Sweep blocks per kept sample of a fixed-length run. None: spreads the samples over the
        default run length (about 5 million node proposals per chain, at least 200 and at most
        20000 blocks). Giving it asks for a fixed length. ("converged" keeps every block's sample,
        and halves the kept ones whenever a chain holds more than it may keep.)
    param_warmup_sweeps : int
        Sweep blocks at the start that move only the hyper-parameters.
    seed : int or None
        0 to 65535; the same seed and settings give the same samples, different seeds never share a
        chain. None draws one (kept in ``result.settings["seed"]``).
    timeout : float or None
        Seconds per chain (over all rounds); None (the default) sets no limit. A chain at its limit
        stops with the samples it has, and a FitWarning says how many came back.
    progress : bool
        Show progress on standard error: elapsed time, rate and time left on a terminal, a few lines
        otherwise.
    cluster : None, "local", str, distributed.Client or a Dask cluster object
        Where the chains run. None: here, in parallel threads. Otherwise each chain is one task on a
        Dask cluster (needs ``pip install "kelvarn[cluster]"``) and gives exactly the samples it gives
        here: "local" starts a cluster of one single-threaded worker process per core on this
        machine for the fit (a script doing that needs the  ``if __name__ == "__main__":``  guard);
        a string such as "tcp://10.0.0.5:8786" is the address of a running scheduler; a Client (or
        a cluster object) is used as it is. With the specified engine, chains can be run on a
        cluster only with ``num_tempering_chains=1`` (the tuned engine has no such limit). See
        :mod:`pykelvarn.cluster`.
    initial_partition : dict, pandas.Series or sequence, or None
        Starting group of every player (by name, or in the order of ``Comparisons.names``); any
        labels, renumbered in order of first appearance. None: one group, or ``num_groups`` tiers by
        share of points when that is given. When neither this, ``initial_scores`` nor
        ``num_groups`` is given, the tuned engine starts every chain from its own dispersed draw
        (scores spread around a crude estimate, a partition into score tiers of a random number
        of groups), so that chains begin apart and R-hat shows one that has not left its start.
    partition_fixed : bool
        Keep the groups at ``initial_partition``.
    initial_scores : dict, pandas.Series or sequence, or None
        Starting score of every player (finite, within ±1000, and within ±1000 times the given
        ``individual_depth`` or ``initial_individual_depth``). None: all 0.
    scores_fixed : bool
        Keep the scores at ``initial_scores`` (a sampled ``individual_depth`` moves under them).
    assortative : bool
        Separate edge densities inside and between groups.
    variation_in, variation_out : float or None
        Fixes the variation of the edge counts inside / between groups (in [0, 1)); None samples it.
    degree_correction : float or None
        Fixes the degree-correction variation (in [0, 1)); None samples it.
    individual_depth, group_depth : float or None
        Fix the spread of the players' scores around their group's, and of the groups' scores
        (between 0.001 and 1000, ``group_depth`` at most 1e4 times ``individual_depth``); None
        samples them.
    initial_individual_depth, initial_group_depth : float or None
        Starting values of the sampled depths (same range); None draws them.
    ties_parameter : float or None
        Fixes the ties parameter (positive, at most 1e6); None samples it.
    num_groups : int or None
        Fixes the number of groups (1 to the number of players).
    num_groups_fixed : bool
        Keep the number of groups of ``initial_partition``.
    beta : float
        Inverse temperature of the kept samples (positive; 1 samples the posterior).
    num_tempering_chains : int
        Tempered replicas per chain (parallel tempering when above 1).
    merge_split_enabled : bool
        Use the merge and split moves.
    weighted_SBM : bool
        Let the groups describe the weights of the pairs as well.
    home_advantage : bool or None
        Add a home advantage (one log-strength for all games, sampled with the scores) to the home
        side's score in every game played at one side's home, for wins and draws alike. None (the
        default): on when the tuned engine fits data with home sides (the home/away layouts, less
        the games flagged neutral); False turns it off; True asks for it and raises ValueError
        where it cannot be had (no home sides, or the specified engine).

    Returns
    -------
    Result

    Warns
    -----
    FitWarning
        When the games fall apart into parts whose players never meet (naming the parts: scores are
        then compared only within a part), when fewer samples come back than asked (time limit), a
        budget ran out before the chains converged, or the chains disagree (saying on which of scores,
        groups and description length).
    """
    plan, comparisons = make_plan(
        data, engine=engine, num_chains=num_chains, until=until, r_hat=r_hat, ess=ess, groups_r_hat=groups_r_hat,
        max_sweeps=max_sweeps, max_seconds=max_seconds, samples_per_chain=samples_per_chain,
        sweeps_per_sample=sweeps_per_sample, burn_sweeps=burn_sweeps, thinning=thinning,
        param_warmup_sweeps=param_warmup_sweeps, seed=seed, timeout=timeout,
        initial_partition=initial_partition, partition_fixed=partition_fixed, initial_scores=initial_scores,
        scores_fixed=scores_fixed, assortative=assortative, variation_in=variation_in,
        variation_out=variation_out, degree_correction=degree_correction, individual_depth=individual_depth,
        initial_individual_depth=initial_individual_depth, group_depth=group_depth,
        initial_group_depth=initial_group_depth, ties_parameter=ties_parameter, num_groups=num_groups,
        num_groups_fixed=num_groups_fixed, beta=beta, num_tempering_chains=num_tempering_chains,
        merge_split_enabled=merge_split_enabled, weighted_SBM=weighted_SBM, home_advantage=home_advantage)
    progress = Progress(enabled=check_bool("progress", progress))
    return run_plan(plan, comparisons, progress=progress, cluster=cluster)


def run_plan(plan, comparisons, progress=None, cluster=None):
    """Runs a checked plan (from :func:`make_plan`) and wraps the samples in a Result.

    ``comparisons`` is the checked data the plan was made from (for the names); ``progress`` a
    :class:`~pykelvarn.progress.Progress` or None for none; ``cluster`` as in :func:`fit`.
    """
    progress = progress if progress is not None else Progress(enabled=False)
    if plan.until is not None:
        return _run_rounds(plan, comparisons, progress, cluster)
    s = plan.settings
    progress.message(
        f"fitting {comparisons.num_players} players: {plan.num_chains} chains × {s['samples_per_chain']} samples "
        f"({s['burn_sweeps']} burn-in blocks, {s['sweeps_per_sample']} sweeps a block, thinning {s['thinning']}), "
        f"engine {plan.engine!r}, seed {plan.seed}")
    parts = _warn_of_components(comparisons)
    start = time.monotonic()
    if cluster is None:
        samples = _engine.run_engine(plan, progress)
    else:
        from . import cluster as _cluster
        samples = _cluster.run_chains(plan, list(range(plan.num_chains)), cluster, progress)
    elapsed = time.monotonic() - start
    progress.close()
    home = samples.pop("home_advantage", None)
    settings = _result_settings(plan, parts, elapsed_seconds=elapsed)
    result = Result(samples, comparisons.names, comparisons.games_played().to_numpy(), settings,
                    home_advantage=home)
    asked = plan.requested_samples()
    got = result.num_samples
    progress.message(f"{got} samples in {elapsed:.1f} s")
    if got < asked:
        warnings.warn(
            f"the fit returned {got} of the {asked} samples asked for: the time limit of "
            f"{plan.settings['timeout']} s per chain ended it early; allow more time or ask for fewer samples",
            FitWarning, stacklevel=3)
    if got:
        text, ok = verdict(result.diagnostics(warn=False))
        if not ok:
            warnings.warn(text, FitWarning, stacklevel=3)
    return result


def _warn_of_components(comparisons):
    """The component label of every player; a FitWarning naming the components when there are several."""
    parts = comparisons.component_labels()
    if len(parts) and parts.max() > 0:
        warnings.warn(components_note(comparisons.components()), FitWarning, stacklevel=4)
    return parts


def _result_settings(plan, parts, **extra):
    """The settings a Result keeps of the plan that made it, with ``extra`` entries after the plan's."""
    settings = {"engine": plan.engine, "num_chains": plan.num_chains, "seed": plan.seed,
                "engine_seed": plan.engine_seed, **plan.settings, **extra,
                "home_advantage": plan.venue is not None}
    if len(parts) and parts.max() > 0:
        settings["components"] = parts.tolist()
    return settings


def _run_rounds(plan, comparisons, progress, cluster):
    """run_plan for a plan that runs until its chains converge (see :mod:`pykelvarn.rounds`)."""
    s, until = plan.settings, plan.until
    budget = f"at most {until['max_sweeps']} sweeps a chain" + (
        f" or {until['max_seconds']:g} s" if until["max_seconds"] is not None else "")
    progress.message(
        f"fitting {comparisons.num_players} players: {plan.num_chains} chains until R-hat < {until['r_hat']:.10g} "
        f"and ESS >= {until['ess']:.10g} (groups R-hat < {until['groups_r_hat']:.10g}; {budget}), "
        f"{s['burn_sweeps']} burn-in blocks of {s['sweeps_per_sample']} sweeps, engine {plan.engine!r}, "
        f"seed {plan.seed}")
    parts = _warn_of_components(comparisons)
    names, games = comparisons.names, comparisons.games_played().to_numpy()
    settings = _result_settings(plan, parts, until="converged", **until)

    def make_result(chains):
        samples = _engine.pool_chains(plan.num_nodes, chains)
        home = samples.pop("home_advantage", None)
        return Result(samples, names, games, settings, home_advantage=home)

    start = time.monotonic()
    if cluster is None:
        def execute(chain_indices, states, samples, report):
            return _engine.run_round(plan, chain_indices, states, samples, report)

        runner = _rounds.Runner(plan, make_result, execute, progress)
        kept = runner.run()
    else:
        from . import cluster as _cluster
        with _cluster.connect(cluster, num_chains=plan.num_chains) as client:
            runner = _rounds.Runner(plan, make_result, _cluster.round_executor(plan, client), progress)
            kept = runner.run()
    elapsed = time.monotonic() - start
    progress.close()
    settings.update(runner.settings(), elapsed_seconds=elapsed,
                    samples_per_chain=min((_samples.count(chain) for chain in kept), default=0))
    result = make_result(kept)
    if runner.judgement is not None:
        # The last judgement was of exactly these samples, every quantity judged.
        result._know_diagnostics(runner.judgement.table)
    progress.message(f"{result.num_samples} samples kept in {elapsed:.1f} s")
    info = runner.settings()
    if runner.stopped_by == "time":
        warnings.warn(f"the time limit of {s['timeout']} s per chain ended the fit before the chains converged "
                      f"({'; '.join(info['shortfalls']) or 'not judged'}); allow more time", FitWarning, stacklevel=3)
    elif not info["converged"]:
        spent = (f"the budget of {until['max_sweeps']} sweeps a chain"
                 + (f" or {until['max_seconds']:g} s" if until["max_seconds"] is not None else ""))
        # Every quantity the rule judges (scores, groups, description length, home advantage).
        quantities = len(runner.judgement.table) if runner.judgement is not None else plan.num_nodes + 2
        chance = _rounds.chance_r_hat(quantities, plan.num_chains, runner.limit)
        if chance >= until["r_hat"]:
            advice = (f"no run length reaches R-hat < {until['r_hat']:.10g}: from the {runner.limit} samples a chain "
                      f"kept at most, the largest R-hat of {quantities} quantities is about {chance:.4f} by chance "
                      "alone, even for independent draws; pass an r_hat above it")
        else:
            advice = "raise max_sweeps (or max_seconds) to run longer"
        warnings.warn(f"{spent} ran out before the chains converged: {'; '.join(info['shortfalls'])}; {advice}",
                      FitWarning, stacklevel=3)
    return result
