"""What the benchmarks share: importing kelvarn from the build directory, and synthetic games."""
import math
import os
import pathlib
import sys


def import_kelvarn():
    """The kelvarn module, from KELVARN_BUILD_DIR when that is set."""
    build = os.environ.get("KELVARN_BUILD_DIR")
    if build:
        sys.path.insert(0, str(pathlib.Path(build).resolve()))
    import kelvarn

    return kelvarn


def import_front_end():
    """The pykelvarn package, with its compiled engine from KELVARN_BUILD_DIR when that is set
    (the Python sources then come from python/ in this repository)."""
    build = os.environ.get("KELVARN_BUILD_DIR")
    if build:
        sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "python"))
    import pykelvarn

    if build:
        pykelvarn.__path__.insert(0, str(pathlib.Path(build).resolve() / "pykelvarn"))
    return pykelvarn


def play_games(rng, strength, games, draw_pair, nu=0.3):
    """Wins and ties of `games` games under the Davidson model: the pair (i, j) from
    `draw_pair()` ends in a win of i, a win of j or a draw in proportion to exp(s_i), exp(s_j)
    and nu * exp((s_i + s_j) / 2)."""
    n = len(strength)
    wins = [dict() for _ in range(n)]
    ties = [dict() for _ in range(n)]
    for _ in range(games):
        i, j = draw_pair()
        si, sj = strength[i], strength[j]
        wi, wj, wt = math.exp(si), math.exp(sj), nu * math.exp((si + sj) / 2)
        u = rng.random() * (wi + wj + wt)
        if u < wi:
            wins[i][j] = wins[i].get(j, 0.0) + 1.0
        elif u < wi + wj:
            wins[j][i] = wins[j].get(i, 0.0) + 1.0
        else:
            ties[i][j] = ties[i].get(j, 0.0) + 1.0
            ties[j][i] = ties[j].get(i, 0.0) + 1.0
    return wins, ties


def tiered_games(rng, n, tiers, spacing, games):
    """Players in `tiers` score tiers `spacing` apart (centred, with a little spread inside each),
    and `games` games between uniformly drawn distinct players under play_games.
    Returns (tier, strength, wins, ties)."""
    tier = [rng.randrange(tiers) for _ in range(n)]
    strength = [spacing * t - 0.5 * spacing * (tiers - 1) + rng.gauss(0, 0.2) for t in tier]

    def draw_pair():
        i = rng.randrange(n)
        j = rng.randrange(n - 1)
        return i, j + 1 if j >= i else j

    wins, ties = play_games(rng, strength, games, draw_pair)
    return tier, strength, wins, ties


def scheduled_games(rng, group, strength, games, inside, nu=0.3):
    """`games` games under play_games between distinct players whose schedule follows `group`: a
    share `inside` of the games pairs two players of the same group (a uniformly drawn player and a
    uniformly drawn other member of its group), the rest two players of different groups."""
    n = len(group)
    members = {}
    for i, g in enumerate(group):
        members.setdefault(g, []).append(i)

    def draw_pair():
        while True:
            i = rng.randrange(n)
            same = members[group[i]]
            if rng.random() < inside:
                if len(same) < 2:
                    continue
                j = rng.choice(same)
            else:
                j = rng.randrange(n)
                if group[j] == group[i]:
                    continue
            if j != i:
                return i, j

    return play_games(rng, strength, games, draw_pair, nu)


def davidson_pairs_model(n, i, j, wins_i, wins_j, ties):
    """NumPyro's hierarchical Bradley-Terry-Davidson model of n players' compared pairs (i, j) with
    the wins of each side and the draws: non-centred scores s = sigma z, sigma half-normal (2), a
    free draw parameter (log nu normal (-1, 1)). The peer model of the mixing and scale benchmarks."""
    import jax
    import jax.numpy as jnp
    import numpyro
    import numpyro.distributions as dist

    def model():
        sigma = numpyro.sample("sigma", dist.HalfNormal(2.0))
        log_nu = numpyro.sample("log_nu", dist.Normal(-1.0, 1.0))
        z = numpyro.sample("z", dist.Normal(0.0, 1.0).expand([n]))
        s = sigma * z
        si, sj = s[i], s[j]
        mixed = log_nu + 0.5 * (si + sj)
        log_norm = jax.nn.logsumexp(jnp.stack([si, sj, mixed]), axis=0)
        numpyro.factor("games", jnp.sum(wins_i * (si - log_norm) + wins_j * (sj - log_norm)
                                        + ties * (mixed - log_norm)))

    return model
