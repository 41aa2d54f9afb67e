"""The wheel installed into a fresh virtual environment: it brings its runtime dependencies."""
import os
import pathlib
import subprocess
import sys
import textwrap
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

# pip's words when the package index cannot be reached or holds no usable release.
OFFLINE = ("No matching distribution found", "Could not find a version", "NewConnectionError",
           "Failed to establish a new connection", "Network is unreachable",
           "Temporary failure in name resolution")

USE = textwrap.dedent("""
    import kelvarn, numpy, pandas
    wins, ties = [{1: 2.0}, {2: 1.0}, {0: 1.0}], [{}, {}, {}]
    r = kelvarn.fit_backend(wins, ties, initial_partition=[0, 0, 0], initial_scores=[0.0] * 3,
                            samples_per_chain=5, burn_sweeps=2, sweeps_per_sample=1,
                            degree_correction=0.5, seed=1)
    c = r.coincidence_matrix()
    df = r.samples_df()
    assert isinstance(c, numpy.ndarray) and c.shape == (3, 3)
    assert isinstance(df, pandas.DataFrame) and len(df) == 5
    assert kelvarn.__file__.startswith(sys.prefix), kelvarn.__file__
    import pykelvarn
    print("ok")
""")


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=900, **kwargs)


def clean_env():
    """The environment without anything that points Python at this checkout or its builds."""
    return {k: v for k, v in os.environ.items()
            if k not in ("PYTHONPATH", "KELVARN_BUILD_DIR", "KELVARN_NATIVE_DIR", "VIRTUAL_ENV")}


@pytest.mark.skipif(bool(os.environ.get("KELVARN_SANITIZED")),
                    reason="the wheel is built without the sanitizers the suite runs under")
def test_wheel_in_a_fresh_environment_imports_and_summarises(tmp_path):
    # The build reuses the project's build directory, so an unchanged tree compiles nothing.
    built = run(sys.executable, "-m", "pip", "wheel", "--no-deps", "--no-build-isolation",
                "-q", "-w", tmp_path / "dist", ROOT)
    assert built.returncode == 0, built.stderr
    (wheel,) = (tmp_path / "dist").glob("kelvarn-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        (metadata,) = [n for n in archive.namelist() if n.endswith(".dist-info/METADATA")]
        requires = [line.split(":", 1)[1].strip() for line in archive.read(metadata).decode().splitlines()
                    if line.startswith("Requires-Dist:") and "extra ==" not in line]
    assert {r.split(">")[0].split("=")[0].split("<")[0].strip() for r in requires} >= {"numpy", "pandas"}

    venv = tmp_path / "venv"
    made = run(sys.executable, "-m", "venv", "--without-pip", venv)
    assert made.returncode == 0, made.stderr
    python = venv / "bin" / "python"
    # The outer pip installs into the new environment (and may answer from its cache).
    installed = run(sys.executable, "-m", "pip", "--python", python, "install", "-q", wheel,
                    env=clean_env())
    if installed.returncode != 0 and any(word in installed.stderr for word in OFFLINE):
        pytest.skip("the package index cannot be reached: " + installed.stderr.strip().splitlines()[-1])
    assert installed.returncode == 0, installed.stderr

    used = run(python, "-c", "import sys\n" + USE, cwd=tmp_path, env=clean_env())
    assert used.returncode == 0, used.stderr
    assert used.stdout == "ok\n"
