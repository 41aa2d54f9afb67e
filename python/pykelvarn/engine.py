"""Engines: one picklable plan per fit, and the calls that turn it into samples.

A :class:`FitPlan` holds everything a chain needs (the comparison data as index lists and every
engine argument), so that a chain can be run anywhere with :func:`run_chain` and give exactly the
chain of the same index of the local fit.
"""
from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

import kelvarn

from . import samples as _samples

ENGINES = ("tuned", "specified")

# User seeds map onto disjoint blocks of SEED_STRIDE engine seeds: a fit with user seed s uses the
# engine seeds from seed_base(s) up to seed_base(s) + chains x replicas - 1, so two fits with
# different user seeds never share a chain (nor a replica's random stream).
SEED_STRIDE = 1 << 16
MAX_SEED = (1 << 16) - 1
MAX_CHAIN_STREAMS = SEED_STRIDE


def seed_base(seed):
    """The engine seed of chain 0 for the user seed ``seed`` (0 to MAX_SEED): a 32-bit signed int."""
    return seed * SEED_STRIDE - (1 << 31)


# Every argument of kelvarn.fit_backend other than the data, the chain count, the seed and the
# progress switch, in its order, with its default there.
ENGINE_ARGUMENTS = {
    "partition_fixed": False,
    "scores_fixed": False,
    "assortative": True,
    "variation_in": None,
    "variation_out": None,
    "degree_correction": None,
    "individual_depth": None,
    "initial_individual_depth": None,
    "group_depth": None,
    "initial_group_depth": None,
    "ties_parameter": None,
    "num_groups": None,
    "num_groups_fixed": False,
    "samples_per_chain": 1000,
    "sweeps_per_sample": 10,
    "burn_sweeps": 500,
    "param_warmup_sweeps": 0,
    "thinning": 1,
    "beta": 1.0,
    "num_tempering_chains": 1,
    "merge_split_enabled": True,
    "timeout": None,
    "weighted_SBM": False,
}


@dataclass
class FitPlan:
    """Everything one fit's chains need, as plain picklable values.

    Attributes
    ----------
    engine : str
        "tuned" or "specified".
    num_chains : int
        The number of chains of the local fit.
    seed : int
        The user's seed (0 to MAX_SEED). The specified engine's seeds derive from it with
        :func:`seed_base`; the tuned engine takes it as it is (it mixes seed, chain and replica
        into each random stream itself).
    wins, ties, group_adj : list of dict
        The comparison data by player index.
    initial_partition : list of int
    initial_scores : list of float
    settings : dict
        Every other engine argument by its name in ``kelvarn.fit_backend`` (see ENGINE_ARGUMENTS);
        ``timeout`` is seconds per chain or None for no limit.
    venue : dict or None
        With a home advantage (tuned engine only): ``home_wins``, ``home_draws`` and ``away_wins``,
        the games at one side's home by home index (see ``Comparisons.split_by_venue``); ``wins``
        and ``ties`` then hold the neutral-venue games only. None: no home advantage.
    until : dict or None
        None runs every chain for ``samples_per_chain`` samples (a fixed length). Otherwise the
        chains run in rounds until they converge (see :mod:`pykelvarn.rounds`), and the dict holds
        the thresholds and budgets: ``r_hat``, ``ess``, ``groups_r_hat``, ``max_sweeps`` (per
        chain) and ``max_seconds`` (wall, None for none); ``samples_per_chain`` is then unused.
    dispersed_start : bool
        The tuned engine starts every chain from its own dispersed draw instead of
        ``initial_partition`` and ``initial_scores`` (see ``pykelvarn._tuned.run_tuned``); the
        specified engine ignores it.
    """

    engine: str
    num_chains: int
    seed: int
    wins: list
    ties: list
    group_adj: list
    initial_partition: list
    initial_scores: list
    settings: dict = field(default_factory=dict)
    venue: dict | None = None
    until: dict | None = None
    dispersed_start: bool = False

    @property
    def num_nodes(self):
        """The number of players."""
        return len(self.wins)

    @property
    def engine_seed(self):
        """The seed handed to the engine for chain 0."""
        return seed_base(self.seed)

    def requested_samples(self):
        """The number of samples the fit asks for over all chains (None when it runs until the chains
        converge)."""
        if self.until is not None:
            return None
        return self.num_chains * self.settings["samples_per_chain"]


def _specified_arguments(plan, num_chains, seed, show_progress):
    settings = dict(plan.settings)
    timeout = settings.pop("timeout")
    return dict(
        wins=plan.wins, ties=plan.ties, group_adj=plan.group_adj,
        initial_partition=plan.initial_partition, initial_scores=plan.initial_scores,
        num_chains=num_chains, seed=seed, show_progress=show_progress,
        timeout=float("inf") if timeout is None else float(timeout),
        **settings,
    )


def _tuned_samples(plan, chains=None, progress=None, states=None, samples=None):
    """Runs ``chains`` (default all) of ``plan`` with the tuned engine; returns the sample columns.

    With ``states`` (one saved chain state or None per chain) the chains go on from those states by
    ``samples`` samples each, and the result is ``(columns, new_states)``.
    """
    from . import _tuned

    # A Progress object reports when enabled; any other callable (a cluster worker's) always.
    report = progress if progress is not None and getattr(progress, "enabled", True) else None
    settings = dict(plan.settings)
    extra = {}
    if states is not None:
        settings["samples_per_chain"] = samples
        extra = {"states": list(states), "keep_states": True}
    return _tuned.tuned_samples(
        plan.wins, plan.ties, group_adj=plan.group_adj, initial_partition=plan.initial_partition,
        initial_scores=plan.initial_scores, num_chains=plan.num_chains, seed=plan.seed,
        dispersed_start=plan.dispersed_start, chains=chains, progress=report, **(plan.venue or {}),
        **settings, **extra)


def run_round(plan, chain_indices, states, samples, progress=None):
    """Runs chains of ``plan`` on by one round here, in parallel threads (the tuned engine only).

    Parameters
    ----------
    plan : FitPlan
    chain_indices : list of int
        The chains to run.
    states : list of bytes or None
        Each chain's saved state (from the previous round), None for a chain not started yet: it
        runs its warm-up and burn-in first.
    samples : int
        Samples each chain draws in this round (a sweep block each, ``thinning`` blocks apart).
    progress : callable or None
        ``progress(stage, done, total)`` a few times per second.

    Returns
    -------
    list of (dict, bytes)
        Per chain, in the order given: its new samples (columns, see :mod:`pykelvarn.samples`) and
        its state after them. Chain c continued round after round gives bit for bit the samples of one
        long run of chain c, here or anywhere else.
    """
    columns, new_states = _tuned_samples(plan, chains=list(chain_indices), progress=progress,
                                         states=states, samples=samples)
    chain_ids = columns["chain_id"]
    out = []
    for c, state in zip(chain_indices, new_states):
        rows = np.flatnonzero(chain_ids == c)
        if len(rows) and rows[-1] - rows[0] + 1 == len(rows):   # one block: views, no copy
            rows = slice(int(rows[0]), int(rows[-1]) + 1)
            out.append(({key: column[rows] for key, column in columns.items()}, state))
        else:
            out.append((_samples.rows(columns, rows), state))
    return out


class WholeFitProgress:
    """Passes a fixed-length run's stage reports to a :class:`~pykelvarn.progress.Progress` with the time
    left for the whole fit (warm-up, burn-in and sampling), from the sweep blocks done so far, and the
    rate in sweeps."""

    def __init__(self, progress, plan, clock=None):
        import time

        self.progress = progress
        self.enabled = getattr(progress, "enabled", True)
        self.clock = clock or time.monotonic
        self.start = self.clock()
        s = plan.settings
        n = plan.num_chains
        self.warmup, self.burn, self.thinning = s["param_warmup_sweeps"], s["burn_sweeps"], s["thinning"]
        self.sweeps = s["sweeps_per_sample"]
        from ._tuned import default_pilot

        starts, pilot = default_pilot(plan.num_nodes, self.burn)
        # Warm-up and pilot blocks run every start: each costs `starts` blocks.
        self.starts, self.pilot = starts, (min(pilot, self.burn) if starts > 1 else 0)
        self.n = n
        self.total = n * (starts * self.warmup + self.burn + s["samples_per_chain"] * self.thinning
                          + (starts - 1) * self.pilot)

    def blocks_done(self, stage, done):
        """Sweep blocks (warm-up and pilot blocks weighted by their starts) done over all chains."""
        warmup = self.n * self.starts * self.warmup
        if stage == "warmup":
            return self.starts * done
        if stage == "burn-in":
            return warmup + done + (self.starts - 1) * min(done, self.pilot * self.n)
        return warmup + self.n * (self.burn + (self.starts - 1) * self.pilot) + done * self.thinning

    def __call__(self, stage, done, total):
        blocks = self.blocks_done(stage, done)
        elapsed = self.clock() - self.start
        left = (self.total - blocks) * elapsed / blocks if blocks > 0 and elapsed > 0 else None
        per_unit = self.sweeps * (self.thinning if stage == "sampling" else 1)
        self.progress(stage, done, total, left=left, sweeps_per_unit=per_unit)


def run_engine(plan, progress=None):
    """Runs every chain of ``plan`` locally and returns the samples as columns (see
    :mod:`pykelvarn.samples`), chain after chain.

    ``progress`` is a :class:`pykelvarn.progress.Progress` (or None). The tuned engine reports to it
    a few times per second; the specified engine shows its own progress line when ``progress`` is
    enabled and standard error is a terminal. Ctrl+C raises KeyboardInterrupt.
    """
    if plan.engine == "tuned":
        from .progress import Progress

        if isinstance(progress, Progress) and progress.enabled:
            progress = WholeFitProgress(progress, plan)
        return _tuned_samples(plan, progress=progress)
    show = bool(progress is not None and progress.enabled and progress.interactive)
    return _samples.from_fit_result(
        kelvarn.fit_backend(**_specified_arguments(plan, plan.num_chains, plan.engine_seed, show)))


def check_chains_separable(plan):
    """Raises ValueError when the chains of ``plan`` cannot be run one by one with :func:`run_chain`
    and match the local fit.

    The tuned engine can run any chain alone. The specified engine seeds the tempering replicas of
    chain c from c × replicas + seed, and its starting values from seed + c: a one-chain call
    reproduces both only with one replica per chain.
    """
    if plan.engine == "tuned":
        return
    if plan.settings["num_tempering_chains"] != 1:
        raise ValueError("the specified engine cannot run one chain of a fit with several tempering "
                         "replicas on its own and match the local fit; use num_tempering_chains=1")


def run_chain_round(plan, chain_index, state, samples, progress=None):
    """Runs chain ``chain_index`` of ``plan`` on by one round from ``state`` (None: its start) and
    returns ``(samples, new_state)``, exactly as :func:`run_round` would for that chain."""
    if not 0 <= chain_index < plan.num_chains:
        raise ValueError(f"chain_index must lie in [0, {plan.num_chains}), not {chain_index}")
    return run_round(plan, [chain_index], [state], samples, progress)[0]


def run_chain(plan, chain_index, progress=None):
    """Runs chain ``chain_index`` of ``plan`` alone and returns its samples as columns.

    The columns (see :mod:`pykelvarn.samples`) hold exactly the samples of chain ``chain_index``
    of the local fit with the same plan, ``chain_id`` included. Raises ValueError where that cannot be matched: the specified engine derives the seeds
    of several tempering replicas from the chain index in a way a one-chain call cannot reproduce
    (the tuned engine can run any chain alone, tempering replicas included).

    ``progress``, if given, is called as ``progress(stage, done, total)`` now and then while the
    chain runs, by an engine that reports progress to Python (the tuned engine; the specified engine
    does not); an exception it raises stops the chain and is raised from here.
    """
    if not 0 <= chain_index < plan.num_chains:
        raise ValueError(f"chain_index must lie in [0, {plan.num_chains}), not {chain_index}")
    check_chains_separable(plan)
    if plan.engine == "tuned":
        return _tuned_samples(plan, chains=[chain_index], progress=progress)
    # With one replica, chain c of a fit seeded s draws its starting values from seed s + c and runs
    # its model with seed s + c: a one-chain fit seeded s + c is the same chain.
    result = kelvarn.fit_backend(**_specified_arguments(plan, 1, plan.engine_seed + chain_index, False))
    columns = _samples.from_fit_result(result)
    columns["chain_id"][:] = chain_index
    return columns


def pool_chains(num_nodes, chains):
    """Pools the columns of several chains (as :func:`run_chain` returns them, or lists of such
    pieces), in the order given, into the columns of one fit of ``num_nodes`` players."""
    for part in chains:
        for piece in _samples.pieces(part):
            if _samples.num_nodes(piece) != num_nodes:
                raise ValueError(f"a chain reports {_samples.num_nodes(piece)} players where the plan has {num_nodes}")
    return _samples.concatenate(chains, num_nodes)

