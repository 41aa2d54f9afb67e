"""The tuned sampling engine: its default settings and an entry point returning a FitResult.

The chains are those of ``kelvarn.fit_backend`` (same model, moves, replica exchange and
sample record) with wider, adapted steps and a different mix of moves; the samples come back
as columns of numpy arrays (:mod:`pykelvarn.samples`), from which a ``kelvarn.FitResult`` is
built, so every summary applies unchanged.
"""
import kelvarn

from . import _engine
from . import samples as _samples

__all__ = ["tuned_settings", "run_tuned", "tuned_samples", "result_from_state", "default_pilot"]

# Data sets of up to this many nodes get the settings for small data.
SMALL = 60
# From this many nodes every group's scores are shifted at once after every sweep (see below).
SHIFTED_FROM = 500


def tuned_settings(num_nodes, **overrides):
    """Move settings of the tuned engine for a data set of ``num_nodes`` nodes.

    Parameters
    ----------
    num_nodes : int
        Number of nodes of the data (players, teams, items).
    **overrides
        Settings to replace, by name (see ``pykelvarn._engine.MoveSettings``).

    Returns
    -------
    pykelvarn._engine.MoveSettings
        Starting steps (adapted during burn-in) and move weights.
    """
    small = num_nodes <= SMALL
    settings = dict(
        score_step=0.2,                   # starting value; tuned per node during burn-in
        parameter_step=0.05,              # starting value; tuned per parameter
        group_score_weight=0.0,           # the group-score move runs in blocks instead:
        group_score_moves_per_group=1.0,  # one move per group after every sweep
        # Above 2 000 nodes, one shift of every group's scores at once after every sweep, drawn from
        # a Gaussian fitted to the shifts' conditional (a Newton step; each group's level is held by
        # its games with the groups next to it, which the single-node and one-group moves cross
        # only in many small steps), and a group scan of every node with at most twelve games (all
        # groups weighed as the target of a switch, the score carried to each group's level: such a
        # player can belong to tiers far apart, which the switch move reaches only through its
        # uniform share where none of its opponents stands). On tiered leagues of 10 000 players
        # the shifts and scans of up to five games brought the chains far closer within the
        # default budget for 12-21 % more CPU; scans of up to twelve games (the players whose
        # posterior spans two tiers have six to thirteen) then let both leagues converge, with
        # the block of hyper-parameter moves during burn-in below. On 1 000 players they made no
        # difference to the CPU time to convergence over six seeds, and on one league of 100
        # players the shifts slowed it in three fit seeds of three.
        # The shifts run from SHIFTED_FROM nodes: on a tiered league of 1 000 players, with the
        # partition held at its tiers, the groups' mean scores had an ESS of 745 in 6 000 sweeps
        # without them and 3 870 with them (every score's median ESS 979 and 3 575, for the same
        # CPU); with the partition free, 992 and 2 818. Only samples drawn close (see
        # pykelvarn.fit.CLOSE_SAMPLES_FROM) keep that gain: ten sweeps apart the typical score is
        # nearly independent from one sample to the next either way.
        group_shift_moves=1 if num_nodes >= SHIFTED_FROM else 0,
        scan_max_games=12 if num_nodes > 2000 else 0,
        # Above 2 000 nodes, five moves of each density, variation and group_depth after every
        # burn-in sweep, while the steps adapt: the parameter move alone visits each about once
        # in six sweeps there, too rarely for the densities' steps to adapt from their start
        # (0.05) to their posterior's width (some 1e-6 at 10 000 players); a chain kept its
        # density_out at 5.7e-4 and 1.9e-4 (the other chain's 3.1e-4) with a variation_out of
        # 0.3 instead of 0.008 through the whole run, 100 nats of description length higher.
        burn_in_parameter_moves=5 if num_nodes > 2000 else 0,
        # And five after every sweep from then on too: the parameter move alone left the
        # variations and densities there with an ESS of 40-160 over a fit's kept samples, and
        # the description length, which follows them, short of its ESS (264 on the first tiered
        # league of 10 000 players, fit seed 3, which missed convergence; 486 with them, and
        # converged in round 5). Each costs a pass over the group pairs (group_depth one over
        # the players), a few per cent of a sweep there. Not below: on 1 000 players the chains
        # then took longer to agree on the groups in 5 of 6 seeds.
        prior_parameter_moves=5 if num_nodes > 2000 else 0,
        # Above 2 000 nodes, each move of a density or variation draws its step from four scales a
        # decade apart (the adapted one and 1/10, 1/100, 1/1000 of it; a mixture of symmetric
        # steps, so the law is the same): a chain whose partition moved on after burn-in needs
        # a smaller step than the one adapted for it. On the second tiered league of 10 000
        # players this took density_out from R-hat 1.24 (ESS 39) to 1.01, and the first league
        # converged a round earlier.
        parameter_step_scales=4 if num_nodes > 2000 else 1,
        depth_rescale_moves=1,
        # One spread-rescale move after every sweep: individual_depth with every group's mean
        # score held and the scores' spread around it following. Where the games tell the
        # players of a group apart only weakly (a few games each), d and that spread are one
        # slow direction (chains sat for thousands of sweeps at d near 0.01 with every group's
        # scores collapsed onto one value), which the moves holding the scaled scores or the
        # scores cross only in tiny steps.
        spread_rescale_moves=1,
        # On small data sets a sweep is cheap and the partition has separated modes: merge,
        # split and parameter moves far beyond their cost-balanced share pay for themselves
        # there.
        # On large ones each merge or split costs a good part of a sweep, but their share is
        # tiny (about one per hundred sweeps at N = 1 000): ten times it lets a chain that starts
        # with too few groups build the groups of schedules that follow them (tiered leagues)
        # in a fraction of the run, for about 30 % more CPU at N = 1 000.
        parameter_weight=10.0 if small else 1.0,
        group_move_weight=100.0 if small else 10.0,
        # From the end of burn-in, on large data sets, at least three times as many group moves as
        # there are groups then (30 for the ten tiers of a tiered league): a merge or split costs
        # about its two groups' sizes, so their share follows what they cost. On tiered leagues of
        # 1 000 players the default fit converged in 731 s of CPU over six seeds instead of 838 s;
        # a fixed 30 took 642 s there but doubled the cost of a sweep on a league of 100 players
        # whose groups are few and large.
        group_move_weight_per_group=0.0 if small else 3.0,
        # Node moves to the group of one of the node's opponents (one in ten to any group), one
        # per node and sweep: where the schedule follows the groups they move a node to where
        # its games are far more often than a uniformly drawn group does.
        neighbour_weight=1.0,
        neighbour_uniform_share=0.1,
        # As many switch moves (a node to an opponent's group drawn the same way, its score
        # carried from its group's level to the new group's): where a player's few games leave
        # two groups far apart in score both likely, the node crosses between them in one move,
        # which a single-site move (score held) or a score move (group held) does only through
        # states of negligible weight.
        switch_weight=1.0,
        # Half the splits of the group moves launched along the games, and half the pairs of
        # groups of the merge and merge-split moves drawn along them (a node's group and an
        # opponent's): where the schedule follows the groups (tiered leagues, conferences), a
        # group joining two tiers comes apart along them more often than from a random launch,
        # and the few pairs worth merging among many groups (parts of one tier) are drawn far
        # more often than uniformly, so chains that start with too few or too many groups reach
        # the tiers in fewer sweeps.
        opponent_launch_share=0.5,
        opponent_pair_share=0.5,
        # On large data sets the scores are what most sweeps are for: four score moves for
        # every quarter single-site move (the partition then moves in fewer, cheaper sweeps).
        score_weight=1.0 if small else 4.0,
        single_site_weight=1.0 if small else 0.25,
        # Joint score moves (Hamiltonian trajectories of about 10 leapfrog steps on all scores)
        # after every sweep: they move the smooth, correlated directions of the scores that
        # single-node moves cross only slowly. One per sweep up to 2 000 nodes, two above,
        # where a trajectory costs a smaller part of a sweep.
        score_hmc_trajectories=1 if num_nodes <= 2000 else 2,
        score_hmc_steps=10,
        # From SHIFTED_FROM nodes, the trajectories' masses from the curvature of their energy
        # once the windows that estimate masses are over (the step adapts to them in the last
        # stretch of burn-in). The windows measure each scaled score's variance while
        # individual_depth and the groups still move, which inflates it by factors of 10 to
        # 4 000 on a tiered league of 1 000 players, where the prior's curvature alone gives
        # every score about the same mass; the adapted steps then differed 100 times between
        # chains and a trajectory hardly moved the scores within their groups. With the masses
        # from the curvature, the median ESS of the scores' deviations from their group's mean
        # went from 2 560 to 6 534 in 6 000 sweeps from the tiers (first league), at the same
        # cost. From the start of burn-in they slowed the partition's convergence from a
        # dispersed start on another league (one chain kept an extra group, 80 nats higher),
        # hence after the windows only. Without the single-node score moves the trajectories
        # alone left the first half of the samples mixing slowly on two leagues of three.
        score_hmc_curvature_masses=num_nodes >= SHIFTED_FROM,
        # On data with home sides, one home-advantage move after every sweep besides the joint
        # score move (one pass over the games at a venue); nothing otherwise.
        home_advantage_moves=1,
    )
    settings.update(overrides)
    return _engine.MoveSettings(**settings)


def default_pilot(num_nodes, burn_sweeps):
    """(pilot_starts, pilot_sweeps) used when not given: on data sets of up to ``SMALL`` nodes,
    twelve starts per chain over the first three eighths of burn-in (where separated modes of
    the partition are common and a sweep is cheap); one start otherwise.

    A start settles into its mode within about a thousand sweeps, and on the Premier League
    fewer than half of the starts reach the best mode (the others sit near 9 or 16 groups,
    40 nats and more above it), so many short starts find it far more surely than a few long
    ones at the same cost: with twelve, a chain misses it about once in a thousand fits, with
    six about once in thirty-five."""
    if num_nodes <= SMALL:
        return 12, (3 * burn_sweeps) // 8
    return 1, 0


def result_from_state(state):
    """A ``kelvarn.FitResult`` holding the samples of a state ``(num_nodes, samples)``."""
    result = kelvarn.FitResult.__new__(kelvarn.FitResult)
    result.__setstate__(state)
    return result


def run_tuned(wins, ties, *, initial_partition=None, initial_scores=None, num_chains=2,
              samples_per_chain=1000, sweeps_per_sample=10, burn_sweeps=1000, seed=0,
              settings=None, adapt=True, chains=None, pilot_starts=None, pilot_sweeps=None,
              dispersed_start=False, timeout=None, progress=None, **fit_args):
    """Fits the model with the tuned engine and returns a ``kelvarn.FitResult``.

    Parameters
    ----------
    wins, ties : list of dict
        ``wins[i][j]`` is how often node i beat node j; ``ties[i][j] = ties[j][i]`` the draws.
    initial_partition : list of int, optional
        Starting group of every node; default one group.
    initial_scores : list of float, optional
        Starting score of every node; default 0.
    num_chains : int
        Number of independent chains (each on its own thread).
    samples_per_chain, sweeps_per_sample, burn_sweeps : int
        Retained samples per chain, sweeps between them, burn-in sweep blocks.
    seed : int
        Base seed; chain c draws from streams of (seed, c) only.
    settings : pykelvarn._engine.MoveSettings, optional
        Default ``tuned_settings(len(wins))``.
    adapt : bool
        Tune the steps during burn-in (they are frozen for sampling).
    chains : list of int, optional
        Which chains of the fit to run (default all); chain c alone gives exactly the samples
        of chain c of the full fit.
    pilot_starts, pilot_sweeps : int, optional
        Starts per chain and the burn-in blocks they run before the best goes on; default
        ``default_pilot(len(wins), burn_sweeps)``.
    dispersed_start : bool
        Start every chain (each of its starts) from its own draw spread over plausible states
        (scores around a crude estimate, twice as wide as their posterior, and a partition
        into score tiers of a random number of groups) instead of ``initial_partition`` and
        ``initial_scores``; what is fixed (the scores, the partition or its number of groups)
        keeps its given start. The draws come from the chain's own stream.
    timeout : float, optional
        Seconds per chain; None for no limit.
    progress : callable, optional
        ``progress(stage, done, total)``, called a few times per second from the calling thread.
    **fit_args
        Any other argument of ``kelvarn.fit_backend`` (hyper-parameters, tempering, ...).

    Returns
    -------
    kelvarn.FitResult
    """
    return _samples.to_fit_result(tuned_samples(
        wins, ties, initial_partition=initial_partition, initial_scores=initial_scores,
        num_chains=num_chains, samples_per_chain=samples_per_chain,
        sweeps_per_sample=sweeps_per_sample, burn_sweeps=burn_sweeps, seed=seed,
        settings=settings, adapt=adapt, chains=chains, pilot_starts=pilot_starts,
        pilot_sweeps=pilot_sweeps, dispersed_start=dispersed_start, timeout=timeout,
        progress=progress, **fit_args))


def tuned_samples(wins, ties, *, initial_partition=None, initial_scores=None, num_chains=2,
                samples_per_chain=1000, sweeps_per_sample=10, burn_sweeps=1000, seed=0,
                settings=None, adapt=True, chains=None, pilot_starts=None, pilot_sweeps=None,
                dispersed_start=False, timeout=None, progress=None, **fit_args):
    """Like :func:`run_tuned` (same arguments), but returns the samples as columns (a dict of
    numpy arrays, chain after chain; see :mod:`pykelvarn.samples`)."""
    n = len(wins)
    if initial_partition is None:
        initial_partition = [0] * n
    if initial_scores is None:
        initial_scores = [0.0] * n
    if settings is None:
        settings = tuned_settings(n)
    default_starts, default_sweeps = default_pilot(n, burn_sweeps)
    return _engine.fit(
        wins=wins, ties=ties, initial_partition=list(initial_partition),
        initial_scores=list(initial_scores), num_chains=num_chains,
        samples_per_chain=samples_per_chain, sweeps_per_sample=sweeps_per_sample,
        burn_sweeps=burn_sweeps, seed=seed, settings=settings, adapt=adapt, chains=chains,
        pilot_starts=default_starts if pilot_starts is None else pilot_starts,
        pilot_sweeps=default_sweeps if pilot_sweeps is None else pilot_sweeps,
        dispersed_start=dispersed_start, timeout=timeout, progress=progress, **fit_args)
