"""The home advantage: its law in the tuned engine (numerical integration), the games split by venue
from the table to the engine, and what the front end makes of it (parameters, predict, files)."""
import math
import random
import warnings

import numpy as np
import pandas as pd
import pytest

import kelvarn
import pykelvarn
from pykelvarn import _engine
from pykelvarn.fit import make_plan
from pykelvarn.result import davidson_probabilities
from test_engine import BUSY, FIXED_VALUES, HMC_ONLY, canonical, partition_mixture, set_partitions
from test_sampling import FIXED, assert_score_moments

# Two sides that met at both homes and on neutral ground: (home, away) -> (home wins, draws, away
# wins), and (0, 1) -> (wins of 0, wins of 1, draws) at a neutral venue.
VENUE_GAMES = {(0, 1): (5.0, 2.0, 1.0), (1, 0): (3.0, 2.0, 2.0)}
NEUTRAL_GAMES = {(0, 1): (1.0, 2.0, 1.0)}
NU, D, G = 0.5, 1.0, 3.0


def venue_grid_law(partition, beta=1.0, points=121, width=7.0, eta_width=4.0, venue_games=VENUE_GAMES,
                   neutral_games=NEUTRAL_GAMES):
    """Means and variances of (s_0, .., s_{n-1}, eta) under exp(-beta H_Adir_G_A_s_nu - H_s_G_b_depths)
    with the home side's score raised by eta and eta's normal prior (sd 1) in the score prior, by a
    rectangle rule on a grid of (x_0, .., x_{n-1}, eta); and the log of its integral (up to a
    constant)."""
    n = len(partition)
    axis = np.linspace(-width, width, points)
    grid = np.meshgrid(*([axis] * n + [np.linspace(-eta_width, eta_width, points)]), indexing="ij",
                       sparse=True)
    xs, eta = grid[:n], grid[n]
    s = [D * x for x in xs]

    def log_p(a, b):
        mixed = math.log(NU) + (a + b) / 2
        norm = np.logaddexp(np.logaddexp(a, b), mixed)
        return a - norm, mixed - norm, b - norm

    energy = np.zeros((points,) * (n + 1))
    for (h, a), (home_wins, draws, away_wins) in venue_games.items():
        won, drawn, lost = log_p(s[h] + eta, s[a])
        energy -= beta * (home_wins * won + draws * drawn + away_wins * lost)
    for (i, j), (w_ij, w_ji, t) in neutral_games.items():
        won, drawn, lost = log_p(s[i], s[j])
        energy -= beta * (w_ij * won + t * drawn + w_ji * lost)
    energy += sum(x ** 2 for x in xs) + 0.5 * eta ** 2
    tau2 = G * G / (D * D)
    for r in set(partition):
        members = [x for x, p in zip(xs, partition) if p == r]
        c = 1 + len(members) * tau2
        total = sum(members)
        energy += 0.5 * math.log(c) - tau2 * total * total / c
    weight = np.exp(-(energy - energy.min()))
    z = weight.sum()
    weight /= z
    values = s + [eta]
    means = np.array([(weight * v).sum() for v in values])
    variances = np.array([(weight * (v - m) ** 2).sum() for v, m in zip(values, means)])
    return means, variances, math.log(z) - float(energy.min())


def engine_data(n=2, venue_games=VENUE_GAMES, neutral_games=NEUTRAL_GAMES):
    """The games above as the engine takes them: neutral wins and ties, and the venue lists."""
    wins, ties = [dict() for _ in range(n)], [dict() for _ in range(n)]
    for (i, j), (w_ij, w_ji, t) in neutral_games.items():
        wins[i][j], wins[j][i] = w_ij, w_ji
        ties[i][j] = ties[j][i] = t
    home_wins, home_draws, away_wins = ([dict() for _ in range(n)] for _ in range(3))
    for (h, a), counts in venue_games.items():
        for table, w in zip((home_wins, home_draws, away_wins), counts):
            if w:
                table[h][a] = w
    return dict(wins=wins, ties=ties, home_wins=home_wins, home_draws=home_draws, away_wins=away_wins)


def block_model_games(n, venue_games, neutral_games):
    """Every game as the block-model terms see it, whatever its venue: wins and ties lists."""
    wins, ties = [dict() for _ in range(n)], [dict() for _ in range(n)]

    def add(table, i, j, w):
        if w:
            table[i][j] = table[i].get(j, 0.0) + w

    for (h, a), (home_wins, draws, away_wins) in venue_games.items():
        add(wins, h, a, home_wins)
        add(wins, a, h, away_wins)
        add(ties, h, a, draws)
        add(ties, a, h, draws)
    for (i, j), (w_ij, w_ji, t) in neutral_games.items():
        add(wins, i, j, w_ij)
        add(wins, j, i, w_ji)
        add(ties, i, j, t)
        add(ties, j, i, t)
    return wins, ties


def draws_of(samples):
    return np.column_stack([samples["scores"], samples["home_advantage"]])


# Every move that touches the scores or the home advantage: single-node and group-score moves with
# the home advantage's own move; the joint score move alone (the home advantage moves with the
# scores); all of them together.
OWN_MOVE = dict(BUSY, home_advantage_moves=2)
HMC_WITH_HOME = dict(HMC_ONLY, home_advantage_moves=0)
EVERYTHING = dict(BUSY, home_advantage_moves=1, score_hmc_trajectories=1)
# Trajectories of one leapfrog step, four after every sweep: each after the first starts from the
# gradient the one before it ended at, which goes straight into its proposal.
FOLLOWING = dict(HMC_WITH_HOME, score_hmc_trajectories=4, score_hmc_steps=1, score_hmc_step=0.8)
# Newton-step proposals of one score and of the shifts of both groups, with the home advantage's
# own move.
NEWTON = dict(score_weight=0.0, group_score_weight=0.0, newton_score_weight=1.0, group_shift_moves=1,
              home_advantage_moves=1)


@pytest.mark.parametrize("settings, adapt, beta, replicas", [
    (OWN_MOVE, True, 1.0, 1),
    (OWN_MOVE, False, 1.0, 1),
    (HMC_WITH_HOME, True, 1.0, 1),
    (HMC_WITH_HOME, False, 1.0, 1),
    (HMC_WITH_HOME, True, 0.4, 1),
    (EVERYTHING, True, 1.0, 3),
    (FOLLOWING, False, 1.0, 1),
    (NEWTON, True, 1.0, 1),
    (NEWTON, True, 0.4, 3),
], ids=["own move", "own move, fixed steps", "joint move", "joint move, fixed steps", "joint move, beta 0.4",
        "all moves, 3 replicas", "following joint moves", "Newton steps", "Newton steps, beta 0.4, 3 replicas"])
def test_scores_and_home_advantage_match_numerical_integration(settings, adapt, beta, replicas):
    # Partition and hyper-parameters fixed: the means and variances of both scores and of the home
    # advantage match the grid. The home advantage applied to the away side, its prior left out of
    # a move, or a following trajectory started from a stale gradient moves its mean by several
    # standard errors.
    state = _engine.fit(**engine_data(), initial_partition=[0, 1], partition_fixed=True,
                        initial_scores=[0.0, 0.0], individual_depth=D, group_depth=G, ties_parameter=NU,
                        **FIXED_VALUES, num_chains=2, samples_per_chain=15000, sweeps_per_sample=3,
                        burn_sweeps=1500, seed=13, adapt=adapt, beta=beta, num_tempering_chains=replicas,
                        settings=_engine.MoveSettings(**settings))
    means, variances, _ = venue_grid_law([0, 1], beta)
    assert_score_moments(draws_of(state), None, None, NU, D, G, exact=(means, variances))


def test_partition_scores_and_home_advantage_match_the_joint_law():
    # The partition free as well: the frequencies of the two set partitions and the moments of the
    # scores and the home advantage match the joint law (the scores and eta integrated per partition).
    data = engine_data()
    log_weights, moments = {}, {}
    for p in set_partitions(2):
        mean, var, log_z = venue_grid_law(list(p))
        # The block-model terms see every game, at a venue or not: 0 beat 1 eight times, 1 beat 0
        # six times, five draws.
        games = kelvarn.MCMC([{1: 8.0}, {0: 6.0}], [{1: 5.0}, {0: 5.0}], partition=list(p),
                             scores=[0.0, 0.0], num_groups=max(p) + 1, individual_depth=D, group_depth=G,
                             ties_parameter=NU, **FIXED_VALUES, **FIXED)
        log_weights[p] = -(games.H_A_G_b + games.H_b) + math.log(math.factorial(max(p) + 1)) + log_z
        moments[p] = mean, var
    exact, mean, var = partition_mixture(log_weights, moments)

    state = _engine.fit(**data, initial_partition=[0, 0], initial_scores=[0.0, 0.0], individual_depth=D,
                        group_depth=G, ties_parameter=NU, **FIXED_VALUES, num_chains=2, samples_per_chain=15000,
                        sweeps_per_sample=3, burn_sweeps=1000, seed=5,
                        settings=_engine.MoveSettings(**dict(EVERYTHING, parameter_weight=0.0)))
    partitions = [canonical(row.tolist()) for row in state["partition"]]
    seen = {p: sum(q == p for q in partitions) / len(partitions) for p in exact}
    assert max(abs(exact[p] - seen[p]) for p in exact) < 0.03, (exact, seen)
    assert_score_moments(draws_of(state), None, None, NU, D, G, exact=(mean, var))


# Three sides whose games went to the home side nearly always: the group scan weighs a node's
# games at the carried score with the home side's advantage on the right side of each.
THREE_VENUE_GAMES = {(0, 1): (5.0, 0.0, 0.0), (1, 0): (5.0, 0.0, 0.0), (1, 2): (4.0, 1.0, 0.0),
                     (2, 1): (3.0, 0.0, 1.0), (0, 2): (4.0, 0.0, 0.0)}
THREE_NEUTRAL_GAMES = {}


@pytest.mark.law
@pytest.mark.parametrize("beta, in_place", [(1.0, True), (0.5, True), (1.0, False)])
def test_group_scans_keep_the_joint_law_with_home_sides(beta, in_place):
    # Group scans as the only moves of the partition (two groups kept) on three sides with home
    # games, with the home advantage's own move: the frequencies of the three partitions into two
    # groups and the moments of the scores and the home advantage match the joint law. The
    # advantage put on the away side in the scan's terms makes a partition of 3 % in law one of
    # 15 %.
    log_weights, moments = {}, {}
    wins, ties = block_model_games(3, THREE_VENUE_GAMES, THREE_NEUTRAL_GAMES)
    for p in set_partitions(3):
        if max(p) != 1:
            continue
        mean, var, log_z = venue_grid_law(list(p), beta, points=41, venue_games=THREE_VENUE_GAMES,
                                          neutral_games=THREE_NEUTRAL_GAMES)
        games = kelvarn.MCMC(wins, ties, partition=list(p), scores=[0.0] * 3, num_groups=2, individual_depth=D,
                             group_depth=G, ties_parameter=NU, **FIXED_VALUES, **FIXED)
        log_weights[p] = -beta * games.H_A_G_b - games.H_b + math.log(2) + log_z
        moments[p] = mean, var
    exact, mean, var = partition_mixture(log_weights, moments)

    scans = dict(single_site_weight=0.0, scan_max_games=100, home_advantage_moves=1, parameter_weight=0.0,
                 group_move_weight=0.0, evaluate_single_site_in_place=in_place)
    state = _engine.fit(**engine_data(3, THREE_VENUE_GAMES, THREE_NEUTRAL_GAMES), initial_partition=[0, 0, 1],
                        initial_scores=[0.0] * 3, individual_depth=D, group_depth=G, ties_parameter=NU,
                        **FIXED_VALUES, num_chains=2, samples_per_chain=15000, sweeps_per_sample=3,
                        burn_sweeps=1000, seed=5, beta=beta, settings=_engine.MoveSettings(**scans))
    partitions = [canonical(row.tolist()) for row in state["partition"]]
    seen = {p: sum(q == p for q in partitions) / len(partitions) for p in exact}
    assert max(abs(exact[p] - seen[p]) for p in exact) < 0.03, (exact, seen)
    assert_score_moments(draws_of(state), None, None, NU, D, G, exact=(mean, var))


@pytest.mark.parametrize("change, message", [
    (dict(home_wins=[{5: 1.0}, {}]), r"home_wins\[0\]\[5\]: node 5 is outside 0 .. 1"),
    (dict(away_wins=[{}, {1: 1.0}]), r"away_wins\[1\]\[1\]: a node cannot play itself"),
    (dict(home_draws=[{1: 0.0}, {}]), r"home_draws\[0\]\[1\]: weights must be positive and finite"),
    (dict(home_wins=[{1: float("nan")}, {}]), "weights must be positive and finite"),
    (dict(home_wins=[{}, {}, {0: 1.0}]), "home_wins lists 3 home nodes for 2 nodes"),
])
def test_bad_venue_lists_are_refused_before_any_chain_runs(change, message):
    args = dict(engine_data(), **change)
    with pytest.raises(ValueError, match=message):
        _engine.fit(**args, initial_partition=[0, 0], initial_scores=[0.0, 0.0], samples_per_chain=1)


# ----- from the table to the engine ------------------------------------------------------------------

GAMES = pd.DataFrame({
    "home": ["a", "b", "a", "c", "b", "a"],
    "away": ["b", "a", "c", "a", "c", "b"],
    "result": ["H", "H", "D", "A", "H", "A"],
    "neutral": [0, 0, 0, 0, 1, 1],
})


def test_games_split_by_venue_keep_who_played_at_home():
    split = pykelvarn.read_comparisons(GAMES).split_by_venue()
    # Neutral: b beat c, b beat a (the away side won). At a home: a beat b, b beat a, a drew c, a won at c.
    assert split["wins"] == [{}, {2: 1.0, 0: 1.0}, {}]
    assert split["ties"] == [{}, {}, {}]
    assert split["home_wins"] == [{1: 1.0}, {0: 1.0}, {}]
    assert split["home_draws"] == [{2: 1.0}, {}, {}]
    assert split["away_wins"] == [{}, {}, {0: 1.0}]


@pytest.mark.parametrize("data, kwargs, venue", [
    (GAMES, {}, True),
    (GAMES, dict(home_advantage=False), False),
    (GAMES, dict(engine="specified"), False),
    (GAMES.assign(neutral=1), {}, False),
    (pd.DataFrame({"winner": ["a", "b"], "loser": ["b", "c"]}), {}, False),
])
def test_home_advantage_is_on_by_default_where_there_are_home_sides(data, kwargs, venue):
    plan, comparisons = make_plan(data, seed=1, **kwargs)
    assert (plan.venue is not None) == venue
    # The engine sees every game once, at a venue or on neutral ground.
    counted = sum(sum(row.values()) for row in plan.wins) + sum(sum(row.values()) for row in plan.ties) / 2
    if venue:
        counted += sum(sum(row.values()) for key in ("home_wins", "home_draws", "away_wins")
                       for row in plan.venue[key])
    assert counted == comparisons.games["weight"].sum()


@pytest.mark.parametrize("data, kwargs, message", [
    (GAMES, dict(home_advantage=True, engine="specified"), 'needs engine="tuned"'),
    (GAMES.assign(neutral=1), dict(home_advantage=True), "needs games with a home side"),
    (GAMES, dict(home_advantage="yes"), "home_advantage"),
    (GAMES.assign(neutral=["maybe"] * 6), {}, "row 0: column 'neutral' holds 'maybe', which is not a neutral flag"),
])
def test_impossible_home_advantage_settings_are_refused(data, kwargs, message):
    with pytest.raises((ValueError, TypeError), match=message):
        make_plan(data, seed=1, **kwargs)


def test_without_home_advantage_the_samples_are_those_of_the_winner_loser_table():
    # Turned off, the venue leaves no trace: the same games read without home sides give the same samples.
    games = GAMES.drop(columns="neutral")
    comparisons = pykelvarn.read_comparisons(games)
    plain = pd.DataFrame({"winner": comparisons.games["winner"], "loser": comparisons.games["loser"],
                          "draw": comparisons.games["draw"]})
    run = dict(num_chains=2, samples_per_chain=30, burn_sweeps=10, thinning=1, seed=4, progress=False)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pykelvarn.FitWarning)
        off = pykelvarn.fit(games, home_advantage=False, **run)
        reference = pykelvarn.fit(plain, **run)
    assert off.home_advantage is None and "home_advantage" not in off.parameters().index
    assert off.fit_result.__getstate__() == reference.fit_result.__getstate__()


# ----- what the front end makes of it ----------------------------------------------------------------

def season(rng, strength, eta, nu=0.8, rounds=2):
    """Every pair meets `rounds` times at each home under Davidson's rule with home advantage eta."""
    rows = []
    names = [f"t{i:02d}" for i in range(len(strength))]
    for _ in range(rounds):
        for h in range(len(strength)):
            for a in range(len(strength)):
                if h != a:
                    x, y = strength[h] + eta, strength[a]
                    w = np.array([math.exp(x), nu * math.exp((x + y) / 2), math.exp(y)])
                    outcome = rng.choices([1, 0, -1], weights=w)[0]
                    rows.append((names[h], names[a], outcome))
    return pd.DataFrame(rows, columns=["home", "away", "result"])


@pytest.fixture(scope="module")
def home_result():
    rng = random.Random(7)
    strength = [rng.gauss(0, 0.6) for _ in range(12)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pykelvarn.FitWarning)
        return pykelvarn.fit(season(rng, strength, eta=0.5, rounds=3), num_chains=2, samples_per_chain=300,
                             burn_sweeps=100, thinning=1, seed=2, progress=False)


def test_the_home_advantage_is_recovered_and_reported(home_result):
    summary = home_result.home_advantage_summary(prob=0.95)
    assert summary["hdi_lo"] < 0.5 < summary["hdi_hi"] and summary["hdi_lo"] > 0.1
    row = home_result.parameters(prob=0.95).loc["home_advantage"]
    assert row["mean"] == pytest.approx(summary["mean"]) and row["hdi_lo"] == pytest.approx(summary["hdi_lo"])
    assert summary["p_home_win"] - summary["p_neutral_win"] == pytest.approx(summary["home_win_gain"])
    text = home_result.describe_home_advantage(prob=0.95)
    assert text.startswith(f"home advantage: +{summary['mean']:.2f} ({summary['hdi_lo']:.2f} to ")
    assert f"a home win {100 * summary['home_win_gain']:.0f} points more likely between equal sides" in text
    assert "home_advantage" in home_result.diagnostics(warn=False).index
    assert np.array_equal(home_result.samples()["home_advantage"], home_result.home_advantage)


def test_predict_puts_the_home_side_at_home_unless_neutral(home_result):
    pairs = pd.DataFrame({"home": ["t00", "t01", "t00"], "away": ["t01", "t00", "t01"],
                          "neutral": ["no", "no", "yes"]})
    p = home_result.predict(pairs)[["p_win", "p_draw", "p_loss"]].to_numpy()
    neutral = home_result.head_to_head("t00", "t01").to_numpy()
    assert np.allclose(p[2], neutral)
    # At home each side does better than on neutral ground, and better than it does away.
    assert p[0, 0] > neutral[0] and p[1, 0] > neutral[2]
    assert p[0, 0] > p[1, 2] and p[1, 0] > p[0, 2]
    assert np.allclose(p.sum(axis=1), 1.0)
    # The law used at home is the FitResult's own at a neutral venue, the home score raised.
    a = home_result.arrays()
    at_neutral = davidson_probabilities(a["scores"][:, 0], a["scores"][:, 1], a["ties_parameter"]).mean(axis=1)
    assert np.allclose(at_neutral, neutral, rtol=1e-12)


def test_the_home_advantage_survives_save_and_load_and_older_files_still_load(home_result, tmp_path):
    path = tmp_path / "fit.npz"
    home_result.save(path)
    loaded = pykelvarn.load(path)
    assert np.array_equal(loaded.home_advantage, home_result.home_advantage)
    pd.testing.assert_frame_equal(loaded.parameters(), home_result.parameters())
    # A file written before the home advantage existed: the same arrays without it.
    with np.load(path, allow_pickle=False) as f:
        arrays = {key: f[key] for key in f.files if key != "home_advantage"}
    older = tmp_path / "older.npz"
    np.savez_compressed(older, **arrays)
    old = pykelvarn.load(older)
    assert old.home_advantage is None and "home_advantage" not in old.parameters().index
    assert old.describe_home_advantage() is None
    pd.testing.assert_frame_equal(old.ratings(), home_result.ratings())
    arrays["home_advantage"] = arrays["beta"][:3]
    broken = tmp_path / "broken.npz"
    np.savez_compressed(broken, **arrays)
    with pytest.raises(ValueError, match="home_advantage. does not hold one value per sample"):
        pykelvarn.load(broken)
