"""The sampler targets the right distribution: score moments against numerical integration,
and recovery of planted score tiers."""
import math
import random
from collections import Counter

import numpy as np
import pytest

import kelvarn

FIXED = dict(variation_in_fixed=True, variation_out_fixed=True, degree_correction_fixed=True,
             individual_depth_fixed=True, group_depth_fixed=True, ties_parameter_fixed=True)


def score_grid_law(games, partition, nu, d, g, beta=1.0, half_width=8.0, points=141):
    """Mean and variance of every score under exp(-beta H_Adir_G_A_s_nu - H_s_G_b_depths), the
    density of the scaled scores x (scores s = d x), by a rectangle rule on a grid; and the log
    of its integral over x, up to a constant of n, the games and nu."""
    n = len(partition)
    axis = np.linspace(-half_width, half_width, points)
    x = np.meshgrid(*([axis] * n), indexing="ij")
    s = [d * xi for xi in x]
    log_nu = math.log(nu)
    energy = np.zeros_like(x[0])
    for (i, j), (w_ij, w_ji, t) in games.items():
        mixed = log_nu + (s[i] + s[j]) / 2
        L = np.logaddexp(np.logaddexp(s[i], s[j]), mixed)
        energy -= beta * (w_ij * (s[i] - L) + w_ji * (s[j] - L) + t * (mixed - L))
    tau2 = g * g / (d * d)
    for xi in x:
        energy += xi * xi
    for r in set(partition):
        members = [i for i in range(n) if partition[i] == r]
        S = sum(x[i] for i in members)
        c = 1 + len(members) * tau2
        energy += 0.5 * math.log(c) - tau2 * S * S / c
    weight = np.exp(-(energy - energy.min()))
    total = weight.sum()
    weight /= total
    means = [float((weight * si).sum()) for si in s]
    variances = [float((weight * (si - mu) ** 2).sum()) for si, mu in zip(s, means)]
    return np.array(means), np.array(variances), math.log(total) - float(energy.min())


def exact_score_moments(games, partition, nu, d, g, beta=1.0):
    """Mean and variance of every score under exp(-beta H_Adir_G_A_s_nu - H_s_G_b_depths)."""
    means, variances, _ = score_grid_law(games, partition, nu, d, g, beta)
    return means, variances


def batch_standard_errors(samples, batches=40):
    """Standard errors of the means of the columns, from means of contiguous batches."""
    usable = len(samples) - len(samples) % batches
    batch_means = samples[:usable].reshape(batches, -1, samples.shape[1]).mean(axis=1)
    return batch_means.std(axis=0, ddof=1) / math.sqrt(batches)


def assert_score_moments(draws, games, partition, nu, d, g, beta=1.0, exact=None):
    """Score draws (one row per sample) have the exact posterior means and variances (at
    `beta`, or `exact` = (means, variances) when given), within 4.5 batch-means standard errors."""
    exact_mean, exact_var = exact if exact is not None else exact_score_moments(games, partition, nu, d, g, beta)
    mean = draws.mean(axis=0)
    se_mean = batch_standard_errors(draws)
    centred = (draws - exact_mean) ** 2
    var = centred.mean(axis=0)
    se_var = batch_standard_errors(centred)
    report = f"mean {mean} vs {exact_mean} (se {se_mean}); var {var} vs {exact_var} (se {se_var})"
    assert np.all(np.abs(mean - exact_mean) < 4.5 * se_mean + 1e-3), report
    assert np.all(np.abs(var - exact_var) < 4.5 * se_var + 1e-3), report


@pytest.mark.law
def test_sampled_scores_match_the_posterior_moments():
    # Three nodes, two of them in one group; many games between the grouped pair so that
    # their score difference is well determined.
    partition = [0, 0, 1]
    games = {(0, 1): (12.0, 6.0, 4.0), (1, 2): (5.0, 3.0, 0.0), (0, 2): (4.0, 1.0, 0.0)}
    nu, d, g = 0.5, 1.0, 3.0
    wins = [dict() for _ in range(3)]
    ties = [dict() for _ in range(3)]
    for (i, j), (w_ij, w_ji, t) in games.items():
        wins[i][j] = w_ij
        wins[j][i] = w_ji
        if t:
            ties[i][j] = ties[j][i] = t
    m = kelvarn.MCMC(wins, ties, partition=partition, partition_fixed=True, scores=[0.0] * 3,
                     num_groups=2, variation_in=0.5, variation_out=0.5, degree_correction=0.5,
                     individual_depth=d, group_depth=g, ties_parameter=nu, seed=11, **FIXED)
    m.MCMC_sweep(1.0, 5000)  # burn-in
    draws = []
    for _ in range(20000):
        m.MCMC_sweep(1.0, 20)
        draws.append(m.scores)
    draws = np.array(draws)

    assert_score_moments(draws, games, partition, nu, d, g)


def adjusted_rand_index(a, b):
    pairs = lambda k: k * (k - 1) // 2  # noqa: E731
    joint = sum(pairs(v) for v in Counter(zip(a, b)).values())
    left = sum(pairs(v) for v in Counter(a).values())
    right = sum(pairs(v) for v in Counter(b).values())
    expected = left * right / pairs(len(a))
    best = (left + right) / 2
    return (joint - expected) / (best - expected)


@pytest.mark.parametrize("a, b, value", [
    ([0, 0, 1, 1], [5, 5, 2, 2], 1.0),
    ([0, 0, 1, 1, 2, 2], [0, 1, 0, 1, 0, 1], -4 / 11),
])
def test_adjusted_rand_index(a, b, value):
    assert adjusted_rand_index(a, b) == pytest.approx(value)


@pytest.mark.parametrize("seed", [1, 2])
def test_planted_tiers_are_recovered_from_one_group(seed):
    # Three tiers of 20 nodes with scores -3, 0, 3; most games are played inside a tier.
    rng = random.Random(4)
    n, per_tier = 60, 20
    truth = [i // per_tier for i in range(n)]
    strength = [3.0 * (t - 1) for t in truth]
    wins = [dict() for _ in range(n)]
    for i in range(n):
        for j in range(i + 1, n):
            if rng.random() < (0.7 if truth[i] == truth[j] else 0.1):
                if rng.random() < 1 / (1 + math.exp(strength[j] - strength[i])):
                    wins[i][j] = 1.0
                else:
                    wins[j][i] = 1.0
    won = [sum(w.values()) for w in wins]
    lost = [sum(wins[j].get(i, 0.0) for j in range(n)) for i in range(n)]
    start_scores = [math.log((won[i] + 1) / (lost[i] + 1)) for i in range(n)]
    m = kelvarn.MCMC(wins, [dict() for _ in range(n)], partition=[0] * n, scores=start_scores,
                     num_groups=1, degree_correction=0.5, variation_in=0.5, variation_out=0.5,
                     ties_parameter=0.1, ties_parameter_fixed=True, individual_depth=1.0,
                     individual_depth_fixed=True, group_depth=3.0, group_depth_fixed=True,
                     seed=seed)
    m.MCMC_sweep(1.0, 3000)
    ari = adjusted_rand_index(m.partition, truth)
    print(f"planted tiers, seed {seed}: {m.num_groups} groups, adjusted Rand index {ari:.3f}")
    assert ari > 0.9


@pytest.mark.law
@pytest.mark.parametrize("games", [{}, {(0, 1): (1.0, 0.0, 0.0), (1, 2): (1.0, 0.0, 0.0),
                                        (0, 2): (0.0, 1.0, 0.0)}], ids=["no games", "weak ring"])
@pytest.mark.parametrize("replicas", [1, 2, 3, 4])
def test_tempered_chains_sample_the_posterior_at_the_target_replica(games, replicas):
    # Tempering changes how the chain moves, never what the replica at beta = 1 samples: the
    # hotter replicas sample the power posterior, whose priors (here the score prior) are not
    # tempered, and exchanges with them keep the target's law. A tempered score prior gave
    # E[s^2] = 1.3 to 1.4 instead of 1.0 without games.
    partition, nu, d, g = [0, 0, 1], 1.0, 1.0, 1.0
    wins = [dict() for _ in range(3)]
    for (i, j), (w_ij, w_ji, _) in games.items():
        if w_ij:
            wins[i][j] = w_ij
        if w_ji:
            wins[j][i] = w_ji
    means, variances = exact_score_moments(games, partition, nu, d, g)
    exact = float(np.mean(variances + means ** 2))
    result = kelvarn.fit_backend(
        wins, [{}, {}, {}], initial_partition=partition, partition_fixed=True,
        initial_scores=[0.0] * 3, variation_in=0.5, variation_out=0.5, degree_correction=0.5,
        individual_depth=d, group_depth=g, ties_parameter=nu, num_chains=2,
        samples_per_chain=6000, sweeps_per_sample=20, burn_sweeps=200,
        num_tempering_chains=replicas, seed=11, timeout=600.0)
    squares = np.array([[np.mean(np.square(s["scores"]))] for s in result.__getstate__()[1]])
    assert len(squares) == 12000
    error = batch_standard_errors(squares)[0]
    assert abs(squares.mean() - exact) < max(4 * error, 0.05), (squares.mean(), exact, error)
