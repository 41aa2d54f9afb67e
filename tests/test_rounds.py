"""Chains that resume from their exact state, and fits that run in rounds until their chains converge."""
import importlib
import io
import pathlib
import pickle
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import pykelvarn
from pykelvarn import _engine
from pykelvarn import diagnostics
from pykelvarn import engine as pkengine
from pykelvarn import rounds as pkrounds
from pykelvarn._tuned import tuned_settings
from pykelvarn.progress import Progress
from pykelvarn.samples import to_state

pkfit = importlib.import_module("pykelvarn.fit")

LEAGUE = pathlib.Path(__file__).resolve().parent.parent / "data" / "premier_league_2008_2013.csv"

SMALL_DATA = dict(wins=[{1: 3.0, 2: 2.0}, {2: 1.0, 3: 2.0}, {0: 1.0, 3: 1.0}, {0: 2.0}, {0: 1.0, 5: 1.0}, {3: 2.0}],
                  ties=[{1: 1.0}, {0: 1.0}, {}, {}, {}, {}])


def engine_run(samples, states=None, chains=None, **kwargs):
    """(samples by chain, states) of the tuned engine on SMALL_DATA, going on from ``states``."""
    args = dict(SMALL_DATA, initial_partition=[0, 0, 1, 1, 2, 2], initial_scores=[0.0] * 6, num_chains=2,
                samples_per_chain=samples, sweeps_per_sample=2, burn_sweeps=30, seed=4,
                settings=tuned_settings(6), keep_states=True, states=states, chains=chains)
    args.update(kwargs)
    columns, new_states = _engine.fit(**args)
    items = to_state(columns)
    return [[s for s in items if s["chain_id"] == c] for c in (chains or [0, 1])], new_states


# Every part of a chain's state that a round boundary could lose: tempering replicas and their
# exchanges, several starts before the pilot's choice, the parameter warm-up, thinning, weights,
# the group moves' weight set from the number of groups when burn-in ends.
STATE_CASES = {
    "plain": dict(),
    "tempering": dict(num_tempering_chains=3),
    "starts": dict(pilot_starts=3, pilot_sweeps=20),
    "warm-up and thinning": dict(param_warmup_sweeps=4, thinning=3),
    "weighted": dict(weighted_SBM=True, num_tempering_chains=2),
    "group moves set at the end of burn-in": dict(settings=tuned_settings(6, group_move_weight_per_group=50.0)),
    "group scans": dict(settings=tuned_settings(6, scan_max_games=100)),
    # Joint score moves with masses taken from the curvature once the windows are over.
    "joint score moves": dict(settings=tuned_settings(6, score_hmc_trajectories=2, score_hmc_curvature_masses=True)),
    # The running terms checked once in ten blocks, the rounds ending between checks.
    "blocks of one sweep": dict(sweeps_per_sample=1),
}


@pytest.mark.parametrize("kwargs", STATE_CASES.values(), ids=STATE_CASES.keys())
def test_rounds_give_the_samples_of_one_long_run_bit_for_bit(kwargs):
    long_run, _ = engine_run(45, **kwargs)
    # A round of burn-in alone, then rounds of samples, one state going through pickle.
    first, states = engine_run(0, **kwargs)
    second, states = engine_run(15, states, **kwargs)
    states = pickle.loads(pickle.dumps(states))
    third, states = engine_run(30, states, **kwargs)
    assert first == [[], []]
    for c in (0, 1):
        assert second[c] + third[c] == long_run[c]


def test_a_state_resumes_alone_or_with_other_chains():
    _, states = engine_run(10)
    together, _ = engine_run(20, states)
    alone, _ = engine_run(20, [states[1]], chains=[1])
    assert alone[0] == together[1]
    fresh_alone, _ = engine_run(10, [None], chains=[1])
    fresh, _ = engine_run(10)
    assert fresh_alone[0] == fresh[1]


def test_a_chain_stopped_by_its_time_limit_stays_stopped():
    _, states = engine_run(10, timeout=0.0)
    samples, states = engine_run(10, states)
    assert samples == [[], []]


def flip_a_bit(state):
    at = len(state) // 2
    return state[:at] + bytes([state[at] ^ 1]) + state[at + 1:]


@pytest.mark.parametrize("damage", [lambda state: state[:-7], lambda state: state[:5], lambda state: state + b"x",
                                    lambda state: b"\0" * 8 + state[8:], flip_a_bit])
def test_damaged_states_are_refused(damage):
    _, states = engine_run(5)
    with pytest.raises(ValueError, match="chain state: .*(damaged|end too early|not a chain state)"):
        engine_run(5, [damage(states[0]), states[1]])


def test_states_of_another_chain_or_fit_are_refused():
    _, states = engine_run(5)
    with pytest.raises(ValueError, match="another chain or fit"):
        engine_run(5, [states[1], states[0]])
    with pytest.raises(ValueError, match="another chain or fit"):
        engine_run(5, states, seed=5)
    with pytest.raises(ValueError, match="one entry"):
        engine_run(5, states[:1])


# ----- the front end's rounds --------------------------------------------------------------------

# A short fit on the bundled data whose thresholds are out of reach: it runs until its budget.
STRICT = dict(num_chains=2, burn_sweeps=10, sweeps_per_sample=2, r_hat=1.000001, ess=1e6, max_sweeps=2000,
              seed=3, progress=False)


def strict_fit(**kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pykelvarn.FitWarning)
        return pykelvarn.fit(LEAGUE, **{**STRICT, **kwargs})


def test_a_chain_of_the_round_runner_is_the_chain_of_one_long_run():
    plan, _ = pykelvarn.make_plan(LEAGUE, num_chains=3, seed=2, burn_sweeps=10, sweeps_per_sample=2)
    (a, state), = pkengine.run_round(plan, [2], [None], 30)
    rounds = pkengine.run_round(plan, [0, 1, 2], [None, None, None], 10)
    states = [state for _, state in rounds]
    later = pkengine.run_round(plan, [0, 1, 2], states, 20)
    assert to_state(rounds[2][0]) + to_state(later[2][0]) == to_state(a)
    assert (to_state(pkengine.run_chain_round(plan, 2, state, 5)[0])
            == to_state(pkengine.run_round(plan, [2], [state], 5)[0][0]))


def test_a_fit_runs_until_the_budget_and_says_what_was_not_reached():
    with pytest.warns(pykelvarn.FitWarning, match="budget of 2000 sweeps a chain ran out .*ESS"):
        result = pykelvarn.fit(LEAGUE, **STRICT)
    s = result.settings
    assert s["until"] == "converged" and not s["converged"] and s["stopped_by"] == "budget"
    assert s["rounds"] >= 2 and s["sweeps_per_chain"] <= 2000
    assert s["discarded_share"] == 0.5 and any("ESS" in text for text in s["shortfalls"])
    assert "the budget ended the run before convergence" in result.verdict()
    assert_diagnostics_are_of_the_kept_samples(result)
    assert result.num_samples == 2 * s["samples_per_chain"]
    # Kept: the second half of every chain's samples.
    assert s["samples_per_chain"] == s["samples_drawn_per_chain"] - int(0.5 * s["samples_drawn_per_chain"])


def test_a_fit_that_converges_stops_and_is_reproducible():
    # The groups held: this is about the rounds' stopping rule, not about how the partition mixes.
    kwargs = dict(num_chains=2, burn_sweeps=30, sweeps_per_sample=2, r_hat=1.5, ess=20, groups_r_hat=2.0,
                  seed=5, progress=False, initial_partition=[0] * 29, partition_fixed=True)
    result = pykelvarn.fit(LEAGUE, **kwargs)
    s = result.settings
    assert s["converged"] and s["stopped_by"] is None and s["rounds"] == 1
    table = result.diagnostics(warn=False)
    judged = table.drop(index="num_groups")
    assert judged["r_hat"].max() < 1.5 and judged["ess"].min() >= 20 and table.loc["num_groups", "r_hat"] < 2.0
    again = pykelvarn.fit(LEAGUE, **kwargs)
    assert again.fit_result.__getstate__() == result.fit_result.__getstate__()
    assert_diagnostics_are_of_the_kept_samples(result)


def assert_diagnostics_are_of_the_kept_samples(result):
    """The diagnostics a fit hands on (those of its last judgement) are what its samples give."""
    anew = pickle.loads(pickle.dumps(result))
    pd.testing.assert_frame_equal(result.diagnostics(warn=False), anew.diagnostics(warn=False))


def test_kept_samples_are_halved_evenly_beyond_the_limit(monkeypatch):
    monkeypatch.setattr(pkrounds, "DISCARDS", (0.0,))
    everything = strict_fit(max_sweeps=1000)
    monkeypatch.setattr(pkrounds, "kept_limit", lambda players, chains: 40)
    halved = strict_fit(max_sweeps=1000)
    k = halved.settings["kept_every"]
    assert k >= 4 and halved.settings["samples_per_chain"] <= 40
    drawn = everything.samples()
    kept = halved.samples()
    for c in (0, 1):
        a = drawn[drawn["chain_id"] == c].reset_index(drop=True)
        b = kept[kept["chain_id"] == c].reset_index(drop=True)
        pd.testing.assert_frame_equal(b, a.iloc[::k].reset_index(drop=True).iloc[:len(b)])


class Judged:
    """A stand-in for a fit's result whose diagnostics are those of given draws (samples x quantities),
    counting the quantities judged."""

    def __init__(self, values, chain_ids, labels):
        self.values, self.chain_ids, self.labels, self.judged = values, chain_ids, labels, 0

    def _diagnostics_table(self, rows, give_up=None, quantities=None):
        which = np.arange(len(self.labels)) if quantities is None else quantities

        def columns(begin, end):
            self.judged += len(which[begin:end])
            return self.values[np.ix_(rows, which[begin:end])]
        return diagnostics.table(columns, [self.labels[k] for k in which], self.chain_ids[rows], give_up)


@pytest.mark.parametrize("off, share, ok", [("nothing", 0.0, True), ("the start", 0.25, True), ("a chain", 0.5, False)])
def test_a_judgement_that_gives_up_early_on_a_share_is_that_of_the_whole_tables(monkeypatch, off, share, ok):
    # Some quantities of chain 0 start far off (the least discard that passes is then a quarter) or
    # stay off (none passes: half is discarded, and the shortfalls say what was not reached).
    rng = np.random.default_rng(3)
    n, q = 400, 300
    values = rng.standard_normal((2 * n, q))
    if off == "the start":
        values[:n // 10, ::37] += np.linspace(40, 0, n // 10)[:, None]
    elif off == "a chain":
        values[:n, 150::37] += 5   # not in the first blocks judged
    labels = [f"score[{k}]" for k in range(q - 2)] + ["num_groups", "description_length"]
    chains = [{"partition": np.zeros((n, 1))}] * 2
    chain_ids = np.repeat([0, 1], n)
    monkeypatch.setattr(diagnostics, "BATCH", 16)
    until = dict(r_hat=1.1, ess=100, groups_r_hat=1.2)
    quick = Judged(values, chain_ids, labels)
    got = pkrounds.judge(chains, lambda _: quick, until)
    # The same with the quantities that missed last time judged first (the previous judgement
    # stands in as the whole table), with others, and with none.
    firsts = {"suspects": pkrounds.suspects(got.table), "others": np.arange(1, q, 50),
              "none": np.arange(0)}
    sooner = {}
    for name, first in firsts.items():
        sooner[name] = Judged(values, chain_ids, labels)
        again = pkrounds.judge(chains, lambda _, j=sooner[name]: j, until, first)
        assert (again.discard, again.ok, again.shortfalls) == (got.discard, got.ok, got.shortfalls)
        pd.testing.assert_frame_equal(again.table, got.table)
    monkeypatch.setattr(pkrounds, "_misses", lambda *args: False)
    whole = Judged(values, chain_ids, labels)
    expected = pkrounds.judge(chains, lambda _: whole, until)
    assert got.discard == expected.discard == share and got.ok == ok
    assert got.shortfalls == expected.shortfalls
    pd.testing.assert_frame_equal(got.table, expected.table)
    assert quick.judged < whole.judged or share == 0.0
    if off == "a chain":   # what misses every share is found among the suspects at once
        assert sooner["suspects"].judged < quick.judged


@pytest.mark.parametrize("shift, share", [(0.0, 0.0), (1.0, 0.25)])
def test_a_larger_discard_is_taken_where_a_settling_start_costs_more_ess_than_it_leaves_out(shift, share):
    # Every share passes; the first eighth of chain 0 sits a standard deviation off (or not): the
    # whole chains' median ESS is then a third of that after a quarter is left out, and the
    # judgement says so; stationary chains keep every sample.
    rng = np.random.default_rng(3)
    n, q = 1000, 200
    values = rng.standard_normal((2 * n, q))
    values[:n // 8] += shift
    labels = [f"score[{k}]" for k in range(q - 2)] + ["num_groups", "description_length"]
    chains = [{"partition": np.zeros((n, 1))}] * 2
    until = dict(r_hat=1.1, ess=100, groups_r_hat=1.2)
    make = lambda _: Judged(values, np.repeat([0, 1], n), labels)   # noqa: E731
    every = pkrounds.judge(chains, make, until)
    assert every.ok and every.discard == share
    for other in pkrounds.DISCARDS:
        rows = np.concatenate([np.arange(int(other * n), n), n + np.arange(int(other * n), n)])
        judged = pkrounds.Judgement(make(None)._diagnostics_table(rows), other, until)
        assert judged.ok and judged.median_ess <= every.median_ess


def test_kept_samples_of_independent_draws_pass_the_default_thresholds_for_many_players():
    # Fewest draws a chain judged (the kept samples just halved, the first half discarded): the
    # largest R-hat and the smallest ESS of many quantities stray by chance alone, and must still pass.
    rng = np.random.default_rng(0)
    for players in (1000, 10000):
        n = pkrounds.kept_limit(players, 2) // 4
        r, e = diagnostics.rhat_and_ess(rng.standard_normal((players, 2, n)))
        assert r.max() < pkrounds.DEFAULT_R_HAT and e.min() >= pkrounds.DEFAULT_ESS, (players, n, r.max(), e.min())
        # What a fit tells a user it can reach by chance alone is about what these draws reach.
        for draws in (n, 200):
            r = diagnostics.rhat_and_ess(rng.standard_normal((players, 2, draws)))[0]
            assert abs(pkrounds.chance_r_hat(players, 2, draws) - r.max()) < 0.005, (players, draws, r.max())


@pytest.mark.parametrize("r_hat, limit, advice", [
    (1.05, None, "raise max_sweeps"),
    (1.000001, None, r"no run length reaches R-hat < 1.000001: from the \d+ samples a chain kept at most, the largest "
                     r"R-hat of 32 quantities is about 1.000\d by chance alone, even for independent draws; pass an r_hat"),
    (1.05, 20, r"no run length reaches R-hat < 1.05: from the 20 samples a chain kept at most, .* about 1.\d{4} by chance"),
])
def test_a_fit_that_cannot_reach_its_r_hat_by_any_length_says_so(monkeypatch, r_hat, limit, advice):
    # ESS out of reach, and R-hat below what the kept samples reach by chance (or not).
    if limit is not None:
        monkeypatch.setattr(pkrounds, "kept_limit", lambda players, chains: limit)
    with pytest.warns(pykelvarn.FitWarning, match="budget of 300 sweeps a chain ran out") as caught:
        pykelvarn.fit(LEAGUE, **{**STRICT, "max_sweeps": 300, "r_hat": r_hat})
    texts = [str(w.message) for w in caught if "budget" in str(w.message)]
    assert len(texts) == 1 and re.search(advice, texts[0]), texts
    if "raise" in advice:
        assert "no run length" not in texts[0]


def test_progress_shows_the_rounds_their_diagnostics_and_a_whole_fit_eta():
    plan, comparisons = pykelvarn.make_plan(LEAGUE, **{k: v for k, v in STRICT.items() if k != "progress"})
    stream = io.StringIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pykelvarn.FitWarning)
        pkfit.run_plan(plan, comparisons, progress=Progress(stream=stream, interactive=False))
    text = stream.getvalue()
    assert "chains until R-hat < 1.000001 and ESS >= 1000000" in text
    assert "burn-in " in text and "round 2 " in text
    rounds = [line for line in text.splitlines() if line.startswith("round 1:")]
    assert rounds and "R-hat" in rounds[0] and "ESS" in rounds[0] and "the budget ends it in about" in rounds[0]
    assert "sweeps/s" in text or "s/sweep" in text
    # The samples shown to come are those the budget allows (990 a chain), not the far larger
    # number the diagnostics would need.
    totals = [int(t) for t in re.findall(r"^round \d+ +\d+/(\d+) ", text, re.M)]
    assert totals and max(totals) <= 2 * 990, totals
    # Before the first judgement the time left is only a lower bound (or not known yet).
    before = [line for line in text.split("round 1:")[0].splitlines() if "ETA" in line]
    assert before and all("ETA >= " in line or "ETA ?" in line for line in before)


@pytest.mark.parametrize("kwargs, error, words", [
    (dict(until="forever"), ValueError, "until must be one of"),
    (dict(until="converged", samples_per_chain=10), ValueError, "samples_per_chain fixes the run length"),
    (dict(until="converged", thinning=2), ValueError, "thinning fixes the run length"),
    (dict(until="converged", engine="specified"), ValueError, "specified engine runs a fixed length"),
    (dict(r_hat=1.0), ValueError, "r_hat must be above 1"),
    (dict(groups_r_hat=0.5), ValueError, "groups_r_hat"),
    (dict(ess=0), ValueError, "ess must be at least 4"),
    (dict(max_sweeps=0), ValueError, "max_sweeps must be at least 1"),
    (dict(max_seconds=-1.0), ValueError, "max_seconds"),
    (dict(samples_per_chain=10, r_hat=1.05), ValueError, "r_hat applies to a fit that runs until"),
    (dict(until="fixed", max_sweeps=100), ValueError, "max_sweeps applies"),
])
def test_run_length_arguments_are_checked_before_the_fit(kwargs, error, words):
    with pytest.raises(error, match=words):
        pykelvarn.make_plan(LEAGUE, **kwargs)


@pytest.mark.parametrize("kwargs, until", [
    (dict(), "converged"), (dict(samples_per_chain=10), None), (dict(thinning=3), None),
    (dict(engine="specified"), None), (dict(until="fixed"), None),
])
def test_the_run_length_follows_from_the_arguments(kwargs, until):
    plan, _ = pykelvarn.make_plan(LEAGUE, **kwargs)
    assert (plan.until is None) == (until is None)
    if until:
        assert plan.until["r_hat"] == 1.01 and plan.until["ess"] == 400 and plan.until["groups_r_hat"] == 1.05
        assert plan.until["max_sweeps"] >= 2000 and plan.settings["burn_sweeps"] >= 50
        assert plan.requested_samples() is None


@pytest.mark.parametrize("players, kwargs, spacing, burn", [
    (29, dict(), 10, 1034),                       # small data: blocks of ten sweeps, as before
    (499, dict(), 10, 60),
    (500, dict(), 1, 600),                        # samples drawn close while a chain keeps its most
    (1000, dict(), 1, 500),
    (2000, dict(), 1, 500),
    (2100, dict(), 5, 100),                       # memory bounds the samples kept
    (3000, dict(), 5, 100),
    (10_000, dict(), 5, 100),                     # the budget draws 2 000 a chain, not 1 000
    (10_000, dict(num_chains=4), 7, 72),
    (100_000, dict(), 7, 72),
    (1_000_000, dict(), 10, 50),                  # the budget alone keeps few samples
    (10_000, dict(sweeps_per_sample=10), 10, 50),   # given spacing and burn-in stand
    (10_000, dict(sweeps_per_sample=1), 1, 50),
    (10_000, dict(burn_sweeps=7), 5, 7),
    (10_000, dict(max_sweeps=100_000), 10, 50),
])
def test_samples_are_drawn_close_or_spaced_to_fill_the_kept_samples_within_the_budget(ring_league, players, kwargs,
                                                                                       spacing, burn):
    plan, _ = pykelvarn.make_plan(ring_league(players), **kwargs)
    s = plan.settings
    assert (s["sweeps_per_sample"], s["burn_sweeps"]) == (spacing, burn)
    if not kwargs:
        # As many sweeps of adaptation whatever the spacing, and, unless drawn close, no more
        # samples than a chain keeps.
        sweeps = 10 * max(50, pkfit.ADAPT_WORK // (10 * players))
        assert sweeps <= s["burn_sweeps"] * spacing < sweeps + spacing
        drawn = (plan.until["max_sweeps"] - s["burn_sweeps"] * spacing) // spacing
        assert (drawn <= pkrounds.kept_limit(players, plan.num_chains)
                or spacing in (pkfit.CLOSE_SWEEPS_PER_SAMPLE, pkfit.MIN_SWEEPS_PER_SAMPLE,
                               pkfit.DEFAULT_SWEEPS_PER_SAMPLE))


def test_a_time_limit_ends_the_rounds_with_the_samples_judged():
    with pytest.warns(pykelvarn.FitWarning, match="time limit of 1.5 s per chain ended the fit"):
        result = pykelvarn.fit(LEAGUE, **{**STRICT, "max_sweeps": 10**9, "timeout": 1.5})
    s = result.settings
    assert s["stopped_by"] == "time" and not s["converged"] and s["shortfalls"]
    ids = result.arrays()["chain_id"]
    assert (ids == 0).sum() == (ids == 1).sum() == s["samples_per_chain"]
    assert "the time limit ended the run before convergence" in result.verdict()
