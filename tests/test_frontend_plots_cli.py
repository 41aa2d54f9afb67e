"""Plots render to files, and the command line runs end to end on the bundled data."""
import os
import pathlib
import shutil
import subprocess
import sys
import warnings

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

import pykelvarn  # noqa: E402
from pykelvarn.plots import MAX_MATRIX_PLAYERS, MAX_RATINGS_PLAYERS  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
LEAGUE = ROOT / "data" / "premier_league_2008_2013.csv"
PNG = b"\x89PNG\r\n\x1a\n"


@pytest.fixture(scope="module")
def result():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pykelvarn.FitWarning)
        return pykelvarn.fit(LEAGUE, num_chains=2, samples_per_chain=30, burn_sweeps=20, sweeps_per_sample=2,
                             thinning=1, seed=4, progress=False)


@pytest.mark.parametrize("plot", ["plot_ratings", "plot_coincidence", "plot_trace"])
def test_each_plot_returns_a_figure_that_renders_to_a_file(result, plot, tmp_path):
    figure = getattr(result, plot)()
    assert isinstance(figure, matplotlib.figure.Figure)
    path = tmp_path / f"{plot}.png"
    figure.savefig(path)
    assert path.read_bytes().startswith(PNG)


def test_plots_draw_into_given_axes(result, tmp_path):
    fig, axes = plt.subplots(2, 2)
    try:
        assert result.plot_ratings(ax=axes[0, 0]) is fig
        assert result.plot_coincidence(ax=axes[0, 1]) is fig
        assert result.plot_trace(axes=axes[1]) is fig
        labels = [t.get_text() for t in axes[0, 0].get_yticklabels()]
        assert sorted(labels) == sorted(result.names)
        # The dots mark the median scores, and the title says what the colours are not.
        ratings = result.ratings().set_index(result.ratings().index.astype(str))
        dots = axes[0, 0].collections[-1].get_offsets()
        assert np.allclose(dots[:, 0], ratings.loc[labels, "score_median"])
        assert "groups follow who played whom as well as strength" in axes[0, 0].get_title()
        assert len(axes[1, 0].lines) == 2  # one description-length line per chain
        fig.savefig(tmp_path / "all.png")
    finally:
        plt.close(fig)
    with pytest.raises(ValueError, match="two Axes"):
        result.plot_trace(axes=[axes[0, 0]])


def _kelvarn(args, env, timeout=600):
    return subprocess.run([sys.executable, "-m", "pykelvarn", *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env={**env, "MPLBACKEND": "Agg"})


def test_command_line_fits_the_bundled_data_end_to_end(child_env, tmp_path):
    out = tmp_path / "out"
    done = _kelvarn(["fit", LEAGUE, "--chains", 2, "--samples", 30, "--burn", 20, "--sweeps", 2, "--thinning", 1,
                     "--seed", 9, "--output", out], child_env)
    assert done.returncode == 0, done.stderr
    assert "1900 games among 29 players" in done.stdout
    assert "MnU" in done.stdout and "diagnostics: " in done.stdout and "seed 9; 60 samples" in done.stdout
    assert "note: column 'result' read as 1 = home win (882), 0 = draw (505), -1 = away win (513)" in done.stdout
    assert "note: groups follow who played whom as well as strength" in done.stdout
    assert "home advantage: +" in done.stdout and "points more likely between equal sides" in done.stdout
    assert "fitting 29 players: 2 chains × 30 samples" in done.stderr
    for name in ("ratings.csv", "groups.csv", "tiers.csv", "diagnostics.csv", "parameters.csv"):
        assert len(pd.read_csv(out / name)) > 0
    for name in ("ratings.png", "coincidence.png", "trace.png"):
        assert (out / name).read_bytes().startswith(PNG)
    ratings = pd.read_csv(out / "ratings.csv", index_col="name")
    loaded = pykelvarn.load(out / "result.npz")
    assert loaded.settings["seed"] == 9 and loaded.num_samples == 60
    pd.testing.assert_frame_equal(loaded.ratings(), ratings, check_exact=False, check_dtype=False)

    games = tmp_path / "games.csv"
    games.write_text("Home;AWAY\nMnU;Che\nWig;Ars\n")
    predicted = _kelvarn(["predict", out / "result.npz", games, "--sep", ";", "--output", tmp_path / "p.csv"],
                         child_env)
    assert predicted.returncode == 0, predicted.stderr
    table = pd.read_csv(tmp_path / "p.csv")
    assert list(table.columns) == ["Home", "AWAY", "p_win", "p_draw", "p_loss"]
    assert table.loc[0, "p_win"] == pytest.approx(loaded.predict([("MnU", "Che")]).loc[0, "p_win"])
    unseparated = _kelvarn(["predict", out / "result.npz", games], child_env)
    assert unseparated.returncode == 2 and unseparated.stderr.count("\n") == 1
    assert "matches 'games.csv' reads as one column 'Home;AWAY'" in unseparated.stderr
    assert "--sep ';'" in unseparated.stderr
    venue_games = tmp_path / "venue.csv"
    venue_games.write_text("home,away,venue\nMnU,Che,yes\nWig,Ars,no\n")
    predicted = _kelvarn(["predict", out / "result.npz", venue_games, "--neutral", "venue", "--output",
                          tmp_path / "pv.csv"], child_env)
    assert predicted.returncode == 0, predicted.stderr
    table = pd.read_csv(tmp_path / "pv.csv")
    assert list(table.columns) == ["home", "away", "venue", "p_win", "p_draw", "p_loss"]
    assert table.loc[0, "p_win"] == pytest.approx(loaded.head_to_head("MnU", "Che")["win"])
    assert table.loc[1, "p_win"] == pytest.approx(loaded.predict([("Wig", "Ars")]).loc[0, "p_win"])


def test_command_line_on_more_players_than_the_plots_show_writes_everything_else(child_env, ring_league, tmp_path):
    # Nothing of a long fit may be lost to a plot that cannot be drawn at its size, and no minutes
    # go into a chart of thousands of rows.
    players = max(MAX_MATRIX_PLAYERS, MAX_RATINGS_PLAYERS) + 1
    ring = tmp_path / "ring.csv"
    ring_league(players).to_csv(ring, index=False)
    out = tmp_path / "out"
    out.mkdir()
    for stale in ("coincidence.png", "ratings.png"):
        (out / stale).write_bytes(PNG)   # from an earlier fit of the folder
    done = _kelvarn(["fit", ring, "--chains", 2, "--samples", 4, "--burn", 2, "--sweeps", 1, "--thinning", 1,
                     "--seed", 1, "--output", out, "--quiet"], child_env)
    assert done.returncode == 0, done.stderr
    assert f"coincidence.png not drawn: a matrix of {players} players (at most {MAX_MATRIX_PLAYERS})" in done.stdout
    assert f"ratings.png not drawn: a chart of {players} players (at most {MAX_RATINGS_PLAYERS})" in done.stdout
    assert sorted(p.name for p in out.iterdir()) == sorted(
        ["ratings.csv", "groups.csv", "tiers.csv", "diagnostics.csv", "parameters.csv", "result.npz", "trace.png"])
    assert pykelvarn.load(out / "result.npz").num_samples == 8


@pytest.mark.parametrize("args, words", [
    (["fit", "{bad}"], "line 3 of bad.csv: column 'result' holds 'Q'"),
    (["fit", "{two_ways}"], "column 'result' holds the codes 1, 0: 0 without -1 can be a draw (1/0/-1) or an away "
                            "win (1/0, in sports without draws); say which coding it follows with codes=\"1/0\" or "
                            "codes=\"1/0/-1\" (--codes on the command line)"),
    (["fit", "{two_ways}", "--codes", "1-0"], "codes must be one of 'auto', '1/0/-1', '1/X/2', '1/0'"),
    (["fit", "{two_ways}", "--codes", "1=win,0"], "codes maps '0' to ''"),
    (["fit", "{semicolons}"], "reads as one column 'home;away;result': its fields look separated by ';'"),
    (["fit", "{two_ways}", "--home", "team1"], "the results table has no column 'team1' (home)"),
    (["fit", "{bad}", "--layout", "scores"], "no column 'home_score'"),
    (["fit", "{missing}"], "No such file"),
    (["fit", LEAGUE, "--seed", "-3"], "seed must be at least 0"),
    (["fit", LEAGUE, "--timeout", "0"], "timeout must be above 0"),
    (["fit", LEAGUE, "--rhat", "1"], "r_hat must be above 1"),
    (["fit", LEAGUE, "--ess", "many"], "argument --ess: invalid float value"),
    (["fit", LEAGUE, "--max-sweeps", "0"], "max_sweeps must be at least 1"),
    (["fit", LEAGUE, "--max-seconds", "-2"], "max_seconds must be above 0"),
    (["fit", LEAGUE, "--until", "converged", "--samples", "10"], "samples_per_chain fixes the run length"),
    (["fit", LEAGUE, "--until", "fixed", "--groups-rhat", "1.1"], "groups_r_hat applies to a fit that runs until"),
    (["fit", LEAGUE, "--until", "soon"], "argument --until: invalid choice"),
    (["fit", LEAGUE, "--engine", "specified", "--until", "converged"], "specified engine runs a fixed length"),
])
def test_command_line_reports_bad_input_in_one_line(child_env, tmp_path, args, words):
    bad = tmp_path / "bad.csv"
    bad.write_text("home,away,result\nA,B,1\nB,C,Q\n")
    two_ways = tmp_path / "two_ways.csv"
    two_ways.write_text("home,away,result\nA,B,1\nB,C,0\n")
    semicolons = tmp_path / "semicolons.csv"
    semicolons.write_text("home;away;result\nA;B;1\nB;C;-1\n")
    args = [str(a).format(bad=bad, missing=tmp_path / "missing.csv", two_ways=two_ways, semicolons=semicolons)
            for a in args]
    done = _kelvarn(args + ["--output", tmp_path / "out"], child_env)
    assert done.returncode == 2
    assert done.stderr.startswith("kelvarn: error: ") and words in done.stderr
    assert "Traceback" not in done.stderr and len(done.stderr.strip().splitlines()) == 1
    assert not (tmp_path / "out").exists()


def test_command_line_runs_until_the_chains_converge_or_the_budget_runs_out(child_env, tmp_path):
    out = tmp_path / "out"
    done = _kelvarn(["fit", LEAGUE, "--chains", 2, "--burn", 10, "--sweeps", 2, "--rhat", "1.000001",
                     "--max-sweeps", 600, "--seed", 4, "--no-plots", "--output", out], child_env)
    assert done.returncode == 0, done.stderr
    assert "chains until R-hat < 1.000001 and ESS >= 400" in done.stderr
    assert "round 1: " in done.stderr and "warning: the chains did not converge (R-hat" in done.stderr
    assert "the budget ended the run before convergence" in done.stdout
    loaded = pykelvarn.load(out / "result.npz")
    assert loaded.settings["until"] == "converged" and loaded.settings["max_sweeps"] == 600
    assert loaded.num_samples == 2 * loaded.settings["samples_per_chain"] > 0


@pytest.fixture(scope="module")
def saved_result(result, tmp_path_factory):
    path = tmp_path_factory.mktemp("saved") / "result.npz"
    result.save(path)
    return path


@pytest.mark.parametrize("args, words", [
    (["fit", "{folder}"], "is not a file"),
    (["fit", LEAGUE, "--output", "{file}"], "exists and is not a folder"),
    (["fit", LEAGUE, "--output", "{file}/sub"], "cannot create the folder"),
    (["fit", LEAGUE, "--scheduler", "tcp://127.0.0.1:9"], "cannot reach the scheduler"),
    (["fit", LEAGUE, "--scheduler", "tcp://nowhere"], "not an address of the form"),
    (["fit", LEAGUE, "--prob", "0"], "--prob must be a probability"),
    (["fit", LEAGUE, "--prob", "1.5"], "--prob must be a probability"),
    (["fit", LEAGUE, "--layer", "{folder}/missing.csv"], "No such file"),
    (["fit", LEAGUE, "--burn", "-1"], "burn_sweeps must be at least 0"),
    (["predict", "{truncated}", "{games}"], "truncated.npz is not a readable pykelvarn result"),
    (["predict", "{npy}", "{games}"], "array.npy is not a readable pykelvarn result"),
    (["predict", "{folder}", "{games}"], "is not a file"),
    (["predict", "{saved}", "{games}", "--output", "{folder}/missing/p.csv"], "does not exist"),
    (["predict", "{saved}", "{games}", "--output", "{folder}"], "is a folder"),
    (["predict", "{saved}", "{folder}"], "is not a file"),
])
def test_every_user_error_is_one_line_and_exit_2_before_any_fit(child_env, tmp_path, saved_result, args, words):
    (tmp_path / "file").write_text("not a folder\n")
    (tmp_path / "games.csv").write_text("home,away\nMnU,Che\n")
    data = saved_result.read_bytes()
    (tmp_path / "truncated.npz").write_bytes(data[:len(data) // 2])
    np.save(tmp_path / "array.npy", np.arange(3))
    names = dict(folder=tmp_path, file=tmp_path / "file", games=tmp_path / "games.csv", saved=saved_result,
                 truncated=tmp_path / "truncated.npz", npy=tmp_path / "array.npy")
    args = [str(a).format(**names) for a in args]
    if args[0] == "fit":
        args += ["--samples", "5", "--burn" if "--burn" not in args else "--sweeps", "1"]
    done = _kelvarn(args, child_env)
    assert done.returncode == 2, done.stderr
    assert done.stderr.startswith("kelvarn: error: ") and words in done.stderr, done.stderr
    assert len(done.stderr.splitlines()) == 1 and "fitting" not in done.stderr


def test_a_second_run_replaces_the_files_of_the_first_and_nothing_else(child_env, tmp_path):
    games = tmp_path / "games.csv"
    names = ["Ann, B.", 'Bo "x"', "Cy", "Dee"]
    rows = [(names[i], names[j]) for i in range(4) for j in range(4) if i < j] * 2
    pd.DataFrame(rows, columns=["winner", "loser"]).to_csv(games, index=False)
    out = tmp_path / "out"
    common = ["fit", games, "--chains", 2, "--samples", 10, "--burn", 5, "--sweeps", 1, "--thinning", 1,
              "--quiet", "--output", out]
    first = _kelvarn([*common, "--seed", 1], child_env)
    assert first.returncode == 0, first.stderr
    (out / "notes.txt").write_text("mine\n")
    before = (out / "result.npz").read_bytes()
    second = _kelvarn([*common, "--seed", 2, "--no-plots"], child_env)
    assert second.returncode == 0, second.stderr
    assert sorted(p.name for p in out.iterdir()) == ["diagnostics.csv", "groups.csv", "notes.txt",
                                                     "parameters.csv", "ratings.csv", "result.npz", "tiers.csv"]
    assert (out / "result.npz").read_bytes() != before and pykelvarn.load(out / "result.npz").settings["seed"] == 2
    # groups.csv holds one row per member: every name reads back as it was, commas and quotes included
    groups = pd.read_csv(out / "groups.csv")
    assert list(groups.columns) == ["group", "name", "size", "group_score"]
    assert sorted(groups["name"]) == sorted(names)
    ratings = pd.read_csv(out / "ratings.csv", index_col="name")
    assert dict(zip(groups["name"], groups["group"])) == ratings["group"].to_dict()


def test_console_script_is_installed():
    script = shutil.which("kelvarn", path=os.path.dirname(sys.executable))
    if script is None:
        pytest.skip("the package is not installed into this interpreter's environment")
    done = subprocess.run([script, "fit", "--help"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and "--chains" in done.stdout and "--output" in done.stdout


def test_ctrl_c_ends_the_command_line_cleanly(interrupt_fit, tmp_path):
    returncode, _, err = interrupt_fit([sys.executable, "-m", "pykelvarn", "fit", str(LEAGUE), "--samples",
                                        "1000000", "--seed", "2", "--output", str(tmp_path / "out")],
                                       "fitting 29 players")
    assert returncode == 130 and "kelvarn: interrupted" in err
    assert not (tmp_path / "out").exists()
