"""The tuned engine (pykelvarn._engine): same law as the standard sampler, its own seeding,
selection of chains, progress reports, interruption and argument checks."""
import itertools
import math
import os
import pathlib
import sys
from collections import Counter

import numpy as np
import pytest

import kelvarn
from pykelvarn import _engine
from pykelvarn._tuned import result_from_state, run_tuned, tuned_settings
from pykelvarn.samples import to_fit_result
from test_sampling import FIXED, assert_score_moments, batch_standard_errors, score_grid_law

FIXED_VALUES = dict(variation_in=0.5, variation_out=0.5, degree_correction=0.5)

# Every move of the tuned engine, often: wide adapted steps, group-score blocks, depth
# rescaling, frequent merge, split and parameter moves.
BUSY = dict(score_step=0.2, parameter_step=0.05, group_score_weight=0.5,
            group_score_moves_per_group=2.0, depth_rescale_moves=2, parameter_weight=10.0,
            group_move_weight=300.0)
# Node moves to a neighbour's group next to the single-site move, and in place of it.
NEIGHBOUR = dict(neighbour_weight=1.0, neighbour_uniform_share=0.2)
NEIGHBOUR_ONLY = dict(neighbour_weight=1.0, neighbour_uniform_share=0.5, single_site_weight=0.0)
# Node moves that carry the score to the new group's level, next to the other node moves, and
# as the only node moves that change the partition.
SWITCH = dict(switch_weight=1.0, neighbour_uniform_share=0.3)
SWITCH_ONLY = dict(SWITCH, single_site_weight=0.0)
# Group scans of every node (none has 100 games) as the only node moves of the partition.
SCAN_ONLY = dict(single_site_weight=0.0, scan_max_games=100)
# The scores moved by joint score moves only (no single-node or group-score moves).
HMC_ONLY = dict(score_weight=0.0, group_score_weight=0.0, score_hmc_trajectories=2,
                score_hmc_steps=5, score_hmc_step=0.3)
# The scores moved by Newton-step proposals only: of one node's score, of every group's shift.
NEWTON_ONLY = dict(score_weight=0.0, group_score_weight=0.0, newton_score_weight=1.0)
SHIFT_ONLY = dict(score_weight=0.0, group_score_weight=0.0, group_shift_moves=1)
# The joint score move with its masses from the curvature of its energy.
CURVATURE = dict(HMC_ONLY, score_hmc_curvature_masses=True)


def engine_state(**args):
    """The tuned engine's samples in the FitResult state format (num_nodes, one dict per sample)."""
    return to_fit_result(_engine.fit(**args)).__getstate__()


def games_lists(n, games):
    wins = [dict() for _ in range(n)]
    ties = [dict() for _ in range(n)]
    for (i, j), (w_ij, w_ji, t) in games.items():
        if w_ij:
            wins[i][j] = w_ij
        if w_ji:
            wins[j][i] = w_ji
        if t:
            ties[i][j] = ties[j][i] = t
    return wins, ties


def canonical(partition):
    labels = {}
    return tuple(labels.setdefault(g, len(labels)) for g in partition)


def partition_mixture(log_weights, moments):
    """The exact law of the partitions from their log weights, and the mean and variance of a score
    under it from each partition's (mean, variance): (law by partition, mean, variance)."""
    top = max(log_weights.values())
    total = sum(math.exp(w - top) for w in log_weights.values())
    exact = {p: math.exp(w - top) / total for p, w in log_weights.items()}
    mean = sum(exact[p] * moments[p][0] for p in exact)
    var = sum(exact[p] * (moments[p][1] + moments[p][0] ** 2) for p in exact) - mean ** 2
    return exact, mean, var


def exact_joint_law(games, n, nu, d, g, beta, groups=None, points=141):
    """The exact joint law at beta of the set partitions of n nodes (those of `groups` groups when
    given) and of their scores, every hyper-parameter fixed: the partitions' law from the
    block-model terms and the score integral of each on a grid, and the mean and variance of the
    scores under it (see partition_mixture)."""
    wins, ties = games_lists(n, games)
    log_weights, moments = {}, {}
    for p in set_partitions(n):
        if groups is not None and max(p) + 1 != groups:
            continue
        m = kelvarn.MCMC(wins, ties, partition=list(p), scores=[0.0] * n, num_groups=max(p) + 1,
                         individual_depth=d, group_depth=g, ties_parameter=nu, **FIXED_VALUES, **FIXED)
        mean, var, log_z = score_grid_law(games, list(p), nu, d, g, beta, points=points)
        log_weights[p] = -(beta * m.H_A_G_b + m.H_b) + math.log(math.factorial(max(p) + 1)) + log_z
        moments[p] = mean, var
    return partition_mixture(log_weights, moments)


def assert_runs_agree(runs):
    """Every run's (means, standard errors) agrees with the first's within Monte Carlo error."""
    (a, se_a) = runs[0]
    for b, se_b in runs[1:]:
        assert np.all(np.abs(a - b) < 4.5 * np.hypot(se_a, se_b) + 1e-3), (a, b, se_a, se_b)


def assert_joint_law(state, exact, mean, var):
    """The samples' set partitions within a total variation of 0.03 of their exact law, and their
    scores' moments those of the mixture (`mean`, `var`) within Monte Carlo error."""
    seen = Counter(canonical(s["partition"]) for s in state[1])
    distance = 0.5 * sum(abs(exact[p] - seen[p] / len(state[1])) for p in exact)
    assert distance < 0.03, {p: (round(exact[p], 4), seen[p] / len(state[1])) for p in exact}
    draws = np.array([s["scores"] for s in state[1]])
    assert_score_moments(draws, None, None, None, None, None, exact=(mean, var))


def set_partitions(n):
    for labels in itertools.product(range(n), repeat=n):
        if labels == canonical(labels):
            yield labels


FOUR_NODE_GAMES = {(0, 1): (3.0, 1.0, 1.0), (0, 2): (2.0, 0.0, 0.0), (1, 2): (1.0, 1.0, 0.0),
                   (2, 3): (0.0, 2.0, 1.0), (1, 3): (1.0, 0.0, 0.0)}
FOUR_NODE_SCORES = [0.9, 0.4, -0.3, 0.1]


def exact_partition_law(wins, ties, scores):
    """exp(-(H_A_G_b + H_s_G_b_depths) - H_b) * B! over all set partitions (the labelled prior
    counts each set partition B! times), with every hyper-parameter and the scores fixed."""
    weights = {}
    for p in set_partitions(len(scores)):
        m = kelvarn.MCMC(wins, ties, partition=list(p), scores=scores, num_groups=max(p) + 1,
                         individual_depth=1.0, group_depth=1.0, ties_parameter=0.5,
                         **FIXED_VALUES, **FIXED)
        weights[p] = math.exp(-(m.H_A_G_b + m.H_s_G_b_depths) - m.H_b) * math.factorial(max(p) + 1)
    total = sum(weights.values())
    return {p: w / total for p, w in weights.items()}


def fixed_fit_args(wins, ties, n, **kwargs):
    args = dict(wins=wins, ties=ties, initial_partition=[0] * n, initial_scores=[0.0] * n,
                individual_depth=1.0, group_depth=1.0, ties_parameter=0.5, **FIXED_VALUES)
    args.update(kwargs)
    return args


@pytest.mark.law
@pytest.mark.parametrize("settings, starts, dispersed", [
    (BUSY, 1, False), ({}, 2, False), (NEIGHBOUR, 1, True), (dict(BUSY, **NEIGHBOUR), 2, True),
    # Node moves keep the number of groups here: the group moves alone change it.
    (dict(NEIGHBOUR_ONLY, group_move_weight=300.0), 1, False),
    # Splits launched and pairs of groups drawn along the games, some or all (nodes 0 and 3
    # never met: a launch of those two restarts from a node the growth has not reached).
    (dict(BUSY, opponent_launch_share=0.5), 1, False),
    (dict(BUSY, opponent_pair_share=0.5), 1, False),
    (dict(NEIGHBOUR_ONLY, group_move_weight=300.0, opponent_launch_share=1.0,
          opponent_pair_share=1.0), 1, True),
    # No group moves during burn-in; from its end on, 10 times as many as there are groups then
    # (without them the chains would keep the one group they start with).
    (dict(NEIGHBOUR_ONLY, group_move_weight=0.0, group_move_weight_per_group=10.0), 1, False),
])
def test_partition_law_over_all_set_partitions(settings, starts, dispersed):
    # Scores and hyper-parameters fixed (the two densities are always free: no parameter
    # moves, so they keep their starting value): the visit frequencies of the 15 set partitions of four
    # nodes match the exact posterior within a total variation of 0.03 (a missing B! factor,
    # that is a wrong Hastings term in the group moves, moves them by 0.45).
    wins, ties = games_lists(4, FOUR_NODE_GAMES)
    exact = exact_partition_law(wins, ties, FOUR_NODE_SCORES)
    args = fixed_fit_args(wins, ties, 4, initial_scores=FOUR_NODE_SCORES, scores_fixed=True)
    state = engine_state(**args, num_chains=2, samples_per_chain=30000, sweeps_per_sample=1,
                        burn_sweeps=500, seed=3,
                        settings=_engine.MoveSettings(**dict(settings, parameter_weight=0.0)),
                        pilot_starts=starts, pilot_sweeps=100, dispersed_start=dispersed)
    seen = Counter(canonical(s["partition"]) for s in state[1])
    total = sum(seen.values())
    distance = 0.5 * sum(abs(exact[p] - seen[p] / total) for p in exact)
    report = {p: (round(exact[p], 4), round(seen[p] / total, 4)) for p in exact}
    assert distance < 0.03, report


THREE_NODE_GAMES = {(0, 1): (12.0, 6.0, 4.0), (1, 2): (5.0, 3.0, 0.0), (0, 2): (4.0, 1.0, 0.0)}


@pytest.mark.law
@pytest.mark.parametrize("settings, adapt, beta, replicas", [
    (BUSY, True, 1.0, 1),
    (BUSY, False, 1.0, 1),
    (dict(BUSY, score_hmc_trajectories=1), True, 1.0, 1),
    (HMC_ONLY, True, 1.0, 1),
    (HMC_ONLY, False, 1.0, 1),
    (HMC_ONLY, True, 0.4, 1),
    (HMC_ONLY, True, 1.0, 3),
    (NEWTON_ONLY, True, 1.0, 1),
    (NEWTON_ONLY, True, 0.4, 3),
    # Group shifts alone leave each node's place in its group: the single-node moves join them.
    (dict(NEWTON_ONLY, group_shift_moves=2), True, 1.0, 1),
    (dict(SHIFT_ONLY, score_weight=1.0), True, 0.4, 1),
    (CURVATURE, True, 1.0, 1),
    (CURVATURE, True, 0.4, 3),
])
def test_scores_of_three_nodes_match_numerical_integration(settings, adapt, beta, replicas):
    # The score posterior of test_sampling's three-node model (partition and every
    # hyper-parameter fixed), at the target replica's beta, with and without tempering
    # replicas below it: means and variances within Monte Carlo error.
    partition = [0, 0, 1]
    nu, d, g = 0.5, 1.0, 3.0
    wins, ties = games_lists(3, THREE_NODE_GAMES)
    state = engine_state(wins=wins, ties=ties, initial_partition=partition, partition_fixed=True,
                        initial_scores=[0.0] * 3, individual_depth=d, group_depth=g,
                        ties_parameter=nu, **FIXED_VALUES, num_chains=2, samples_per_chain=20000,
                        sweeps_per_sample=3, burn_sweeps=2000, seed=11, adapt=adapt, beta=beta,
                        num_tempering_chains=replicas, settings=_engine.MoveSettings(**settings))
    draws = np.array([s["scores"] for s in state[1]])
    assert_score_moments(draws, THREE_NODE_GAMES, partition, nu, d, g, beta)


@pytest.mark.law
@pytest.mark.parametrize("settings, dispersed, beta", [
    (HMC_ONLY, False, 1.0), (dict(BUSY, score_hmc_trajectories=1), False, 1.0),
    (dict(HMC_ONLY, **NEIGHBOUR), True, 1.0),
    (dict(BUSY, score_hmc_trajectories=1, opponent_launch_share=1.0, opponent_pair_share=0.7), False, 1.0),
    # Scores carried between groups, with every other move, also tempered.
    (dict(BUSY, score_hmc_trajectories=1, **SWITCH), True, 1.0),
    (dict(BUSY, score_hmc_trajectories=1, **SWITCH), False, 0.5),
    (dict(BUSY, score_hmc_trajectories=1, scan_max_games=100), True, 1.0),
    (dict(BUSY, score_hmc_trajectories=1, newton_score_weight=1.0, group_shift_moves=1), True, 1.0),
    (dict(BUSY, newton_score_weight=1.0, group_shift_moves=1), False, 0.5),
    # The joint score move with masses from the curvature, next to every other move, and as the
    # only score move beside the switch and single-site moves, tempered.
    (dict(BUSY, score_hmc_trajectories=1, score_hmc_curvature_masses=True), True, 1.0),
    (dict(CURVATURE, **SWITCH), False, 0.5),
])
def test_partitions_and_scores_of_three_nodes_match_the_joint_law(settings, dispersed, beta):
    # Partition and scores free, hyper-parameters fixed: the frequencies of the five set
    # partitions and the score moments match the exact joint law at beta, the scores integrated
    # on a grid for every partition (the joint score move then starts from partitions that the
    # other moves keep changing).
    nu, d, g = 0.5, 1.0, 3.0
    wins, ties = games_lists(3, THREE_NODE_GAMES)
    exact, mean, var = exact_joint_law(THREE_NODE_GAMES, 3, nu, d, g, beta)

    args = fixed_fit_args(wins, ties, 3, individual_depth=d, group_depth=g, ties_parameter=nu)
    state = engine_state(**args, num_chains=2, samples_per_chain=20000, sweeps_per_sample=2,
                        burn_sweeps=1000, seed=7, dispersed_start=dispersed, beta=beta,
                        settings=_engine.MoveSettings(**dict(settings, parameter_weight=0.0,
                                                             group_move_weight=300.0)))
    assert_joint_law(state, exact, mean, var)


@pytest.mark.law
@pytest.mark.parametrize("settings, beta, replicas", [
    (SWITCH_ONLY, 1.0, 1), (dict(SWITCH_ONLY, neighbour_uniform_share=1.0), 1.0, 1),
    (dict(SWITCH_ONLY, score_hmc_trajectories=1), 0.5, 1),
    # Proposals carried out and undone instead of evaluated in place (as for large groups).
    (dict(SWITCH_ONLY, evaluate_single_site_in_place=False), 1.0, 1),
    (dict(SWITCH_ONLY, evaluate_single_site_in_place=False), 0.5, 1),
    (SWITCH_ONLY, 1.0, 3),
    # Group scans, alone (also tempered, and evaluated by carrying the moves out) and of the one
    # node with at most 5 games (node 3) next to the switch moves.
    (SCAN_ONLY, 1.0, 1), (SCAN_ONLY, 0.5, 3),
    (dict(SCAN_ONLY, evaluate_single_site_in_place=False), 1.0, 1),
    (dict(SWITCH_ONLY, scan_max_games=5), 1.0, 1),
])
def test_moves_carrying_scores_keep_the_joint_law_of_four_nodes(settings, beta, replicas):
    # The switch move or the group scan as the only moves of the partition, two groups kept, on four nodes of
    # which two never met: groups of unequal sizes and opponents spread unevenly over them, so
    # that the proposal ratio of the target group matters. Frequencies of the seven partitions
    # into two groups and the score moments against the exact joint law, the scores integrated
    # on a coarser grid (the rectangle rule is exact to far below the Monte Carlo error for these
    # smooth densities).
    nu, d, g = 0.5, 1.0, 2.0
    wins, ties = games_lists(4, FOUR_NODE_GAMES)
    exact, mean, var = exact_joint_law(FOUR_NODE_GAMES, 4, nu, d, g, beta, groups=2, points=41)

    args = fixed_fit_args(wins, ties, 4, individual_depth=d, group_depth=g, ties_parameter=nu,
                          initial_partition=[0, 0, 1, 1])
    state = engine_state(**args, num_chains=2, samples_per_chain=20000, sweeps_per_sample=2,
                        burn_sweeps=1000, seed=5, beta=beta, num_tempering_chains=replicas,
                        settings=_engine.MoveSettings(**dict(settings, parameter_weight=0.0,
                                                             group_move_weight=0.0)))
    assert_joint_law(state, exact, mean, var)


@pytest.mark.law
@pytest.mark.parametrize("partition_fixed, beta, alone", [
    (True, 1.0, False), (False, 1.0, False), (False, 0.5, False), (False, 1.0, True), (True, 0.5, True),
])
def test_depth_rescale_moves_keep_the_law(partition_fixed, beta, alone):
    # individual_depth free: runs with the depth-rescale move (scores held) or the
    # spread-rescale move (groups' mean scores held) agree with a run with neither on the means
    # of the depths and of the scores and on E[s^2] within Monte Carlo error, with the
    # partition held at two groups and free (the spread move's Jacobian depends on the number
    # of groups), at beta. `alone`: group_depth fixed and the spread move the only move of
    # individual_depth (no parameter moves), against the parameter moves alone.
    partition = [0, 0, 1]
    games = {(0, 1): (6.0, 3.0, 2.0), (1, 2): (3.0, 2.0, 0.0), (0, 2): (3.0, 1.0, 0.0)}
    wins, ties = games_lists(3, games)
    runs = []
    if alone:
        variants = (dict(), dict(spread_rescale_moves=4, parameter_weight=0.0))
    else:
        # The last with the joint score move, whose masses from the curvature follow the depth.
        variants = (dict(), dict(depth_rescale_moves=4), dict(spread_rescale_moves=4),
                    dict(spread_rescale_moves=4, score_hmc_trajectories=1, score_hmc_curvature_masses=True))
    for rescales in variants:
        settings = {**BUSY, "depth_rescale_moves": 0, **rescales}
        state = engine_state(wins=wins, ties=ties, initial_partition=partition, partition_fixed=partition_fixed,
                            initial_scores=[0.0] * 3, ties_parameter=0.5, **FIXED_VALUES,
                            **(dict(group_depth=2.0) if alone else {}), beta=beta,
                            num_chains=2, samples_per_chain=20000, sweeps_per_sample=3,
                            burn_sweeps=1000, seed=5, settings=_engine.MoveSettings(**settings))
        columns = np.array([[s["individual_depth"], s["group_depth"], *s["scores"],
                             *np.square(s["scores"])] for s in state[1]])
        runs.append((columns.mean(axis=0), batch_standard_errors(columns)))
    assert_runs_agree(runs)


@pytest.mark.law
@pytest.mark.parametrize("partition_fixed, beta", [(True, 1.0), (False, 1.0), (False, 0.5)])
def test_prior_parameter_moves_keep_the_law(partition_fixed, beta):
    # The densities, the variations and group_depth free (individual_depth, the ties parameter
    # and the degree correction fixed): runs with blocks of their moves after every sweep, next
    # to the parameter moves and as their only moves, or during burn-in only (where the steps
    # adapt), and with the steps drawn from several scales, agree with a run of the parameter
    # moves alone on the means and second moments of those parameters and of the scores, with
    # the partition held at two groups and free, at beta.
    wins, ties = games_lists(4, FOUR_NODE_GAMES)
    runs = []
    for block in (dict(), dict(prior_parameter_moves=3), dict(prior_parameter_moves=3, parameter_weight=0.0),
                  dict(burn_in_parameter_moves=5), dict(parameter_step_scales=4),
                  dict(prior_parameter_moves=3, parameter_weight=0.0, parameter_step_scales=4)):
        state = engine_state(wins=wins, ties=ties, initial_partition=[0, 0, 1, 1], partition_fixed=partition_fixed,
                            initial_scores=[0.0] * 4, individual_depth=1.0, ties_parameter=0.5,
                            degree_correction=0.5, beta=beta, num_chains=2, samples_per_chain=20000,
                            sweeps_per_sample=3, burn_sweeps=1000, seed=9,
                            settings=_engine.MoveSettings(**{**BUSY, **block}))
        keys = ("density_in", "density_out", "variation_in", "variation_out", "group_depth")
        columns = np.array([[*(s[k] for k in keys), *s["scores"], *np.square([s[k] for k in keys])]
                            for s in state[1]])
        runs.append((columns.mean(axis=0), batch_standard_errors(columns)))
    assert_runs_agree(runs)


def test_parameter_steps_drawn_from_several_scales_take_the_smaller_ones():
    # With a fixed step far too wide for the densities and variations (games a hundredfold), the
    # moves that draw it from four scales (the step and 1/10, 1/100, 1/1000 of it) change them
    # far more often than the moves of the one wide step: the scales are drawn, not only accepted
    # by the settings. (About one sample in two has a move of each parameter at all.)
    wins, ties = games_lists(4, {pair: tuple(100 * w for w in games) for pair, games in FOUR_NODE_GAMES.items()})
    keys = ("density_in", "density_out", "variation_in", "variation_out")
    changed = {}
    for scales in (1, 4):
        state = engine_state(wins=wins, ties=ties, initial_partition=[0, 0, 1, 1], partition_fixed=True,
                            initial_scores=[0.0] * 4, individual_depth=1.0, ties_parameter=0.5,
                            degree_correction=0.5, num_chains=1, samples_per_chain=3000, sweeps_per_sample=1,
                            burn_sweeps=0, seed=3, adapt=False,
                            settings=_engine.MoveSettings(parameter_step=0.25, parameter_weight=10.0,
                                                          parameter_step_scales=scales))
        values = np.array([[s[k] for k in keys] for s in state[1]])
        changed[scales] = np.mean(np.diff(values, axis=0) != 0, axis=0)
    assert np.all(changed[4] > 1.4 * changed[1]), changed


def premier_league():
    import pykelvarn

    path = pathlib.Path(__file__).resolve().parent.parent / "data" / "premier_league_2008_2013.csv"
    comparisons = pykelvarn.read_comparisons(path)
    return comparisons.wins(), comparisons.ties()


@pytest.mark.skipif(not os.environ.get("KELVARN_SLOW_TESTS"), reason="slow: set KELVARN_SLOW_TESTS=1")
def test_premier_league_tuned_and_standard_agree():
    # Centred score means of the tuned engine and of fit_backend (many long chains, as its
    # chains mix slowly) agree within their Monte Carlo errors, taken from chain means.
    wins, ties = premier_league()
    n = len(wins)

    def centred_chain_means(samples, chains):
        scores = np.array([s["scores"] for s in samples])
        centred = scores - scores.mean(axis=1, keepdims=True)
        return centred.reshape(chains, -1, n).mean(axis=1)

    tuned = run_tuned(wins, ties, num_chains=4, samples_per_chain=1000, burn_sweeps=1000, seed=2)
    standard = kelvarn.fit_backend(wins, ties, initial_partition=[0] * n, initial_scores=[0.0] * n,
                                   num_chains=8, samples_per_chain=2000, burn_sweeps=2000, seed=2,
                                   timeout=1e9)
    a = centred_chain_means(tuned.__getstate__()[1], 4)
    b = centred_chain_means(standard.__getstate__()[1], 8)
    se = np.hypot(a.std(axis=0, ddof=1) / 2, b.std(axis=0, ddof=1) / math.sqrt(8))
    assert np.all(np.abs(a.mean(axis=0) - b.mean(axis=0)) < 4.5 * se + 0.02)


SMALL_DATA = dict(wins=[{1: 3.0, 2: 2.0}, {2: 1.0, 3: 2.0}, {0: 1.0, 3: 1.0}, {0: 2.0}],
                  ties=[{1: 1.0}, {0: 1.0}, {}, {}])


def small_fit(**kwargs):
    args = dict(SMALL_DATA, initial_partition=[0, 0, 1, 1], initial_scores=[0.0] * 4,
                num_chains=3, samples_per_chain=20, sweeps_per_sample=2, burn_sweeps=30, seed=4,
                settings=tuned_settings(4))
    args.update(kwargs)
    return engine_state(**args)


@pytest.mark.parametrize("tempering, starts, dispersed", [(1, 1, False), (3, 2, False), (1, 1, True),
                                                         (3, 2, True)])
def test_a_chain_run_alone_repeats_its_part_of_the_full_fit(tempering, starts, dispersed):
    args = dict(num_tempering_chains=tempering, pilot_starts=starts, pilot_sweeps=10,
                dispersed_start=dispersed)
    full = small_fit(**args)[1]
    assert [s["chain_id"] for s in full] == [0] * 20 + [1] * 20 + [2] * 20
    assert small_fit(chains=[2], **args)[1] == full[40:]
    assert small_fit(chains=[2, 0], **args)[1] == full[40:] + full[:20]


def spread_data(n=40, seed=3):
    """n players of spread strengths, about 20 games each."""
    rng = np.random.default_rng(seed)
    strength = np.linspace(-2.0, 2.0, n)
    wins = [dict() for _ in range(n)]
    for _ in range(10 * n):
        i, j = rng.choice(n, 2, replace=False)
        if rng.random() < 1 / (1 + math.exp(strength[j] - strength[i])):
            i, j = j, i
        wins[j][i] = wins[j].get(i, 0.0) + 1.0
    return wins, [dict() for _ in range(n)]


# No move at all: a sample shows the state the chain started from.
STILL = dict(single_site_weight=0.0, score_weight=0.0, group_score_weight=0.0, group_move_weight=0.0,
             parameter_weight=0.0)


@pytest.mark.parametrize("fixed", [{}, dict(partition_fixed=True), dict(scores_fixed=True),
                                   dict(num_groups_fixed=True)])
def test_dispersed_starts_differ_between_chains_and_keep_what_is_fixed(fixed):
    # Each chain's start, seen in its one sample: groups from 1 to ceil(2 sqrt 40) = 13 and scores spread around a crude estimate,
    # different in every chain; fixed parts stay at the given start.
    wins, ties = spread_data()
    n = len(wins)
    partition = [i % 2 for i in range(n)]
    scores = [0.25 * (i % 3) for i in range(n)]
    state = engine_state(wins=wins, ties=ties, initial_partition=partition, initial_scores=scores,
                        num_chains=8, samples_per_chain=1, sweeps_per_sample=1, burn_sweeps=0,
                        seed=5, settings=_engine.MoveSettings(**STILL),
                        dispersed_start=True, **fixed)
    firsts = state[1]
    groups = [s["num_groups"] for s in firsts]
    if fixed.get("partition_fixed") or fixed.get("num_groups_fixed"):
        assert set(groups) == {2}
    else:
        assert len(set(groups)) > 3 and max(groups) <= 13
    starts = np.array([s["scores"] for s in firsts])
    if fixed.get("scores_fixed"):
        assert np.all(starts == scores)
    else:
        # Better players start higher, but no two chains start alike.
        assert all(np.corrcoef(row, np.linspace(-2, 2, n))[0, 1] > 0.5 for row in starts)
        assert len({tuple(row) for row in starts}) == 8


def test_seeds_never_share_a_chain():
    # With the standard seeding, seed s chain 1 is seed s + 1 chain 0; here they differ.
    a = small_fit(seed=7, chains=[1])[1]
    b = small_fit(seed=8, chains=[0])[1]
    assert [s["scores"] for s in a] != [s["scores"] for s in b]
    assert small_fit(seed=7, chains=[1])[1] == a


def test_state_gives_a_result_with_every_summary():
    state = small_fit()
    result = result_from_state(state)
    assert result.num_samples == 60
    assert result.__getstate__() == state
    assert len(result.node_properties()["score_mean"]) == 4
    assert result.samples_df().shape == (60, 2 * 4 + 22)
    assert result.network_properties()["parameter"]


def test_progress_reports_every_stage_and_ends_complete():
    calls = []
    small_fit(samples_per_chain=2000, burn_sweeps=2000, progress=lambda *a: calls.append(a),
              poll_interval=0.01)
    assert calls[-1] == ("sampling", 6000, 6000)
    assert {stage for stage, _, _ in calls} <= {"warmup", "burn-in", "sampling"}
    for stage, done, total in calls:
        assert 0 <= done <= total


def test_an_error_in_the_progress_callback_stops_the_chains_and_propagates():
    def fail(stage, done, total):
        raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here"):
        small_fit(samples_per_chain=10**6, progress=fail, poll_interval=0.01)


def test_timeout_returns_what_the_chains_have():
    assert small_fit(timeout=0.0)[1] == []
    assert len(small_fit(timeout=None)[1]) == 60


INTERRUPT_CODE = r"""
import os, signal, sys, threading, time
from pykelvarn import _engine
wins = [{{1: 3.0, 2: 2.0}}, {{2: 1.0}}, {{0: 1.0}}]
ties = [{{1: 1.0}}, {{0: 1.0}}, {{}}]
threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    _engine.fit(wins=wins, ties=ties, initial_partition=[0, 0, 0], initial_scores=[0.0] * 3,
                num_chains=2, samples_per_chain=10**6, burn_sweeps=10)
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - start < 30)
"""


def test_ctrl_c_stops_the_chains_and_raises_keyboard_interrupt(run_python):
    result = run_python(INTERRUPT_CODE.replace("{{", "{").replace("}}", "}"), timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "interrupted True"


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(chains=[3]), ValueError, "chains: index 3"),
    (dict(chains=[-1]), ValueError, "chains: index -1"),
    (dict(timeout=float("nan")), ValueError, "timeout"),
    (dict(target_acceptance=1.0), ValueError, "target_acceptance"),
    (dict(pilot_starts=0), ValueError, "pilot_starts"),
    (dict(settings=_engine.MoveSettings(score_step=0.5)), ValueError, "score_step must not exceed"),
    (dict(settings=_engine.MoveSettings(group_score_step=0.0)), ValueError, "group_score_step"),
    (dict(settings=_engine.MoveSettings(group_move_weight=-1.0)), ValueError, "group_move_weight"),
    (dict(settings=_engine.MoveSettings(score_hmc_steps=0)), ValueError, "score_hmc_steps"),
    (dict(settings=_engine.MoveSettings(score_hmc_step=math.inf)), ValueError, "score_hmc_step"),
    (dict(settings=_engine.MoveSettings(neighbour_weight=-1.0)), ValueError, "neighbour_weight"),
    (dict(settings=_engine.MoveSettings(switch_weight=-1.0)), ValueError, "switch_weight"),
    (dict(settings=_engine.MoveSettings(scan_max_games=-1)), ValueError, "scan_max_games"),
    (dict(settings=_engine.MoveSettings(newton_score_weight=-1.0)), ValueError, "newton_score_weight"),
    (dict(settings=_engine.MoveSettings(group_shift_moves=-1)), ValueError, "group_shift_moves"),
    (dict(settings=_engine.MoveSettings(spread_rescale_moves=-1)), ValueError, "spread_rescale_moves"),
    (dict(settings=_engine.MoveSettings(spread_rescale_step=0.0)), ValueError, "spread_rescale_step"),
    (dict(settings=_engine.MoveSettings(prior_parameter_moves=-1)), ValueError, "prior_parameter_moves"),
    (dict(settings=_engine.MoveSettings(burn_in_parameter_moves=-1)), ValueError, "burn_in_parameter_moves"),
    (dict(settings=_engine.MoveSettings(parameter_step_scales=0)), ValueError, "parameter_step_scales"),
    (dict(settings=_engine.MoveSettings(parameter_step_scales=13)), ValueError, "parameter_step_scales"),
    (dict(settings=_engine.MoveSettings(group_move_weight_per_group=-1.0)), ValueError, "group_move_weight_per_group"),
    (dict(settings=_engine.MoveSettings(neighbour_uniform_share=0.0)), ValueError, "neighbour_uniform_share"),
    (dict(settings=_engine.MoveSettings(opponent_launch_share=1.5)), ValueError, "opponent_launch_share"),
    (dict(settings=_engine.MoveSettings(opponent_launch_share=-0.1)), ValueError, "opponent_launch_share"),
    (dict(settings=_engine.MoveSettings(opponent_pair_share=1.5)), ValueError, "opponent_pair_share"),
    (dict(progress=3), TypeError, "progress"),
    (dict(initial_partition=[0, 0, 2, 2]), ValueError, "no node in group 1"),
])
def test_bad_arguments_are_refused(kwargs, error, message):
    with pytest.raises(error, match=message):
        small_fit(**kwargs)


def test_move_settings_take_known_names_only():
    s = _engine.MoveSettings(score_step=0.1, group_move_weight=5.0)
    assert s.as_dict()["score_step"] == 0.1 and s.group_move_weight == 5.0
    assert _engine.MoveSettings().as_dict()["score_step"] == 0.01
    assert _engine.MoveSettings().score_hmc_trajectories == 0  # off unless chosen
    assert _engine.MoveSettings().neighbour_weight == 0.0
    with pytest.raises(TypeError, match="no setting 'score_stepp'"):
        _engine.MoveSettings(score_stepp=0.1)
