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
import pandas as pd  # noqa: E402
import pytest  # noqa: E402

import pykelvarn  # noqa: E402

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
    assert "fitting 29 players: 2 chains × 30 samples" in done.stderr
    for name in ("ratings.csv", "groups.csv", "diagnostics.csv", "parameters.csv"):
        assert len(pd.read_csv(out / name)) > 0
    for name in ("ratings.png", "coincidence.png", "trace.png"):
        assert (out / name).read_bytes().startswith(PNG)
    ratings = pd.read_csv(out / "ratings.csv", index_col="name")
    loaded = pykelvarn.load(out / "result.npz")
    assert loaded.settings["seed"] == 9 and loaded.num_samples == 60
    pd.testing.assert_frame_equal(loaded.ratings(), ratings, check_exact=False, check_dtype=False)

    games = tmp_path / "games.csv"
    games.write_text("home,away\nMnU,Che\nWig,Ars\n")
    predicted = _kelvarn(["predict", out / "result.npz", games, "--output", tmp_path / "p.csv"], child_env)
    assert predicted.returncode == 0, predicted.stderr
    table = pd.read_csv(tmp_path / "p.csv")
    assert list(table.columns) == ["home", "away", "p_win", "p_draw", "p_loss"]
    assert table.loc[0, "p_win"] == pytest.approx(loaded.head_to_head("MnU", "Che")["win"])


@pytest.mark.parametrize("args, words", [
    (["fit", "{bad}"], "line 3 of bad.csv: column 'result' holds 'Q'"),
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
    args = [str(a).format(bad=bad, missing=tmp_path / "missing.csv") for a in args]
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
