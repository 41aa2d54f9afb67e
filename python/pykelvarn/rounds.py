"""Running the chains until they converge: rounds of sampling, the diagnostics after each, a stopping rule.

A fit that runs until its chains converge (the default of :func:`pykelvarn.fit` with the tuned engine)
runs its chains in rounds. The first round runs each chain's parameter warm-up and burn-in, during
which the steps of the moves adapt (a fixed number of sweep blocks, ``burn_sweeps``); then the steps
are frozen and every further block is part of one fixed kernel. Each round draws samples (one per
sweep block) from every chain and then judges the chains with :meth:`Result.diagnostics`: the fit
stops when every centred score and the description length have split R-hat below ``r_hat`` and bulk
ESS of at least ``ess``, and the number of groups has R-hat below ``groups_r_hat``, or when a budget
runs out (``max_sweeps`` per chain, or ``max_seconds`` of wall time).

Warm-up beyond the adaptation: the samples judged (and returned) are those after a leading share of
each chain is discarded, the smallest of :data:`DISCARDS` for which the diagnostics pass, or a larger
one that passes too and gives the judged quantities a larger median ESS (a start still settling then
costs the typical quantity more than the samples left out); the first half when none passes. Each
chain continues from its exact saved state round after round, so a fit's samples depend on its seed
and settings only (the rounds' sizes follow from the diagnostics, which follow from the samples),
wherever its chains ran, unless ``max_seconds`` ends it.

To bound memory, a chain keeps at most :data:`MAX_KEPT_PER_CHAIN` samples (fewer for many players,
see :func:`kept_limit`): beyond it every other kept sample is dropped and only every second one is
kept from then on (the kept samples stay evenly spaced).
"""
from __future__ import annotations

import math
import statistics
import time

import numpy as np

from . import samples as _samples

# The default thresholds of convergence.
DEFAULT_R_HAT = 1.01
DEFAULT_ESS = 400
DEFAULT_GROUPS_R_HAT = 1.05
# Leading shares of the samples that may be discarded, tried in this order.
DISCARDS = (0.0, 0.25, 0.5)
# Enough that chains whose kept samples are nearly independent pass the default thresholds for every
# score of 10 000 players: the largest of many R-hats of independent draws is above 1 by chance
# alone, the more so the fewer the draws. Over 1 000 scores, 400 such draws a chain (800 kept,
# half discarded) give a largest R-hat of 1.011-1.014 and a smallest ESS of 380-500; 1 000 a chain
# give 1.004-1.007; over 10 000 scores the same give 1.016-1.019 and 1.006-1.007.
# Up to 16 000 (not 4 000): a fit that draws its samples close (pykelvarn.fit.CLOSE_SAMPLES_FROM)
# keeps the information they carry; see pykelvarn.fit.CLOSE_SWEEPS_PER_SAMPLE.
MAX_KEPT_PER_CHAIN = 16000
# Memory the kept samples may take over all chains (a sample takes 12 bytes per player).
KEPT_BYTES = 800e6
# The first round draws at least FIRST_ROUND samples a chain (half the burn-in's blocks when more);
# later rounds add between a quarter of the samples drawn and as many again.
FIRST_ROUND = 100


def _number(x):
    """A threshold as given (1.000001 stays 1.000001, 400.0 shows as 400)."""
    return format(x, ".10g")


def kept_limit(num_players, num_chains):
    """The most samples a chain keeps: MAX_KEPT_PER_CHAIN, less where the players are many (so that
    the kept samples take at most KEPT_BYTES), at least 100."""
    by_memory = KEPT_BYTES / (12.0 * max(num_players, 1) * max(num_chains, 1))
    return int(max(100, min(MAX_KEPT_PER_CHAIN, by_memory)))


def chance_r_hat(quantities, chains, draws):
    """About the largest split R-hat that ``quantities`` quantities reach by chance alone, each judged
    from ``chains`` chains of ``draws`` independent draws: R-hat of that many draws stays above it
    for one quantity in ``quantities`` (so converged chains can pass no lower threshold).

    With m = 2 x ``chains`` half-chains of n = ``draws`` // 2 draws, R-hat² - 1 is about
    (X / (m - 1) - 1) / n for X chi-squared with m - 1 degrees of freedom, whose quantile is taken by
    the Wilson-Hilferty approximation."""
    k, n = 2 * chains - 1, draws // 2
    if k < 1 or n < 2 or quantities < 1:
        return math.inf
    z = statistics.NormalDist().inv_cdf(1.0 - 1.0 / (quantities + 1))
    x = k * (1.0 - 2.0 / (9.0 * k) + z * math.sqrt(2.0 / (9.0 * k))) ** 3
    return math.sqrt(1.0 + max(x / k - 1.0, 0.0) / n)


class Judgement:
    """What one look at the chains found.

    Attributes
    ----------
    ok : bool
        Every threshold is met.
    discard : float
        The leading share of each chain's samples left out.
    table : pandas.DataFrame
        The diagnostics of the samples judged (from :meth:`Result.diagnostics`).
    shortfalls : list of str
        What is not reached, in words ("R-hat 1.034 of score[Ars], needs < 1.01", ...).
    worst_r_hat, least_ess, groups_r_hat : float
        The worst R-hat and the smallest ESS of the scores and the description length, and the
        R-hat of the number of groups.
    median_ess : float
        The median ESS of the scores and the description length.
    """

    def __init__(self, table, discard, until):
        self.table = table
        self.discard = discard
        main = table.drop(index="num_groups", errors="ignore")
        r = main["r_hat"].to_numpy(float)
        e = main["ess"].to_numpy(float)
        self.worst_r_hat = float(np.nanmax(r)) if len(r) and not np.isnan(r).all() else math.nan
        self.least_ess = float(np.nanmin(e)) if len(e) and not np.isnan(e).all() else math.nan
        self.median_ess = float(np.nanmedian(e)) if len(e) and not np.isnan(e).all() else math.nan
        self.groups_r_hat = float(table.loc["num_groups", "r_hat"]) if "num_groups" in table.index else 1.0
        self.shortfalls = []
        if np.isnan(r).any() or np.isnan(e).any():
            self.shortfalls.append("too few samples to judge")
        else:
            worst = main.index[int(np.argmax(r))]
            least = main.index[int(np.argmin(e))]
            if not self.worst_r_hat < until["r_hat"]:
                self.shortfalls.append(f"R-hat {self.worst_r_hat:.3f} of {worst}, needs < {_number(until['r_hat'])}")
            if not self.least_ess >= until["ess"]:
                self.shortfalls.append(f"ESS {self.least_ess:.0f} of {least}, needs >= {_number(until['ess'])}")
        if not self.groups_r_hat < until["groups_r_hat"]:
            self.shortfalls.append(f"R-hat {self.groups_r_hat:.3f} of num_groups, needs < {_number(until['groups_r_hat'])}")
        self.ok = not self.shortfalls

    def summary(self):
        """The figures in a few words."""
        return (f"R-hat {self.worst_r_hat:.3f}, ESS {self.least_ess:.0f}, groups R-hat {self.groups_r_hat:.3f}"
                f" (first {self.discard:.0%} discarded)")

    def needed_fraction(self, until):
        """How many times the samples judged the chains seem to need (at least 1): from the ESS,
        which grows with the samples, and from R-hat - 1, which shrinks about as their inverse."""
        need = 1.0
        if self.least_ess > 0 and math.isfinite(self.least_ess):
            need = max(need, 1.1 * until["ess"] / self.least_ess)
        else:
            need = max(need, 2.0)
        for value, target in ((self.worst_r_hat, until["r_hat"]), (self.groups_r_hat, until["groups_r_hat"])):
            if not math.isfinite(value):
                need = max(need, 2.0)
            elif value >= target:
                need = max(need, 1.1 * (value - 1.0) / (target - 1.0))
        return need


# A share that is not the last is first judged on this many quantities that came closest to missing
# their thresholds in the previous judgement (see suspects).
SUSPECTS = 32


def suspects(table):
    """Positions (in the diagnostics table's order) of the quantities of ``table`` that came closest
    to missing their thresholds: the SUSPECTS of largest R-hat, of smallest ESS, and the
    number of groups."""
    r = table["r_hat"].to_numpy(float)
    e = table["ess"].to_numpy(float)
    worst = np.argsort(-np.nan_to_num(r, nan=np.inf), kind="stable")[:SUSPECTS]
    least = np.argsort(np.nan_to_num(e, nan=-np.inf), kind="stable")[:SUSPECTS]
    groups = np.flatnonzero(table.index == "num_groups")
    return np.unique(np.concatenate([worst, least, groups]))


def judge(chains, make_result, until, first=None):
    """Judges the kept samples of every chain (lists of equal length, chain by chain) by the
    thresholds ``until``; returns the :class:`Judgement` of the smallest discard that passes (or of a
    larger one that passes too with a larger median ESS), else that of the largest.

    ``first``: positions of quantities (as from :func:`suspects`) judged first for a share that is
    not the last, which is given up at once when one of them misses; the judgement is the same
    either way (each quantity is judged on its own), only found sooner where the chains still miss.
    """
    result = make_result(chains)
    starts = np.cumsum([0] + [_samples.count(chain) for chain in chains])

    def rows(share):
        return np.concatenate([np.arange(begin + int(share * (end - begin)), end)
                               for begin, end in zip(starts[:-1], starts[1:])])

    def give_up(*block):
        return _misses(*block, until)

    for k, share in enumerate(DISCARDS):
        # A share that is not the last is judged only until a quantity misses its threshold.
        last = k == len(DISCARDS) - 1
        if (not last and first is not None and len(first)
                and result._diagnostics_table(rows(share), give_up, quantities=first) is None):
            continue
        table = result._diagnostics_table(rows(share), None if last else give_up)
        if table is not None:
            judgement = Judgement(table, share, until)
            if judgement.ok:
                break
    # Where a chain's start was still settling, leaving more of it out can give the typical
    # quantity a larger ESS than the samples left out cost.
    for share in DISCARDS[k + 1:] if judgement.ok else ():
        table = result._diagnostics_table(rows(share), give_up)
        if table is not None:
            other = Judgement(table, share, until)
            if other.ok and other.median_ess > judgement.median_ess:
                judgement = other
    return judgement


def _misses(labels, r_hat, ess, until):
    """Whether any of these quantities (labels, R-hats, ESSs) misses its threshold in ``until``, as
    :class:`Judgement` judges them (the number of groups by its R-hat alone; NaN misses)."""
    groups = np.array([label == "num_groups" for label in labels], dtype=bool)
    return not ((r_hat[~groups] < until["r_hat"]).all() and (ess[~groups] >= until["ess"]).all()
                and (r_hat[groups] < until["groups_r_hat"]).all())


def _rss_bytes():
    """The resident memory of this process (0 when unknown)."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096
    except (OSError, ValueError, IndexError):
        return 0


def _format_bytes(n):
    return f"{n / 2**30:.1f} GiB" if n >= 2**30 else f"{n / 2**20:.0f} MiB"


class _Round:
    """Turns an engine's reports within one round into whole-fit progress."""

    def __init__(self, runner, number, samples):
        self.runner = runner
        self.number = number
        self.samples = samples
        self.sampling_began = None   # (time, samples a chain) of the round's first sampling report

    def __call__(self, stage, done, total):
        self.runner.show(self, stage, done, total)


class Runner:
    """One fit's rounds: the chains' states and kept samples, the schedule and the stopping rule.

    Parameters
    ----------
    plan : FitPlan
        A plan whose ``until`` holds the thresholds and budgets.
    make_result : callable
        ``make_result(chains)`` builds a :class:`Result` from every chain's samples (a list of pieces,
        see :func:`pykelvarn.samples.count`).
    execute : callable
        ``execute(chain_indices, states, samples, report)`` runs every chain on by one round (here or
        on a cluster) and returns ``[(samples, state), ...]`` in chain order (see
        :func:`pykelvarn.engine.run_round`).
    progress : Progress
    """

    def __init__(self, plan, make_result, execute, progress, clock=time.monotonic):
        self.plan = plan
        self.until = plan.until
        self.make_result = make_result
        self.execute = execute
        self.progress = progress
        self.clock = clock
        self.chains = list(range(plan.num_chains))
        self.states = [None] * plan.num_chains
        # Per chain: its kept samples as a list of pieces (columns), one per round, so that a round
        # adds its samples without copying the others.
        self.kept = [[] for _ in self.chains]
        self.keep_every = 1   # of the drawn samples, every keep_every-th is kept
        self.drawn = 0        # samples drawn per chain
        self.limit = kept_limit(plan.num_nodes, plan.num_chains)
        s = plan.settings
        self.block_sweeps = s["sweeps_per_sample"] * s["thinning"]   # sweeps per sample drawn
        self.setup_blocks = s["param_warmup_sweeps"] + s["burn_sweeps"]
        self.rate = None        # samples drawn per chain per wall second, once measured
        self.estimate = None    # samples per chain the fit seems to need
        self.judgement = None
        self.rounds = 0
        self.start = clock()
        self.stopped_by = None  # "budget", "time" or None (converged)

    # ----- progress -----------------------------------------------------------------------------

    def _end(self, round_end):
        """Samples a chain will have drawn at the end of the fit as now foreseen: the estimate within
        the budget, and at least the current round's end ``round_end``."""
        allowed = self.drawn + min(self._budget_samples(), self._time_samples())
        return max(min(self.estimate if self.estimate is not None else 0, allowed), round_end)

    def _eta(self, drawn_now, round_end):
        """Seconds left for the whole fit with ``drawn_now`` samples a chain drawn: the rest of the
        round (up to ``round_end``) and the rounds the estimate still needs within the budget."""
        if self.rate is None or self.estimate is None:
            return None
        return max(self._end(round_end) - drawn_now, 0) / self.rate

    def show(self, current, stage, done, total):
        """Shows a report of the engine (``done`` of ``total`` over the chains of this round)."""
        if stage == "sampling" and current.sampling_began is None:
            current.sampling_began = (self.clock(), done / max(len(self.chains), 1))
        if self.progress is None:
            return
        n = len(self.chains)
        if stage != "sampling":
            # Blocks of warm-up and burn-in: the ETA covers them and the first round's samples,
            # at the block rate measured so far (a lower bound until the chains have been judged).
            elapsed = self.clock() - self.start
            per_block = elapsed / done if done else None
            left = None
            if per_block:
                left = (total - done) * per_block + current.samples * n * per_block * self.plan.settings["thinning"]
            self.progress(stage, done, total, note=self._note(), left=left, at_least=True, unit="blocks",
                          sweeps_per_unit=self.plan.settings["sweeps_per_sample"])
            return
        drawn = self.drawn * n + done
        target = int(math.ceil(self._end(self.drawn + current.samples))) * n
        left = self._eta(self.drawn + done / n, self.drawn + current.samples)
        # Before the first judgement the round's own rate gives the time to its end (a lower bound).
        self.progress(f"round {current.number}", drawn, target, note=self._note(), left=left,
                      at_least=self.estimate is None, unit="samples", sweeps_per_unit=self.block_sweeps)

    def _note(self):
        parts = []
        if self.judgement is not None:
            parts.append(self.judgement.summary())
        if self.plan.num_nodes >= 10_000:
            parts.append(f"RSS {_format_bytes(_rss_bytes())}")
        return ", ".join(parts) or None

    # ----- the rounds ---------------------------------------------------------------------------

    def _budget_samples(self):
        """Samples per chain the work budget still allows (may be 0)."""
        sweeps = self.until["max_sweeps"]
        if sweeps is None:
            return math.inf
        used = self.setup_blocks * self.plan.settings["sweeps_per_sample"] + self.drawn * self.block_sweeps
        return max(0, int((sweeps - used) // self.block_sweeps))

    def _time_samples(self):
        """Samples per chain the wall-time budget still allows (inf without one or before a rate)."""
        seconds = self.until["max_seconds"]
        if seconds is None or self.rate is None:
            return math.inf
        return max(0, int((seconds - (self.clock() - self.start)) * self.rate))

    def _next_round(self):
        """Samples per chain to draw in the next round (0: the budget is spent)."""
        if self.rounds == 0:
            wanted = max(FIRST_ROUND, self.setup_blocks // 2)
        else:
            wanted = int(math.ceil(self.estimate - self.drawn))
            # From the samples alone (never from timings): the rounds, and so the samples, follow
            # from the seed and the settings.
            wanted = min(max(wanted, self.drawn // 4, 1), self.drawn)
        budget = min(self._budget_samples(), self._time_samples())
        if wanted > budget:
            self.stopped_by = "budget"
        return int(min(wanted, budget))

    def _keep(self, c, samples):
        """Adds a chain's new samples to its kept ones (every keep_every-th drawn sample)."""
        first = self.drawn   # index, among the chain's drawn samples, of samples[0]
        offset = (-first) % self.keep_every
        if _samples.num_samples(samples) > offset:
            self.kept[c].append(samples if self.keep_every == 1 else
                                _samples.rows(samples, slice(offset, None, self.keep_every)))

    def _suspects(self):
        return None if self.judgement is None else suspects(self.judgement.table)

    def _thin_kept(self):
        while _samples.count(self.kept[0]) > self.limit:
            self.keep_every *= 2
            # Kept sample j was drawn at j × (keep_every / 2); those at multiples of keep_every stay.
            self.kept = [_samples.piece_rows(chain, step=2, copy=True) for chain in self.kept]

    def run(self):
        """Runs rounds until the chains converge or a budget runs out; returns the kept samples per
        chain (the judged window, after the discard), each as a list of pieces."""
        while True:
            samples = self._next_round()
            if samples <= 0 and self.rounds > 0:
                break
            self.rounds += 1
            began = self.clock()
            current = _Round(self, self.rounds, samples)
            outcome = self.execute(self.chains, self.states, samples, current)
            short = False
            for c, (chain_samples, state) in enumerate(outcome):
                self.states[c] = state
                self._keep(c, chain_samples)
                short = short or _samples.count(chain_samples) < samples
            if short:
                self.stopped_by = "time"
                length = min(_samples.count(chain) for chain in self.kept)
                self.kept = [_samples.piece_rows(chain, stop=length) for chain in self.kept]
                self.drawn += min(_samples.count(chain_samples) for chain_samples, _ in outcome)
                self.judgement = judge(self.kept, self.make_result, self.until, self._suspects())
                break
            self.drawn += samples
            self._thin_kept()
            self.judgement = judge(self.kept, self.make_result, self.until, self._suspects())
            self.estimate = self.drawn * self.judgement.needed_fraction(self.until)
            # Samples a chain per second, judging included; in a round that ran the burn-in, from its
            # first sampling report on (when reports came).
            now = self.clock()
            since, counted = began, samples
            if (current.sampling_began is not None and self.rounds == 1
                    and current.sampling_began[1] < samples):
                since, counted = current.sampling_began[0], samples - current.sampling_began[1]
            if counted > 0 and now > since:
                self.rate = counted / (now - since)
            if self.progress is not None:
                self.progress.message(self._round_line())
            if self.judgement.ok:
                self.stopped_by = None
                break
            if self.stopped_by == "budget":
                break
        if self.judgement is None:
            return self.kept
        return [_samples.piece_rows(chain, start=int(self.judgement.discard * _samples.count(chain)))
                for chain in self.kept]

    def _round_line(self):
        j = self.judgement
        status = "converged" if j.ok else "; ".join(j.shortfalls)
        eta = self._eta(self.drawn, self.drawn)
        from .progress import format_seconds

        left = ""
        allowed = min(self._budget_samples(), self._time_samples())
        if not j.ok and allowed <= 0:
            left = "; the budget is spent"
        elif not j.ok and eta is not None:
            ends = self.drawn + allowed < self.estimate
            left = (f"; the budget ends it in about {format_seconds(eta)}" if ends
                    else f"; about {format_seconds(eta)} more to converge")
        return (f"round {self.rounds}: {self.drawn} samples a chain ({self.drawn * self.block_sweeps} sweeps), "
                f"{_samples.count(self.kept[0])} kept; {j.summary()}: {status}{left}")

    def settings(self):
        """What the rounds did, for the result's settings."""
        return {
            "converged": bool(self.judgement is not None and self.judgement.ok),
            "rounds": self.rounds,
            "sweeps_per_chain": self.setup_blocks * self.plan.settings["sweeps_per_sample"]
            + self.drawn * self.block_sweeps,
            "samples_drawn_per_chain": self.drawn,
            "kept_every": self.keep_every,
            "discarded_share": None if self.judgement is None else self.judgement.discard,
            "stopped_by": self.stopped_by,
            "shortfalls": [] if self.judgement is None else list(self.judgement.shortfalls),
        }
