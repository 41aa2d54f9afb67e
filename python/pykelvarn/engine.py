"""Engines: one picklable plan per fit, and the calls that turn it into samples.

A :class:`FitPlan` holds everything a chain needs (the comparison data as index lists and every
engine argument), so that a chain can be run anywhere with :func:`run_chain` and give exactly the
chain of the same index of the local fit.
"""
from __future__ import annotations

from dataclasses import dataclass, field

import kelvarn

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
        """The number of samples the fit asks for over all chains."""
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


def _tuned_state(plan, chains=None, progress=None):
    """Runs ``chains`` (default all) of ``plan`` with the tuned engine; returns the state."""
    from . import _tuned

    # A Progress object reports when enabled; any other callable (a cluster worker's) always.
    report = progress if progress is not None and getattr(progress, "enabled", True) else None
    return _tuned.tuned_state(
        plan.wins, plan.ties, group_adj=plan.group_adj, initial_partition=plan.initial_partition,
        initial_scores=plan.initial_scores, num_chains=plan.num_chains, seed=plan.seed,
        dispersed_start=plan.dispersed_start, chains=chains, progress=report, **plan.settings)


def run_engine(plan, progress=None):
    """Runs every chain of ``plan`` locally and returns a ``kelvarn.FitResult``.

    ``progress`` is a :class:`pykelvarn.progress.Progress` (or None). The tuned engine reports to it
    a few times per second; the specified engine shows its own progress line when ``progress`` is
    enabled and standard error is a terminal. Ctrl+C raises KeyboardInterrupt.
    """
    if plan.engine == "tuned":
        return result_from_state(*_tuned_state(plan, progress=progress))
    show = bool(progress is not None and progress.enabled and progress.interactive)
    return kelvarn.fit_backend(**_specified_arguments(plan, plan.num_chains, plan.engine_seed, show))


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


def run_chain(plan, chain_index, progress=None):
    """Runs chain ``chain_index`` of ``plan`` alone and returns ``(num_nodes, samples)``.

    The samples are in the ``kelvarn.FitResult`` state format (a list of per-sample dicts) and are
    exactly those of chain ``chain_index`` of the local fit with the same plan, ``chain_id``
    included. Raises ValueError where that cannot be matched: the specified engine derives the seeds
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
        return _tuned_state(plan, chains=[chain_index], progress=progress)
    # With one replica, chain c of a fit seeded s draws its starting values from seed s + c and runs
    # its model with seed s + c: a one-chain fit seeded s + c is the same chain.
    result = kelvarn.fit_backend(**_specified_arguments(plan, 1, plan.engine_seed + chain_index, False))
    num_nodes, samples = result.__getstate__()
    for sample in samples:
        sample["chain_id"] = chain_index
    return num_nodes, samples


def result_from_state(num_nodes, samples):
    """Builds a ``kelvarn.FitResult`` from its state: ``num_nodes`` and the list of sample dicts
    ``samples`` (as ``FitResult.__getstate__`` gives them)."""
    result = kelvarn.FitResult.__new__(kelvarn.FitResult)
    result.__setstate__((num_nodes, samples))
    return result


def pool_chains(num_nodes, chain_states):
    """Pools ``chain_states``, a list of ``(num_nodes, samples)`` pairs in chain order (as
    :func:`run_chain` returns them), into one ``kelvarn.FitResult`` of ``num_nodes`` players."""
    samples = []
    for n, chain in chain_states:
        if n != num_nodes:
            raise ValueError(f"a chain reports {n} players where the plan has {num_nodes}")
        samples.extend(chain)
    return result_from_state(num_nodes, samples)

