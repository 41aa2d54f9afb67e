"""Shared fixtures: where the module and the native test programs come from, and generated data."""
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
_BUILD = os.environ.get("KELVARN_BUILD_DIR")
if _BUILD:
    # A developer build: the module from the build folder, the front end from the source tree.
    sys.path.insert(0, str(ROOT / "python"))
    sys.path.insert(0, str(pathlib.Path(_BUILD).resolve()))

NATIVE_DIR = pathlib.Path(os.environ.get("KELVARN_NATIVE_DIR") or _BUILD or ROOT / "build" / "native")


@pytest.fixture(scope="session")
def ring_league():
    """``ring_league(players)``: a results table (winner, loser) in which every player beats the next
    one, the last the first; a connected data set of any size, made fast."""
    import pandas as pd

    def make(players):
        names = [f"p{i:06d}" for i in range(players)]
        return pd.DataFrame({"winner": names, "loser": names[1:] + names[:1]})

    return make


@pytest.fixture(scope="session")
def native():
    """Runs a native test program: native("name", *args) -> CompletedProcess."""

    def run(name, *args, timeout=120):
        exe = NATIVE_DIR / name
        if not exe.exists():
            pytest.fail(f"native test program {exe} is not built")
        return subprocess.run([str(exe), *map(str, args)], capture_output=True, text=True, timeout=timeout)

    return run


@pytest.fixture(scope="session")
def child_env():
    """The environment of a fresh interpreter that imports the same kelvarn and pykelvarn."""
    env = dict(os.environ)
    if _BUILD:
        env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(_BUILD).resolve()), str(ROOT / "python"),
                                             env.get("PYTHONPATH", "")])
    return env


@pytest.fixture(scope="session")
def run_python(child_env):
    """Runs a Python snippet in a fresh interpreter that imports the same kelvarn."""

    def run(code, timeout=300, **kwargs):
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=timeout, env=child_env, **kwargs)

    return run


@pytest.fixture(scope="session")
def interrupt_fit(child_env):
    """Starts a command whose first stderr line opens a fit, sends it SIGINT a second after that
    line, and returns (returncode, stdout, stderr)."""
    import signal
    import time

    def run(command, first_line="fitting "):
        child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=child_env)
        try:
            line = child.stderr.readline()
            assert line.startswith(first_line), line
            time.sleep(1.0)
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
        return child.returncode, out, err

    return run


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "law: a long statistical run checking the sampler's law; skipped under the sanitizers "
                   "(KELVARN_SANITIZED) unless KELVARN_SANITIZE_LAWS=1, as shorter tests run the same code")


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("KELVARN_SANITIZED") or os.environ.get("KELVARN_SANITIZE_LAWS"):
        return
    skip = pytest.mark.skip(reason="long statistical run, skipped under sanitizers (KELVARN_SANITIZE_LAWS=1 runs it)")
    for item in items:
        if "law" in item.keywords:
            item.add_marker(skip)
