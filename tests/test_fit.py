"""fit_backend: arguments and their defaults, chain orchestration, starting values, stopping."""
import math
import re
import textwrap

import pytest

import kelvarn

# Six players: 0-2 beat 3-5 most of the time, a few upsets and draws.
WINS = [
    {3: 2.0, 4: 1.0, 5: 1.0, 1: 1.0},
    {3: 1.0, 4: 2.0, 5: 1.0},
    {4: 1.0, 5: 2.0, 0: 1.0},
    {5: 1.0, 2: 1.0},
    {5: 1.0},
    {1: 1.0},
]
TIES = [{2: 1.0}, {}, {0: 1.0}, {4: 1.0}, {3: 1.0}, {}]
PARTITION = [0, 0, 0, 1, 1, 1]
SCORES = [0.5, 0.4, 0.3, -0.3, -0.4, -0.5]
HYPER = ("variation_in", "variation_out", "degree_correction", "individual_depth", "group_depth",
         "ties_parameter")


def fit(**kwargs):
    args = dict(wins=WINS, ties=TIES, initial_partition=PARTITION, initial_scores=SCORES,
                samples_per_chain=4, sweeps_per_sample=1, burn_sweeps=2)
    args.update(kwargs)
    return kelvarn.fit_backend(**args)


def samples(result):
    num_nodes, records = result.__getstate__()
    assert num_nodes == len(WINS)
    return records


def starting_values(**kwargs):
    """Hyper-parameters of each chain's first sample when no move runs before it."""
    kwargs = dict(dict(sweeps_per_sample=0, burn_sweeps=0, samples_per_chain=1), **kwargs)
    return [{name: s[name] for name in HYPER} for s in samples(fit(**kwargs))]


class MT19937_64:
    """The standard 64-bit Mersenne Twister, seeded from one value."""

    def __init__(self, seed):
        mask = (1 << 64) - 1
        self.mt = [seed & mask]
        for i in range(1, 312):
            prev = self.mt[-1]
            self.mt.append((6364136223846793005 * (prev ^ (prev >> 62)) + i) & mask)
        self.index = 312

    def __call__(self):
        mask = (1 << 64) - 1
        if self.index == 312:
            for i in range(312):
                x = (self.mt[i] & 0xFFFFFFFF80000000) | (self.mt[(i + 1) % 312] & 0x7FFFFFFF)
                y = x >> 1
                if x & 1:
                    y ^= 0xB5026F5AA96619E9
                self.mt[i] = self.mt[(i + 156) % 312] ^ y
            self.index = 0
        y = self.mt[self.index]
        self.index += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        y ^= y >> 43
        return y & mask

    def uniform(self):
        return (self() >> 11) * 2.0**-53


def init_draws(seed, chain, count):
    chain_seed = (seed + chain + 2**31) % 2**32 - 2**31  # 32-bit wrap-around
    engine = MT19937_64(chain_seed * 2654435761)
    return [engine.uniform() for _ in range(count)]


def test_defaults_match_the_documented_values():
    implicit = kelvarn.fit_backend(WINS, TIES, initial_partition=PARTITION, initial_scores=SCORES)
    explicit = kelvarn.fit_backend(
        WINS, TIES, [], PARTITION, False, SCORES, False, True, None, None, None, None, None, None,
        None, None, None, False, 1, 1000, 10, 500, 0, 1, 1.0, 1, True, 0, 60.0, False, False)
    records = samples(implicit)
    assert len(records) == 1000
    assert {s["chain_id"] for s in records} == {0}
    assert {s["beta"] for s in records} == {1.0}
    assert records == samples(explicit)


def test_chains_are_concatenated_in_chain_order():
    records = samples(fit(num_chains=3, samples_per_chain=4))
    assert [s["chain_id"] for s in records] == [0] * 4 + [1] * 4 + [2] * 4


@pytest.mark.parametrize("num_chains, samples_per_chain", [(0, 5), (2, 0)])
def test_no_chains_or_no_samples_give_an_empty_result(num_chains, samples_per_chain):
    assert fit(num_chains=num_chains, samples_per_chain=samples_per_chain).num_samples == 0


def test_given_num_groups_holds_in_every_sample():
    records = samples(fit(num_groups=2, num_chains=2, samples_per_chain=10, sweeps_per_sample=5))
    assert {s["num_groups"] for s in records} == {2}
    assert all(max(s["partition"]) == 1 for s in records)


def test_same_seed_same_samples_other_seed_other_samples():
    first = samples(fit(num_chains=2, num_tempering_chains=2, seed=7))
    assert first == samples(fit(num_chains=2, num_tempering_chains=2, seed=7))
    assert first != samples(fit(num_chains=2, num_tempering_chains=2, seed=8))


def test_chain_seeds_are_seed_plus_chain_index():
    # With one replica per chain, chain 1 of seed 0 starts and runs exactly like chain 0 of seed 1.
    second_chain = samples(fit(num_chains=2, seed=0))[4:]
    first_chain = samples(fit(num_chains=1, seed=1))
    for s in second_chain + first_chain:
        s.pop("chain_id")
    assert second_chain == first_chain


@pytest.mark.parametrize("seed", [0, -5, 2**31 - 1])
def test_starting_values_are_drawn_in_order(seed):
    chains = starting_values(seed=seed, num_chains=2)
    for chain, start in enumerate(chains):
        assert [start[name] for name in HYPER] == init_draws(seed, chain, 6)


@pytest.mark.parametrize("given, expected", [
    # Given values still consume their draws, so the depths see the same draws as before.
    (dict(variation_in=0.1, variation_out=0.2, degree_correction=0.3, ties_parameter=0.4),
     lambda u: [0.1, 0.2, 0.3, u[3], u[4], 0.4]),
    # A given depth or starting depth consumes none.
    (dict(initial_individual_depth=2.5), lambda u: [u[0], u[1], u[2], 2.5, u[3], u[4]]),
    (dict(individual_depth=1.5, initial_individual_depth=2.5, group_depth=0.7),
     lambda u: [u[0], u[1], u[2], 1.5, 0.7, u[3]]),
    (dict(initial_group_depth=3.0), lambda u: [u[0], u[1], u[2], u[3], 3.0, u[4]]),
])
def test_given_settings_replace_draws(given, expected):
    (start,) = starting_values(**given)
    assert [start[name] for name in HYPER] == expected(init_draws(0, 0, 6))


def test_each_replica_draws_its_own_starting_values():
    # The sample comes from the last replica; before any exchange that is the second one built.
    (start,) = starting_values(num_tempering_chains=2, beta=2.0)
    assert [start[name] for name in HYPER] == init_draws(0, 0, 12)[6:]


@pytest.mark.parametrize("beta, replicas", [(1.0, 1), (0.3, 1), (1.0, 2), (2.5, 4)])
def test_samples_carry_the_top_rung_of_the_ladder(beta, replicas):
    if replicas == 1:
        top = beta
    else:
        e, l = math.log(beta / (replicas - 1)), math.log(beta)
        top = math.exp(((l - e) * (replicas - 1)) / (replicas - 1) + e)
    records = samples(fit(beta=beta, num_tempering_chains=replicas))
    assert {s["beta"] for s in records} == {top}


def test_optional_numbers_accept_ints_and_none():
    (start,) = starting_values(variation_in=1, ties_parameter=3, individual_depth=2,
                               group_depth=None)
    assert (start["variation_in"], start["ties_parameter"], start["individual_depth"]) == (1.0, 3.0, 2.0)
    assert all(isinstance(start[name], float) for name in HYPER)


@pytest.mark.parametrize("name, value", [
    ("num_groups", 2.0),
    ("variation_in", "0.5"),
    ("group_depth", [1.0]),
])
def test_unconvertible_optional_numbers_raise_the_cast_error(name, value):
    with pytest.raises(RuntimeError, match="Unable to cast"):
        fit(**{name: value})


def test_third_positional_argument_is_group_adj():
    with pytest.raises(TypeError):
        kelvarn.fit_backend(WINS, TIES, PARTITION, SCORES)


@pytest.mark.parametrize("kwargs, message", [
    (dict(initial_partition=[], initial_scores=[]), "partition"),
    (dict(initial_partition=[0, 0, -1, 1, 1, 1]), "group labels"),
    (dict(initial_partition=[1, 1, 1, 2, 2, 2]), "no node in group 0"),
    (dict(initial_partition=[0, 0, 0, 2, 2, 2]), "no node in group 1"),
    (dict(initial_partition=[0, 0, 0, 1, 1, 7]), "no node in group 2"),
    (dict(initial_scores=SCORES[:5]), "scores"),
    (dict(wins=WINS[:5]), "wins"),
    (dict(wins=WINS + [{}]), "wins"),
    (dict(ties=TIES[:1] + [{6: 1.0}] + TIES[2:]), "neighbour index"),
    (dict(group_adj=[{1: 1.0}, {0: 1.0}]), "group_adj"),
    (dict(num_tempering_chains=0), "num_tempering_chains"),
    (dict(num_tempering_chains=-1), "num_tempering_chains"),
    (dict(num_chains=-1), "num_chains"),
    (dict(samples_per_chain=-3), "samples_per_chain"),
    (dict(num_chains=3, samples_per_chain=2**30), "32-bit"),
    (dict(num_tempering_chains=2, beta=0.0), "beta"),
    (dict(num_tempering_chains=3, beta=-1.0), "beta"),
    (dict(num_tempering_chains=2, beta=math.nan), "beta"),
    (dict(beta=math.nan), "beta is nan"),
    # data that ended the process (an odd count exits with status 0: a failure shown as success)
    (dict(ties=[{2: 1.0}, {}, {}, {4: 1.0}, {3: 1.0}, {}]), "ties[0][2] is 1 but ties[2][0] is missing"),
    (dict(group_adj=[{1: 1.0}, {}, {}, {}, {}, {}]), "group_adj[0][1] is 1 but group_adj[1][0] is missing"),
    (dict(wins=[{0: 1.5}] + WINS[1:]), "node 0 has a self-loop of weight 3 in wins and ties"),
    (dict(ties=[{2: 1.0, 0: 1.0}] + TIES[1:]), "node 0 has a self-loop of weight 1"),
    (dict(wins=[{0: 1.0}] + WINS[1:], weighted_SBM=True), "node 0 has a self-loop"),
    (dict(group_adj=[{0: 2.0}, {}, {}, {}, {}, {}]), "node 0 has a self-loop of weight 2 in group_adj"),
    (dict(wins=[{3: 0.0}] + WINS[1:], weighted_SBM=True), "the pair (0, 3) of wins and ties has total weight 0"),
    (dict(initial_scores=[0.0, math.nan, 0.0, 0.0, 0.0, 0.0]), "initial_scores[1] is nan"),
    (dict(initial_scores=[0.0, 0.0, -math.inf, 0.0, 0.0, 0.0]), "initial_scores[2] is -inf"),
    # hyper-parameters that ended the process or left a NaN term in every sample
    (dict(variation_in=1.5), "variation_in is 1.5; it must lie in [0, 1]"),
    (dict(variation_out=-0.1), "variation_out is -0.1"),
    (dict(variation_in=math.nan), "variation_in is nan"),
    (dict(degree_correction=2.0), "degree_correction is 2"),
    (dict(degree_correction=1), "degree_correction is 1; it must be below 1"),
    (dict(individual_depth=0.0), "individual_depth is 0; it must be positive and finite"),
    (dict(initial_individual_depth=-1.0), "initial_individual_depth is -1"),
    (dict(group_depth=math.inf), "group_depth is inf"),
    (dict(initial_group_depth=math.nan), "initial_group_depth is nan"),
    (dict(ties_parameter=0.0), "ties_parameter is 0"),
    (dict(ties_parameter=math.nan), "ties_parameter is nan"),
    (dict(group_depth=2e4, individual_depth=1.0), "group_depth / individual_depth is 20000"),
    (dict(initial_group_depth=1.0, initial_individual_depth=1e-6), "must not exceed 10000"),
])
def test_unusable_settings_are_refused_before_any_chain_runs(kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        fit(timeout=600.0, burn_sweeps=10**9, **kwargs)


def test_depth_ratio_at_its_bound_samples(run_python):
    # The hardest case for the score proposal's precision: a node alone in its group with no
    # games, whose scaled score roams over the whole width of the group prior (size 1e4 here).
    # Beyond the bound, fits ended at the consistency check.
    code = textwrap.dedent(f"""
        import kelvarn
        r = kelvarn.fit_backend({WINS + [{}]!r}, {TIES + [{}]!r},
                                initial_partition={PARTITION + [2]!r}, initial_scores=[0.0] * 7,
                                group_depth=1e4, individual_depth=1.0, num_chains=2,
                                samples_per_chain=100, sweeps_per_sample=1000, burn_sweeps=10, seed=1)
        print(r.num_samples)
    """)
    done = run_python(code)
    assert (done.returncode, done.stdout, done.stderr) == (0, "200\n", "")


def test_zero_beta_with_one_replica_is_accepted():
    assert fit(beta=0.0).num_samples == 4


@pytest.mark.parametrize("timeout", [0.0, -1.0, math.nan])
def test_expired_time_limit_gives_no_samples(timeout):
    assert fit(timeout=timeout, num_chains=2).num_samples == 0


def test_time_limit_ends_sampling_quietly(run_python):
    code = textwrap.dedent(f"""
        import kelvarn
        r = kelvarn.fit_backend({WINS!r}, {TIES!r}, initial_partition={PARTITION!r},
                                initial_scores={SCORES!r}, burn_sweeps=0, num_chains=2,
                                samples_per_chain=10**6, sweeps_per_sample=1, thinning=200,
                                timeout=0.5)
        chains = [s["chain_id"] for s in r.__getstate__()[1]]
        print(len(chains) < 2 * 10**6, chains == sorted(chains))
    """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "True"]
    assert done.stderr == ""


# A sweep block of 2000 replicas with 20 000 sweeps per call takes minutes, one call a
# fraction of a second; likewise a thinning of 10**9 blocks after the first sample.
LONG_BLOCKS = {
    "inside thinning": (dict(thinning=10**9, sweeps_per_sample=1), 2),
    "inside a sweep block": (dict(num_tempering_chains=2000, sweeps_per_sample=20000), 0),
}


@pytest.mark.parametrize("case", list(LONG_BLOCKS))
def test_time_limit_is_tested_between_sweep_calls(run_python, case):
    # The limit is tested before every replica's sweep call, so it waits for one call and
    # not for the whole block or thinning (the subprocess's own limit guards against a hang).
    settings, samples = LONG_BLOCKS[case]
    code = textwrap.dedent(f"""
        import kelvarn
        r = kelvarn.fit_backend({WINS!r}, {TIES!r}, initial_partition={PARTITION!r},
                                initial_scores={SCORES!r}, burn_sweeps=0, num_chains=2,
                                samples_per_chain=10, timeout=0.5, **{settings!r})
        print(r.num_samples)
    """)
    done = run_python(code, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(samples)]


def test_time_limit_during_burn_in_gives_no_samples():
    assert fit(burn_sweeps=10**9, timeout=0.2).num_samples == 0


def exchange_energy(start, model_seed):
    m = kelvarn.MCMC(WINS, TIES, partition=PARTITION, scores=SCORES, num_groups=2,
                     seed=model_seed, **start)
    return m.H_Adir_G_A_s_nu + m.H_A_G_b


def test_replica_exchange_follows_the_energy_test():
    # Two replicas at beta 0 and 1 that never move: one swap pass during burn-in decides
    # which replica's state the only sample shows.
    outcomes = set()
    for seed in range(12):
        draws = init_draws(seed, 0, 12)
        starts = [dict(zip(HYPER, draws[:6])), dict(zip(HYPER, draws[6:]))]
        energies = [exchange_energy(start, seed + r) for r, start in enumerate(starts)]
        u = MT19937_64(seed + 999983).uniform()
        swapped = math.exp((energies[1] - energies[0]) * 1.0) > u
        (sample,) = samples(fit(seed=seed, num_tempering_chains=2, sweeps_per_sample=0,
                                burn_sweeps=1, samples_per_chain=1))
        assert [sample[name] for name in HYPER] == [starts[0 if swapped else 1][n] for n in HYPER]
        outcomes.add(swapped)
    assert outcomes == {True, False}


@pytest.mark.parametrize("burn_sweeps, thinning, positions", [
    (2, 1, [2, 3, 4]),
    (0, 3, [0, 3, 6]),
    (1, 2, [1, 3, 5]),
])
def test_burn_in_and_thinning_skip_sweep_blocks(burn_sweeps, thinning, positions):
    # With one replica every iteration is the same sweep block, so a burnt-in, thinned chain
    # retains a subsequence of the plain chain.
    plain = samples(fit(burn_sweeps=0, samples_per_chain=7, seed=3))
    thinned = samples(fit(burn_sweeps=burn_sweeps, thinning=thinning, samples_per_chain=3, seed=3))
    assert thinned == [plain[i] for i in positions]


@pytest.mark.parametrize("fixed", [False, True])
def test_warmup_hands_back_the_fixed_flags(fixed):
    records = samples(fit(param_warmup_sweeps=3, partition_fixed=fixed, samples_per_chain=20,
                          sweeps_per_sample=2))
    assert any(s["partition"] != PARTITION for s in records) != fixed
