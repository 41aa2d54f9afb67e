"""Fitting through the front end: checked arguments, seeds, chains run alone, named tables, files."""
import dataclasses
import io
import math
import pathlib
import sys
import textwrap
import warnings

import numpy as np
import pandas as pd
import pytest

import pykelvarn
from pykelvarn import engine as engine_module
from pykelvarn.diagnostics import ess, split_rhat, table, verdict
from pykelvarn.progress import Progress

ROOT = pathlib.Path(__file__).resolve().parent.parent
LEAGUE = ROOT / "data" / "premier_league_2008_2013.csv"
SHORT = dict(num_chains=2, samples_per_chain=40, burn_sweeps=20, sweeps_per_sample=2, thinning=1, progress=False)


def quiet_fit(data, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pykelvarn.FitWarning)
        return pykelvarn.fit(data, **{**SHORT, **kwargs})


@pytest.fixture(scope="module")
def league():
    return pykelvarn.read_comparisons(LEAGUE)


@pytest.fixture(scope="module")
def result(league):
    return quiet_fit(league, seed=3)


@pytest.fixture(scope="module")
def tied():
    """A fit whose scores are held at three values among 40 players (ties ranked in name order; a
    sort of so many values need not keep that order)."""
    names = [f"p{k:02d}" for k in range(40)]
    frame = pd.DataFrame({"winner": names, "loser": names[1:] + names[:1]})
    return quiet_fit(frame, seed=2, initial_scores={name: float(k % 3) for k, name in enumerate(names)},
                     scores_fixed=True)


@pytest.fixture
def tiny():
    return pd.DataFrame({"winner": ["a", "b", "c", "a", "d"], "loser": ["b", "c", "a", "d", "b"],
                         "draw": [0, 0, 1, 0, 0]})


BAD_ARGUMENTS = [
    # (keyword arguments, error type, words the message must hold)
    (dict(variation_in=1.5), ValueError, "variation_in"),
    (dict(variation_out=-0.1), ValueError, "variation_out"),
    (dict(variation_in=1.0), ValueError, "variation_in"),
    (dict(variation_in=math.nan), ValueError, "variation_in"),
    (dict(degree_correction=1.0), ValueError, "degree_correction"),
    (dict(individual_depth=0.0), ValueError, "individual_depth"),
    (dict(group_depth=1e8), ValueError, "group_depth"),
    (dict(initial_group_depth=-1.0), ValueError, "initial_group_depth"),
    (dict(initial_individual_depth=math.inf), ValueError, "initial_individual_depth"),
    (dict(ties_parameter=0.0), ValueError, "ties_parameter"),
    (dict(ties_parameter=math.nan), ValueError, "ties_parameter"),
    (dict(initial_scores=[math.nan, 0, 0, 0]), ValueError, "initial_scores"),
    (dict(initial_scores=[0, 0, 0]), ValueError, "initial_scores"),
    (dict(initial_scores={"a": 0.0}), ValueError, "initial_scores"),
    (dict(initial_scores=np.array([0.0, np.nan, 0.0, 0.0])), ValueError, "the value for 'b' is nan: "),
    (dict(initial_partition=[0, 0, None, 1]), ValueError, "initial_partition"),
    (dict(initial_partition={"a": 0, "b": 0, "c": 0, "zed": 0}), ValueError, "initial_partition"),
    (dict(num_groups=5), ValueError, "num_groups"),
    (dict(num_groups=2, initial_partition=[0, 0, 0, 0]), ValueError, "num_groups"),
    (dict(num_groups=2.5), TypeError, "num_groups"),
    (dict(num_tempering_chains=0), ValueError, "num_tempering_chains"),
    (dict(beta=0.0), ValueError, "beta"),
    (dict(beta=math.inf), ValueError, "beta"),
    (dict(num_chains=0), ValueError, "num_chains"),
    (dict(num_chains=-1), ValueError, "num_chains"),
    (dict(samples_per_chain=-5), ValueError, "samples_per_chain"),
    (dict(samples_per_chain=2**30, num_chains=4), ValueError, "samples_per_chain × num_chains"),
    (dict(sweeps_per_sample=0), ValueError, "sweeps_per_sample"),
    (dict(burn_sweeps=-1), ValueError, "burn_sweeps"),
    (dict(thinning=0), ValueError, "thinning"),
    (dict(param_warmup_sweeps=-1), ValueError, "param_warmup_sweeps"),
    (dict(timeout=0.0), ValueError, "timeout"),
    (dict(timeout=math.nan), ValueError, "timeout"),
    (dict(seed=-1), ValueError, "seed"),
    (dict(seed=70000), ValueError, "seed"),
    (dict(seed=1.5), TypeError, "seed"),
    (dict(partition_fixed="yes"), TypeError, "partition_fixed"),
    (dict(engine="fast"), ValueError, "engine"),
]


@pytest.mark.parametrize("kwargs, error, words", BAD_ARGUMENTS, ids=[str(k) for k, _, _ in BAD_ARGUMENTS])
def test_bad_arguments_are_refused_before_the_engine_runs(tiny, kwargs, error, words):
    with pytest.raises(error) as caught:
        pykelvarn.make_plan(tiny, **kwargs)
    assert words in str(caught.value)


def test_values_that_would_end_the_process_raise_and_the_process_survives(run_python):
    # Each of these would stop the interpreter inside the model if it reached the engine unchecked.
    code = textwrap.dedent("""
        import math, pandas as pd, pykelvarn
        data = pd.DataFrame({"winner": ["a", "b", "c", "a"], "loser": ["b", "c", "a", "c"]})
        cases = [dict(variation_in=1.5), dict(degree_correction=-0.2), dict(variation_out=math.nan),
                 dict(initial_scores=[math.nan, 0, 0]), dict(individual_depth=1e-9, group_depth=100.0),
                 dict(num_tempering_chains=2, beta=0.0), dict(samples_per_chain=-1)]
        for case in cases:
            try:
                pykelvarn.fit(data, **{"num_chains": 1, "samples_per_chain": 5, "burn_sweeps": 5,
                                       "progress": False, **case})
                print("ran", case)
            except ValueError as error:
                print("refused", str(error).split()[0])
        print("alive")
    """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split("\n")
    assert lines[:-1] == ["refused variation_in", "refused degree_correction", "refused variation_out",
                          "refused initial_scores:", "refused individual_depth", "refused beta",
                          "refused samples_per_chain", "alive"]


def test_any_partition_labels_start_a_fit(tiny):
    # Labels 5 and 9 (a skipped label would leave an empty group in the engine) are renumbered.
    plan, _ = pykelvarn.make_plan(tiny, initial_partition={"a": 9, "b": 5, "c": 9, "d": 5})
    assert plan.initial_partition == [0, 1, 0, 1]
    r = quiet_fit(tiny, initial_partition=["x", "y", "x", "y"], num_chains=1, seed=2)
    assert r.num_samples == 40


def test_num_groups_starts_from_that_many_tiers(league):
    plan, _ = pykelvarn.make_plan(league, num_groups=3)
    labels = dict(zip(league.names, plan.initial_partition))
    assert sorted(set(labels.values())) == [0, 1, 2]
    assert labels["MnU"] == 0 and labels["Bur"] == 2


@pytest.mark.parametrize("kwargs, dispersed", [
    ({}, True),
    (dict(initial_partition=[0, 1, 0, 1]), False),
    (dict(initial_scores=[0.0, 1.0, 0.0, 1.0]), False),
    (dict(num_groups=2), False),
])
def test_chains_start_apart_unless_a_start_is_given(tiny, kwargs, dispersed):
    plan, _ = pykelvarn.make_plan(tiny, **kwargs)
    assert plan.dispersed_start is dispersed
    if dispersed:
        # The engine takes it: the same plan from the given start samples otherwise.
        short = dict(num_chains=2, samples_per_chain=3, burn_sweeps=0, sweeps_per_sample=1, seed=5)
        plan, _ = pykelvarn.make_plan(tiny, **short)
        fixed = dataclasses.replace(plan, dispersed_start=False)
        assert not np.array_equal(engine_module.run_engine(plan)["scores"], engine_module.run_engine(fixed)["scores"])


def test_defaults_scale_with_the_data():
    small = pykelvarn.default_settings(30, num_chains=2)
    large = pykelvarn.default_settings(10_000, num_chains=2)
    assert small["samples_per_chain"] == 1000 and small["thinning"] > 1
    assert large["thinning"] == 1 and large["samples_per_chain"] < 1000
    assert pykelvarn.default_settings(30)["num_chains"] >= 2
    plan, _ = pykelvarn.make_plan(pd.DataFrame({"winner": ["a"], "loser": ["b"]}))
    assert plan.settings["timeout"] is None


def test_seeds_never_share_a_chain(tiny):
    seeds = [0, 1, 2, engine_module.MAX_SEED]
    ranges = [(engine_module.seed_base(s), engine_module.seed_base(s) + engine_module.MAX_CHAIN_STREAMS - 1)
              for s in seeds]
    assert all(-2**31 <= lo and hi <= 2**31 - 1 for lo, hi in ranges)
    assert all(ranges[k][1] < ranges[k + 1][0] for k in range(len(ranges) - 1))
    one = quiet_fit(tiny, seed=1).samples()
    two = quiet_fit(tiny, seed=2).samples()
    again = quiet_fit(tiny, seed=1).samples()
    pd.testing.assert_frame_equal(one, again)
    chain1_of_one = one[one["chain_id"] == 1].drop(columns="chain_id").reset_index(drop=True)
    chain0_of_two = two[two["chain_id"] == 0].drop(columns="chain_id").reset_index(drop=True)
    assert not chain1_of_one.equals(chain0_of_two)


def assert_same_samples(a, b):
    assert list(a) == list(b)
    for key in a:
        assert a[key].dtype == b[key].dtype and np.array_equal(a[key], b[key]), key


def test_run_chain_gives_the_chain_of_the_local_fit(league):
    plan, _ = pykelvarn.make_plan(league, seed=11, num_chains=3, samples_per_chain=6, burn_sweeps=3,
                                  sweeps_per_sample=2, thinning=2)
    local = engine_module.run_engine(plan)
    chains = [pykelvarn.run_chain(plan, c) for c in (2, 0, 1)]
    pooled = engine_module.pool_chains(plan.num_nodes, [chains[1], chains[2], chains[0]])
    assert_same_samples(pooled, local)
    assert chains[0]["chain_id"].tolist() == [2] * 6
    with pytest.raises(ValueError, match="chain_index"):
        pykelvarn.run_chain(plan, 3)
    tempered, _ = pykelvarn.make_plan(league, engine="specified", num_chains=2, num_tempering_chains=2)
    with pytest.raises(ValueError, match="tempering"):
        pykelvarn.run_chain(tempered, 0)


def test_a_cluster_runner_gets_the_plan_and_its_chains_pool_like_a_local_fit(tiny, monkeypatch):
    import types

    calls = []

    def run_chains(plan, chain_indices, cluster, progress):
        calls.append((chain_indices, cluster, callable(progress)))
        return engine_module.pool_chains(plan.num_nodes, [pykelvarn.run_chain(plan, c) for c in chain_indices])

    runner = types.SimpleNamespace(run_chains=run_chains)
    monkeypatch.setitem(sys.modules, "pykelvarn.cluster", runner)
    monkeypatch.setattr(pykelvarn, "cluster", runner, raising=False)   # once the real one was imported
    remote = quiet_fit(tiny, seed=8, num_chains=3, cluster="somewhere")
    assert calls == [([0, 1, 2], "somewhere", True)]
    local = quiet_fit(tiny, seed=8, num_chains=3)
    assert_same_samples(remote.arrays(), local.arrays())


@pytest.mark.parametrize("tempering", [1, 2])
def test_a_tuned_chain_run_alone_is_that_chain_of_the_local_fit(tiny, tempering):
    plan, _ = pykelvarn.make_plan(tiny, engine="tuned", seed=3, num_chains=3, samples_per_chain=15,
                                  burn_sweeps=20, num_tempering_chains=tempering)
    local = engine_module.run_engine(plan)
    chain = engine_module.run_chain(plan, 1)
    assert_same_samples(chain, {key: column[15:30] for key, column in local.items()})


def test_the_tuned_engine_reports_progress_through_the_front_end(tiny):
    plan, _ = pykelvarn.make_plan(tiny, engine="tuned", seed=3, num_chains=2, samples_per_chain=50,
                                  burn_sweeps=50)
    seen = []

    class Recorder:
        enabled = True

        def __call__(self, stage, done, total):
            seen.append((stage, done, total))

    engine_module.run_engine(plan, Recorder())
    assert seen[-1] == ("sampling", 100, 100)


def test_a_fixed_length_run_shows_the_time_left_for_the_whole_fit(tiny):
    # Two chains of 10 burn-in blocks (the first 3 of them over twelve starts) and 10 samples 2 blocks
    # apart: 2 × (10 + 11 × 3 + 20) = 126 blocks in all.
    plan, _ = pykelvarn.make_plan(tiny, seed=3, num_chains=2, samples_per_chain=10, burn_sweeps=10, thinning=2)
    clock, shown = Clock(), []

    class Recorder(Progress):
        def __call__(self, stage, done, total, **kwargs):
            shown.append((stage, done, kwargs["left"], kwargs["sweeps_per_unit"]))

    whole = engine_module.WholeFitProgress(Recorder(stream=io.StringIO()), plan, clock=clock)
    assert whole.total == 126
    clock.now = 9.0
    whole("burn-in", 14, 20)      # 14 + 11 × 6 = 80 blocks done (both chains past their pilot)
    clock.now = 11.0
    whole("sampling", 5, 20)      # 20 + 66 + 10 = 96 blocks done
    assert shown == [("burn-in", 14, pytest.approx(46 * 9.0 / 80), 10),
                     ("sampling", 5, pytest.approx(30 * 11.0 / 96), 20)]


def test_a_fit_that_returns_fewer_samples_than_asked_warns(tiny):
    with pytest.warns(pykelvarn.FitWarning, match=r"returned 0 of the 80 samples"):
        r = pykelvarn.fit(tiny, **{**SHORT, "timeout": 1e-9})
    assert r.num_samples == 0
    with pytest.raises(ValueError, match="no samples"):
        r.ratings()
    assert "0 samples" in repr(r)


def test_chains_that_disagree_give_a_plain_warning(league):
    with pytest.warns(pykelvarn.FitWarning, match="the chains disagree|few independent draws"):
        pykelvarn.fit(league, **SHORT, seed=5)


def test_every_table_is_indexed_by_name(result, league):
    names = set(league.names)
    ratings = result.ratings()
    assert set(ratings.index) == names and ratings.index.name == "name"
    assert list(ratings.columns) == ["group", "tier", "score", "score_median", "score_lo", "score_hi", "rank",
                                     "rank_lo", "rank_hi", "p_top_group", "games"]
    assert ratings["score"].is_monotonic_decreasing
    assert ratings.loc["MnU", "games"] == 190
    groups = result.groups()
    members = [m for row in groups["members"] for m in row]
    assert sorted(members) == sorted(names) and groups["size"].sum() == len(names)
    assert list(groups.index) == list(range(1, len(groups) + 1))
    assert groups["score"].is_monotonic_decreasing
    h2h = result.head_to_head("MnU", "Ars")
    assert list(h2h.index) == ["win", "draw", "loss"] and h2h.name == "MnU v Ars"
    assert h2h.sum() == pytest.approx(1.0)
    matrix = result.matrix(["Ars", "Che", "MnU"])
    assert list(matrix.index) == list(matrix.columns) == ["Ars", "Che", "MnU"]
    assert np.isnan(matrix.loc["Ars", "Ars"])
    assert matrix.loc["MnU", "Ars"] == pytest.approx(h2h["win"])
    assert result.matrix(["Ars", "MnU"], outcome="loss").loc["Ars", "MnU"] == pytest.approx(h2h["win"])
    diag = result.diagnostics(warn=False)
    assert {f"score[{n}]" for n in names} | {"num_groups", "description_length", "home_advantage"} == set(diag.index)
    samples = result.samples()
    assert {"MnU_score", "MnU_group", "chain_id", "description_length"} <= set(samples.columns)
    assert "0_score" not in samples.columns
    assert "ties_parameter" in result.parameters().index


def test_scores_are_centred_per_sample(result):
    raw = result.fit_result.samples_df()
    centred = result.samples(centred=True)
    columns = [f"{n}_score" for n in result.names]
    assert np.allclose(centred[columns].sum(axis=1), 0.0)
    ratings = result.ratings()
    assert ratings["score"].sum() == pytest.approx(0.0, abs=1e-9)
    raw_scores = raw[[f"{i}_score" for i in range(len(result.names))]].to_numpy()
    expected = (raw_scores - raw_scores.mean(axis=1, keepdims=True)).mean(axis=0)
    assert np.allclose(ratings.loc[result.names, "score"], expected)
    assert (ratings["score_lo"] <= ratings["score"]).all() and (ratings["score"] <= ratings["score_hi"]).all()
    assert ((1 <= ratings["rank_lo"]) & (ratings["rank_lo"] <= ratings["rank_hi"])
            & (ratings["rank_hi"] <= len(result.names))).all()
    assert ratings["p_top_group"].between(0, 1).all()


def test_predict_takes_a_table_of_games(result):
    games = pd.DataFrame({"home": ["MnU", "Wig"], "away": ["Che", "Ars"], "date": ["d1", "d2"]})
    predicted = result.predict(games)
    assert list(predicted.columns) == ["home", "away", "date", "p_win", "p_draw", "p_loss"]
    # The home side plays at home (the league has home sides, so the fit has a home advantage);
    # a game flagged neutral is head_to_head's.
    neutral = result.predict(games.assign(neutral=[True, "no"]))
    assert neutral.loc[0, "p_win"] == pytest.approx(result.head_to_head("MnU", "Che")["win"])
    assert predicted.loc[0, "p_win"] > neutral.loc[0, "p_win"]
    assert neutral.loc[1, "p_win"] == pytest.approx(predicted.loc[1, "p_win"])
    assert np.allclose(predicted[["p_win", "p_draw", "p_loss"]].sum(axis=1), 1.0)
    pairs = result.predict([("MnU", "Che")], home="a", away="b")
    assert list(pairs.columns) == ["a", "b", "p_win", "p_draw", "p_loss"]
    for bad, words in ((pd.DataFrame({"home": ["MnU", "Zed"], "away": ["Che", "Ars"]}), "row 1: column 'home'"),
                       (pd.DataFrame({"home": ["MnU"], "away": ["MnU"]}), "against itself"),
                       (pd.DataFrame({"team": ["MnU"], "away": ["Che"]}), "no column 'home'")):
        with pytest.raises(ValueError, match=words):
            result.predict(bad)
    with pytest.raises(ValueError, match="'Zed' is not a player"):
        result.head_to_head("MnU", "Zed")


def test_save_and_load_give_identical_tables(result, tmp_path):
    path = tmp_path / "fit.npz"
    result.save(path)
    loaded = pykelvarn.load(path)
    assert loaded.fit_result.__getstate__() == result.fit_result.__getstate__()
    assert loaded.names == result.names and loaded.settings == result.settings
    for table in ("ratings", "groups", "parameters", "samples"):
        pd.testing.assert_frame_equal(getattr(loaded, table)(), getattr(result, table)())
    pd.testing.assert_frame_equal(loaded.diagnostics(warn=False), result.diagnostics(warn=False))
    pd.testing.assert_frame_equal(loaded.matrix(), result.matrix())
    assert repr(loaded) == repr(result)


def test_load_refuses_files_that_are_not_results(tmp_path):
    other = tmp_path / "other.npz"
    np.savez(other, x=np.arange(3))
    objects = tmp_path / "objects.npz"
    np.savez(objects, meta=np.array([{"format": "pykelvarn-result"}], dtype=object))
    text = tmp_path / "text.npz"
    text.write_text("not a zip")
    for path in (other, objects, text):
        with pytest.raises(ValueError, match="not a"):
            pykelvarn.load(path)


def test_repr_and_html_say_what_the_result_holds(result):
    text = repr(result)
    assert text.startswith("<pykelvarn.Result: 29 players, 80 samples (2 chains, 80 asked)")
    assert "seed 3" in text and "groups on average" in text
    html = result._repr_html_()
    assert "<table" in html and "MnU" in html and "p_top_group" in html
    assert "groups follow who played whom as well as strength" in html


DIAGNOSTIC_CASES = {
    "independent": (lambda rng: rng.normal(size=(4, 1000)), (0.99, 1.01), (3000, 5000)),
    "shifted chains": (lambda rng: rng.normal(size=(4, 1000)) + np.arange(4)[:, None], (1.5, np.inf), (0, 50)),
    "one chain drifting": (lambda rng: rng.normal(size=(1, 1000)) + np.linspace(0, 5, 1000), (1.3, np.inf),
                           (0, 100)),
    "constant": (lambda rng: np.ones((2, 50)), (1.0, 1.0), (100, 100)),
}


def _ar1(rng, phi=0.9, shape=(4, 4000)):
    x = np.zeros(shape)
    noise = rng.normal(size=shape)
    for t in range(1, shape[1]):
        x[:, t] = phi * x[:, t - 1] + noise[:, t]
    return x


@pytest.mark.parametrize("case", sorted(DIAGNOSTIC_CASES))
def test_split_rhat_and_ess(case):
    make, rhat_range, ess_range = DIAGNOSTIC_CASES[case]
    draws = make(np.random.default_rng(7))
    assert rhat_range[0] <= split_rhat(draws) <= rhat_range[1]
    assert ess_range[0] <= ess(draws) <= ess_range[1]


def test_ess_of_an_autocorrelated_chain_is_near_its_theory():
    draws = _ar1(np.random.default_rng(3))
    theory = draws.size * (1 - 0.9) / (1 + 0.9)
    assert 0.75 * theory < ess(draws) < 1.3 * theory
    assert split_rhat(draws) < 1.02
    assert math.isnan(split_rhat(np.ones((2, 3)))) and math.isnan(ess(np.full((2, 10), np.nan)))
    assert split_rhat(np.array([[1.0] * 10, [2.0] * 10])) == math.inf


def test_the_table_judges_every_quantity_as_one_at_a_time():
    # Columns: the diagnostic cases, an AR(1) chain, ties (whole numbers), chains stuck apart, a NaN.
    rng = np.random.default_rng(11)
    columns = [make(rng)[:2, :50].ravel() for make, _, _ in DIAGNOSTIC_CASES.values() if make(rng).shape[0] >= 2]
    columns += [_ar1(rng, shape=(2, 50)).ravel(), np.round(rng.normal(size=100)), np.repeat([1.0, 2.0], 50),
                np.r_[rng.normal(size=99), np.nan]]
    values = np.column_stack(columns)
    chain_ids = np.repeat([5, 9], 50)
    got = table(values, [f"q{k}" for k in range(values.shape[1])], chain_ids)
    for k, label in enumerate(got.index):
        draws = values[:, k].reshape(2, 50)
        np.testing.assert_allclose(got.loc[label, ["r_hat", "ess"]].to_numpy(float),
                                   [split_rhat(draws), ess(draws)], rtol=1e-12)
    # Chains too short to judge are left out, as chains_of does.
    short = table(values[47:53], got.index, chain_ids[47:53])
    assert short["r_hat"].isna().all() and short["ess"].isna().all() and short["mean"].notna().all()


@pytest.mark.parametrize("values", [
    np.random.default_rng(1).normal(size=(3, 500)),
    np.random.default_rng(2).integers(0, 4, size=(3, 500)).astype(float),   # long runs of ties
    np.repeat([[2.0], [-1.0]], 40, axis=1),                                   # one value
], ids=["reals", "ties", "constant"])
def test_ranks_of_the_rank_normalisation_share_ties_evenly(values):
    from pykelvarn.diagnostics import _average_ranks, _rank_normalise, _rank_normalise_many

    below = (values[:, None, :] < values[:, :, None]).sum(axis=2)
    equal = (values[:, None, :] == values[:, :, None]).sum(axis=2)
    for row, want in zip(values, below + (equal + 1) / 2.0):
        np.testing.assert_array_equal(_average_ranks(row), want)
    # Many quantities at once, as one at a time (chains of 10 draws).
    draws = values.reshape(len(values), -1, 10)
    np.testing.assert_array_equal(_rank_normalise_many(draws), [_rank_normalise(d) for d in draws])


@pytest.mark.parametrize("fixture", ["result", "apart"])
def test_diagnostics_judged_a_few_players_at_a_time_are_those_of_the_whole_table(fixture, request, monkeypatch):
    # Blocks of 2 quantities: scores of one block centred by the means of every player (per part
    # in the fit whose games fall apart), and the last block mixing scores and the scalars.
    fitted = request.getfixturevalue(fixture)
    monkeypatch.setattr(pykelvarn.diagnostics, "BATCH", 2)
    a = fitted.arrays()
    values = np.column_stack([fitted.centred_scores(), a["num_groups"], fitted.description_length()]
                             + ([] if fitted.home_advantage is None else [fitted.home_advantage]))
    labels = ([f"score[{name}]" for name in fitted.names] + ["num_groups", "description_length"]
              + ([] if fitted.home_advantage is None else ["home_advantage"]))
    rows = np.flatnonzero(np.arange(fitted.num_samples) % 3 != 1)
    for picked in (None, rows):
        take = slice(None) if picked is None else picked
        expected = table(values[take], labels, a["chain_id"][take])
        pd.testing.assert_frame_equal(fitted._diagnostics_table(picked), expected, rtol=1e-12)


class Clock:
    def __init__(self):
        self.now = 0.0

    def __call__(self):
        return self.now


@pytest.mark.parametrize("interactive", [False, True])
def test_progress_shows_elapsed_rate_and_eta(interactive):
    clock, stream = Clock(), io.StringIO()
    progress = Progress(stream=stream, interactive=interactive, clock=clock)
    for done in range(0, 101):
        clock.now = done * 0.5
        progress("sampling", done, 100)
    progress.close()
    text = stream.getvalue()
    assert "sampling   50/100 [ 50%]  elapsed 0:25  2 samples/s  ETA 0:25" in text
    assert "sampling  100/100 [100%]  elapsed 0:50  2 samples/s  ETA 0:00" in text
    if interactive:
        assert text.count("\r") > 10 and text.endswith("\n")
    else:
        assert "\r" not in text and len(text.splitlines()) == 5


@pytest.mark.parametrize("seconds_per_unit, sweeps, shown", [
    (0.5, None, "2 blocks/s"), (40.0, None, "40 s/block"), (0.001, None, "1,000 blocks/s"),
    (0.5, 10, "20 sweeps/s"), (40.0, 10, "4 s/sweep"),
])
def test_progress_rates_read_at_any_speed(seconds_per_unit, sweeps, shown):
    # A slow fit shows seconds per unit instead of "0.0/s", from its first finished unit on.
    clock, stream = Clock(), io.StringIO()
    progress = Progress(stream=stream, interactive=False, clock=clock)
    progress("burn-in", 0, 4, sweeps_per_unit=sweeps)
    clock.now = seconds_per_unit
    line = progress.line("burn-in", 1, 4, sweeps_per_unit=sweeps)
    assert f"  {shown}  ETA " in line and "ETA ?" not in line


def test_a_new_stage_shows_the_sweep_rate_of_the_one_before_until_it_has_its_own():
    clock, stream = Clock(), io.StringIO()
    progress = Progress(stream=stream, interactive=False, clock=clock)
    progress("burn-in", 0, 4, sweeps_per_unit=10)
    clock.now = 4.0
    progress("burn-in", 4, 4, sweeps_per_unit=10)
    progress("round 1", 0, 100, sweeps_per_unit=2)
    assert stream.getvalue().splitlines()[-1].startswith("round 1     0/100 [  0%]  elapsed 0:04  10 sweeps/s  ETA 0:20")
    clock.now = 8.0
    assert "  5 sweeps/s  " in progress.line("round 1", 10, 100, sweeps_per_unit=2)


def test_progress_takes_a_whole_fit_estimate_of_the_time_left():
    clock, stream = Clock(), io.StringIO()
    progress = Progress(stream=stream, interactive=False, clock=clock)
    progress("round 1", 0, 10, left=95.0, at_least=True, note="R-hat 1.2")
    assert stream.getvalue().rstrip().endswith("ETA >= 1:35  R-hat 1.2")


def test_progress_can_be_silent():
    stream = io.StringIO()
    progress = Progress(enabled=False, stream=stream)
    progress("burn-in", 1, 2)
    progress.message("x")
    assert stream.getvalue() == ""


@pytest.mark.parametrize("length", ["samples_per_chain=10**6", "r_hat=1.000001, ess=1e9, max_sweeps=10**9"],
                         ids=["fixed", "until converged"])
def test_ctrl_c_ends_a_fit_with_keyboard_interrupt(interrupt_fit, length):
    code = textwrap.dedent(f"""
        import pykelvarn
        try:
            pykelvarn.fit({str(LEAGUE)!r}, num_chains=2, {length}, burn_sweeps=10, sweeps_per_sample=1, seed=1)
        except KeyboardInterrupt:
            print("interrupted")
    """)
    returncode, out, err = interrupt_fit([sys.executable, "-c", code], "fitting 29 players")
    assert returncode == 0, err
    assert out.strip() == "interrupted"


@pytest.mark.parametrize("r_hat, ess_value, start, ok", [
    (1.002, 900.0, "the chains agree on the scores (worst R-hat 1.002 for score[a], smallest ESS 900 for score[a]) "
                   "and the groups (R-hat 1.000, ESS 1000)", True),
    (1.03, 900.0, "the chains agree on the groups (R-hat 1.000, ESS 1000); they agree roughly on the scores", True),
    (1.2, 900.0, "the chains agree on the groups (R-hat 1.000, ESS 1000); they disagree on the scores", False),
    (1.002, 40.0, "the chains agree on the groups (R-hat 1.000, ESS 1000); they agree but have few independent "
                  "draws for the scores", False),
    (np.nan, np.nan, "too few samples", False),
    # A quantity without figures (a non-finite value) is never counted as agreement.
    (1.002, np.nan, "the chains agree on the groups (R-hat 1.000, ESS 1000)", False),
])
def test_verdict_levels(r_hat, ess_value, start, ok):
    table = pd.DataFrame({"mean": [0.0, 1.0], "sd": [1.0, 1.0], "r_hat": [1.0, r_hat], "ess": [1000.0, ess_value]},
                         index=["num_groups", "score[a]"], dtype=float)
    if np.isnan(r_hat):
        table["r_hat"] = np.nan
    text, verdict_ok = verdict(table)
    assert text.startswith(start) and verdict_ok is ok


# (R-hat of the scores, of the number of groups, of the description length; ok; words of the verdict)
VERDICT_PARTS = [
    ((1.004, 1.83, 1.40), False, ["agree on the scores (worst R-hat 1.004 for score[b]",
                                  "disagree on the groups (R-hat 1.830, ESS 900) and the description length",
                                  "the scores can be used, do not trust the groups and the description length yet"]),
    ((1.30, 1.00, 1.00), False, ["agree on the groups (R-hat 1.000, ESS 900) and the description length",
                                 "disagree on the scores (worst R-hat 1.300 for score[b]",
                                 "the groups and the description length can be used, do not trust the scores"]),
    ((1.002, 1.03, 1.00), True, ["agree on the scores", "and the description length", "agree roughly on the groups",
                                 "until every R-hat is below 1.01"]),
    ((1.002, 1.00, np.nan), False, ["have too few samples to judge the description length",
                                    "do not trust the description length yet"]),
]


@pytest.mark.parametrize("r_hats, ok, words", VERDICT_PARTS, ids=[str(r) for r, _, _ in VERDICT_PARTS])
def test_verdict_says_which_parts_agree(r_hats, ok, words):
    scores, groups, dl = r_hats
    table = pd.DataFrame({"mean": 0.0, "sd": 1.0, "r_hat": [1.0, scores, groups, dl], "ess": 900.0},
                         index=["score[a]", "score[b]", "num_groups", "description_length"])
    text, verdict_ok = verdict(table)
    assert verdict_ok is ok
    for word in words:
        assert word in text, text


@pytest.mark.parametrize("prob", [0.5, 0.9, 1.0])
def test_intervals_follow_the_extensions_rule(result, prob):
    from pykelvarn.result import hdi

    table = result.parameters(prob)
    for name in ("ties_parameter", "individual_depth", "num_groups"):
        values = result.arrays()[name].astype(float)[:, None]
        lo, hi = hdi(values, prob)
        assert (lo[0], hi[0]) == (table.loc[name, "hdi_lo"], table.loc[name, "hdi_hi"])


def reference_hdi(values, prob):
    """The narrowest window of floor(n·prob) + 1 sorted values of each column, the first among equals."""
    values = np.sort(np.asarray(values, dtype=float), axis=0)
    n, w = len(values), int(np.floor(len(values) * prob))
    if w >= n:
        return values[0], values[-1]
    start = np.argmin(values[w:] - values[:n - w], axis=0)
    return values[start, np.arange(values.shape[1])], values[start + w, np.arange(values.shape[1])]


HDI_CASES = [  # (values, prob): reals, many ties, whole numbers, one sample
    (np.random.default_rng(1).normal(size=(501, 23)), 0.9),
    (np.round(np.random.default_rng(2).normal(size=(300, 17)), 1), 0.5),
    (np.random.default_rng(3).integers(1, 9, size=(200, 11)), 0.8),
    (np.random.default_rng(4).normal(size=(1, 5)), 0.9),
    (np.random.default_rng(5).normal(size=(40, 9)), 1.0),
]


@pytest.mark.parametrize("block", [1, 100, 1 << 22])
@pytest.mark.parametrize("values, prob", HDI_CASES, ids=["reals", "ties", "whole", "one sample", "all"])
def test_intervals_taken_a_few_columns_at_a_time_are_those_of_the_whole_columns(monkeypatch, values, prob,
                                                                                block):
    from pykelvarn import result as result_module

    monkeypatch.setattr(result_module, "BLOCK_VALUES", block)
    for got, want in zip(result_module.hdi(values, prob), reference_hdi(values, prob)):
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("fixture", ["result", "tied"])
@pytest.mark.parametrize("block", [1, 1 << 22])
def test_ranks_are_every_samples_order_of_the_centred_scores(fixture, block, request, monkeypatch):
    from pykelvarn import result as result_module

    monkeypatch.setattr(result_module, "BLOCK_VALUES", block)
    result = request.getfixturevalue(fixture)
    centred = result.centred_scores()
    ranks = (-centred).argsort(axis=1, kind="stable").argsort(axis=1, kind="stable") + 1
    lo, hi = reference_hdi(ranks, 0.9)
    table = result.ratings(prob=0.9).loc[result.names]
    np.testing.assert_allclose(table["rank"], ranks.mean(axis=0), rtol=0, atol=1e-12)
    np.testing.assert_array_equal(table["rank_lo"], lo)
    np.testing.assert_array_equal(table["rank_hi"], hi)


def test_tables_computed_once_are_handed_out_as_copies(league):
    result = quiet_fit(league, seed=4)
    for get, column in ((result.ratings, "score"), (lambda: result.diagnostics(warn=False), "r_hat")):
        first = get()
        first[column] = np.nan
        again = get()
        assert again[column].notna().all()
        pd.testing.assert_frame_equal(again, get())
    assert result.ratings(prob=0.5)["score_lo"].ge(result.ratings(prob=0.9)["score_lo"]).all()


# ----- parts of the games that never meet ---------------------------------------------------------------

@pytest.fixture(scope="module")
def apart():
    """A fit of games in two parts that never meet: {007, NA, 0101} and {x, y}."""
    frame = pd.DataFrame({"winner": ["007", "NA", "0101", "007", "x", "y", "x"],
                          "loser": ["NA", "0101", "007", "0101", "y", "x", "y"]})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", pykelvarn.FitWarning)
        fitted = pykelvarn.fit(frame, **{**SHORT, "seed": 2})
    assert any(str(w.message).startswith("the games fall apart into 2 parts whose players never meet, directly or "
                                         "through others: {007, 0101, NA} (3 players); {x, y} (2 players)")
               for w in caught), [str(w.message) for w in caught]
    return fitted


PART_QUERIES = {
    "matrix": lambda r: r.matrix(["007", "x"]).loc["007", "x"],
    "matrix reversed": lambda r: r.matrix(["x", "NA"], outcome="draw").loc["x", "NA"],
    "predict": lambda r: r.predict([("NA", "y")]).loc[0, "p_win"],
}


@pytest.mark.parametrize("query", sorted(PART_QUERIES))
def test_players_of_parts_that_never_meet_get_no_probabilities(apart, query):
    assert np.isnan(PART_QUERIES[query](apart))
    assert np.isfinite(apart.matrix(["007", "NA"]).loc["007", "NA"])
    assert np.isfinite(apart.predict([("x", "y")]).loc[0, "p_win"])


def test_head_to_head_between_parts_is_refused(apart):
    with pytest.raises(ValueError, match="'007' and 'x' never meet"):
        apart.head_to_head("007", "x")
    assert apart.head_to_head("x", "y").sum() == pytest.approx(1.0)


def test_scores_ranks_and_tiers_are_within_each_part(apart, tmp_path):
    ratings = apart.ratings()
    assert list(ratings.columns[:2]) == ["component", "group"]
    assert ratings["component"].to_dict() == {"007": 0, "NA": 0, "0101": 0, "x": 1, "y": 1}
    assert list(ratings["component"]) == [0, 0, 0, 1, 1]
    for part, size in ((0, 3), (1, 2)):
        rows = ratings[ratings["component"] == part]
        assert rows["score"].sum() == pytest.approx(0.0, abs=1e-9)
        assert rows["rank"].sum() == pytest.approx(size * (size + 1) / 2)
        assert rows["rank_hi"].max() <= size
    centred = apart.samples(centred=True)
    assert np.allclose(centred[["x_score", "y_score"]].sum(axis=1), 0.0)
    tiers = apart.tiers()
    assert set(tiers["component"]) == {0, 1} and tiers["size"].sum() == 5
    apart.save(tmp_path / "apart.npz")
    loaded = pykelvarn.load(tmp_path / "apart.npz")
    pd.testing.assert_series_equal(loaded.components(), apart.components())
    pd.testing.assert_frame_equal(loaded.ratings(), ratings)


# ----- tiers of strength and summaries not dominated by the tails ---------------------------------------

def _result_of_scores(template, scores):
    """A Result whose samples hold the given scores (samples × players), one group, two chains."""
    base = template.fit_result.__getstate__()[1][0]
    samples = []
    for k, row in enumerate(scores):
        samples.append({**base, "chain_id": k % 2, "partition": [0] * len(row), "scores": [float(x) for x in row],
                        "num_groups": 1})
    names = [f"p{i}" for i in range(scores.shape[1])]
    return pykelvarn.Result(pykelvarn.samples.from_state(len(names), samples), names,
                            np.ones(len(names)), {"engine": "tuned", "seed": 0})


TIER_CASES = [
    # (centres of the players' scores, spread of the samples, prob, tiers)
    ([3.0, 2.9, 0.0, -0.1, -3.0], 0.3, 0.9, [1, 1, 2, 2, 3]),
    ([3.0, 2.0, 1.0, 0.0], 0.8, 0.9, [1, 1, 2, 2]),
    ([3.0, 2.0, 1.0, 0.0], 0.8, 0.99, [1, 1, 1, 2]),
    ([1.0, 0.9, 0.8, 0.7], 2.0, 0.9, [1, 1, 1, 1]),
    ([0.0, 5.0, 10.0], 0.1, 0.9, [3, 2, 1]),
]


@pytest.mark.parametrize("centres, spread, prob, tiers", TIER_CASES, ids=[str(c[:3]) for c in TIER_CASES])
def test_tiers_follow_the_score_samples(result, centres, spread, prob, tiers):
    rng = np.random.default_rng(5)
    scores = np.array(centres) + spread * rng.normal(size=(4000, len(centres)))
    r = _result_of_scores(result, scores)
    ratings = r.ratings(prob=prob)
    assert ratings.loc[r.names, "tier"].tolist() == tiers
    table = r.tiers(prob=prob)
    assert list(table.index) == list(range(1, max(tiers) + 1))
    assert table["size"].tolist() == [tiers.count(t) for t in table.index]
    for t, row in table.iterrows():
        members = ratings[ratings["tier"] == t]
        assert (row["strongest"], row["weakest"]) == (members.index[0], members.index[-1])
        assert row["strongest_score"] == pytest.approx(members["score_median"].iloc[0])


def test_the_median_score_is_not_pulled_by_a_heavy_tail(result):
    # One player's samples have a far upper tail (one in twenty near 200): it pulls the mean far from
    # the middle of the samples, where the median stays.
    rng = np.random.default_rng(1)
    scores = np.zeros((4000, 3))
    scores[:, 0] = 1.0 + 0.3 * rng.normal(size=4000)
    tail = rng.random(4000) < 0.05
    scores[tail, 0] = 200 + np.abs(rng.standard_cauchy(tail.sum()))
    r = _result_of_scores(result, scores)
    ratings = r.ratings()
    centred = r.centred_scores()
    assert ratings.loc[r.names, "score_median"].tolist() == pytest.approx(np.median(centred, axis=0).tolist())
    assert ratings.loc["p0", "score"] > 5 * ratings.loc["p0", "score_median"] > 0
    assert ratings.loc["p0", "score_lo"] <= ratings.loc["p0", "score_median"] <= ratings.loc["p0", "score_hi"]


# ----- predict reads tables as leniently as fit ------------------------------------------------------

PREDICT_TABLES = [
    # (csv text, keyword arguments, words of the refusal or None when it reads)
    ("HOME , Away,date\nMnU,Che,d1\n", {}, None),
    ("team1;team2\nMnU;Che\n", dict(home="Team1", away="TEAM2", csv_options={"sep": ";"}), None),
    ("home;away\nMnU;Che\n", {}, ["reads as one column 'home;away'", "--sep ';'"]),
    ("home,away,home\nMnU,Che,Ars\n", {}, ["the column 'home' twice"]),
    ("home,away\nMnU,\n", {}, ["line 2 of games.csv: column 'away' is empty"]),
    ("home,away\nMnU,007\n", {}, ["line 2 of games.csv: column 'away' names '007', who is not a player"]),
    ("h,away\nMnU,Che\n", {}, ["matches has no column 'home' (home); its columns are 'h', 'away'"]),
]


@pytest.mark.parametrize("text, kwargs, words", PREDICT_TABLES, ids=[t.split("\n")[0] for t, _, _ in PREDICT_TABLES])
def test_predict_reads_files_like_fit(result, tmp_path, text, kwargs, words):
    path = tmp_path / "games.csv"
    path.write_text(text)
    if words is None:
        table = result.predict(path, **kwargs)
        expected = result.predict(pd.DataFrame({"home": ["MnU"], "away": ["Che"]}))
        assert table["p_win"].iloc[0] == pytest.approx(expected["p_win"].iloc[0])
        return
    with pytest.raises(ValueError) as error:
        result.predict(path, **kwargs)
    for word in words:
        assert word in str(error.value)
    assert "np." not in str(error.value)
