"""Fits whose chains run on a Dask cluster: the same samples as the local fit, through worker faults,
Ctrl+C and time limits."""
import contextlib
import os
import pathlib
import queue
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import distributed
import numpy as np
import pandas as pd
import psutil
import pytest

import pykelvarn
from pykelvarn import cluster as pkcluster
from pykelvarn.samples import to_state

pytestmark = pytest.mark.filterwarnings("ignore::pykelvarn.FitWarning")

DATA = pathlib.Path(__file__).resolve().parent.parent / "data" / "premier_league_2008_2013.csv"
SHORT = dict(num_chains=4, samples_per_chain=40, burn_sweeps=20, sweeps_per_sample=5, thinning=1)


@pytest.fixture(scope="module")
def client():
    """One cluster of two single-threaded worker processes for the whole module."""
    with pkcluster.local_cluster(2) as cluster, distributed.Client(cluster) as c:
        yield c


def fit(**kwargs):
    kwargs.setdefault("progress", False)
    return pykelvarn.fit(DATA, **kwargs)


def assert_same_fit(local, remote):
    assert remote.fit_result.__getstate__() == local.fit_result.__getstate__()
    pd.testing.assert_frame_equal(remote.ratings(), local.ratings())
    pd.testing.assert_frame_equal(remote.groups(), local.groups())
    pd.testing.assert_frame_equal(remote.diagnostics(warn=False), local.diagnostics(warn=False))
    pd.testing.assert_frame_equal(remote.parameters(), local.parameters())


@pytest.mark.parametrize("engine, replicas", [("specified", 1), ("tuned", 1), ("tuned", 2)])
def test_chains_on_a_cluster_are_the_local_chains(client, engine, replicas):
    local = fit(seed=7, engine=engine, num_tempering_chains=replicas, **SHORT)
    remote = fit(seed=7, engine=engine, num_tempering_chains=replicas, cluster=client, **SHORT)
    assert_same_fit(local, remote)
    chain_ids = remote.arrays()["chain_id"].tolist()
    assert chain_ids == sorted(chain_ids) and set(chain_ids) == {0, 1, 2, 3}


def test_chosen_chains_come_back_in_the_order_asked(client):
    plan, _ = pykelvarn.make_plan(DATA, seed=3, **SHORT)
    pooled = pkcluster.run_chains(plan, [3, 1], client)
    assert pooled["chain_id"].tolist() == [3] * 40 + [1] * 40
    expected = pykelvarn.engine.pool_chains(plan.num_nodes, [pykelvarn.run_chain(plan, 3), pykelvarn.run_chain(plan, 1)])
    assert list(pooled) == list(expected)
    for key in pooled:
        assert pooled[key].dtype == expected[key].dtype and np.array_equal(pooled[key], expected[key]), key


def test_progress_counts_chains_and_samples(client):
    calls = []
    plan, _ = pykelvarn.make_plan(DATA, seed=3, **SHORT)
    pkcluster.run_chains(plan, range(4), client, progress=lambda *args, **kw: calls.append((args, kw["note"])))
    assert calls[0] == (("sampling", 0, 160), "0/4 chains, 0 samples gathered")
    assert calls[-1] == (("sampling", 160, 160), "4/4 chains, 160 samples gathered")
    drawn = [args[1] for args, _ in calls]
    assert drawn == sorted(drawn)


def test_time_limit_holds_per_chain(client):
    # Each chain stops after its own second: every chain, queued or not, returns samples.
    with pytest.warns(pykelvarn.FitWarning, match="time limit"):
        result = fit(seed=1, cluster=client, num_chains=4, samples_per_chain=10**6, burn_sweeps=0,
                     sweeps_per_sample=10, thinning=10, timeout=1.0)
    chain_ids = result.arrays()["chain_id"]
    assert set(chain_ids.tolist()) == {0, 1, 2, 3}
    assert 0 < result.num_samples < 4 * 10**6


@pytest.mark.parametrize("cluster, kwargs, error, message", [
    ("local", dict(engine="specified", num_tempering_chains=2), ValueError, "num_tempering_chains=1"),
    (42, {}, TypeError, "cluster must be"),
    ("", {}, ValueError, "cluster must be"),
])
def test_unusable_requests_are_refused_before_anything_starts(cluster, kwargs, error, message):
    with pytest.raises(error, match=message):
        fit(seed=1, cluster=cluster, **SHORT, **kwargs)


@pytest.mark.parametrize("kill_all", [False, True], ids=["one-worker", "every-worker"])
def test_chains_whose_workers_die_run_again_with_the_same_samples(client, kill_all):
    # Killing every worker also loses the data sent to them, which the fit then sends again.
    settings = dict(num_chains=4, samples_per_chain=100, burn_sweeps=50, sweeps_per_sample=10, thinning=3, seed=5)
    local = fit(**settings)
    client.wait_for_workers(2, timeout=60)
    pids = client.run(os.getpid)
    outcome = {}
    runner = threading.Thread(target=lambda: outcome.setdefault("result", fit(cluster=client, **settings)))
    runner.start()
    busy = {}
    deadline = time.monotonic() + 60
    while len(busy) < (2 if kill_all else 1) and time.monotonic() < deadline and runner.is_alive():
        busy = {w: keys for w, keys in client.processing().items()
                if any(str(k).startswith("pykelvarn-chain-") for k in keys)}
        time.sleep(0.05)
    victims = list(busy) if kill_all else list(busy)[:1]
    assert victims, "no chain started on the cluster"
    time.sleep(0.3)
    assert runner.is_alive(), "the fit ended before a worker could be killed"
    for worker in victims:
        os.kill(pids[worker], signal.SIGKILL)
    runner.join(timeout=300)
    assert not runner.is_alive()
    assert not set(victims) & set(client.scheduler_info()["workers"])
    assert_same_fit(local, outcome["result"])


def test_command_line_runs_the_chains_on_a_scheduler(client, child_env, tmp_path):
    args = ["--chains", 4, "--samples", 40, "--burn", 20, "--sweeps", 5, "--thinning", 1, "--seed", 7]
    args += ["--no-plots", "--quiet", "--output", tmp_path, "--scheduler", client.scheduler.address]
    done = subprocess.run([sys.executable, "-m", "pykelvarn", "fit", DATA, *map(str, args)],
                          capture_output=True, text=True, timeout=300, env=child_env)
    assert done.returncode == 0, done.stderr
    saved = pykelvarn.load(tmp_path / "result.npz")
    assert saved.fit_result.__getstate__() == fit(seed=7, **SHORT).fit_result.__getstate__()


@pytest.fixture
def threaded_client():
    """A cluster whose workers are threads of this process, where a test can stand in for the engine."""
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=":0") \
            as cluster, distributed.Client(cluster) as c:
        yield c


def test_running_chains_report_progress_and_stop_when_cancelled(threaded_client, monkeypatch):
    plan, _ = pykelvarn.make_plan(DATA, seed=3, **SHORT)
    stopped = []

    def reporting_chain(plan, chain_index, progress=None):   # an engine that reports as it samples
        try:
            for k in range(40 if chain_index < 2 else 10**9):
                progress("sampling", k, 40)
                time.sleep(0.01)
            columns = pykelvarn.samples.empty(plan.num_nodes, 40)
            columns["chain_id"][:] = chain_index
            return columns
        finally:
            stopped.append(chain_index)

    calls = []

    def progress(stage, done, total, note):
        calls.append(done)
        if len(stopped) >= 2 and done >= 80:   # chains 0 and 1 are back; 2 and 3 run for ever
            raise KeyboardInterrupt

    monkeypatch.setattr(pykelvarn.engine, "run_chain", reporting_chain)
    monkeypatch.setattr(pkcluster, "REPORT_INTERVAL", 0.05)
    with pytest.raises(KeyboardInterrupt):
        pkcluster.run_chains(plan, range(4), threaded_client, progress=progress)
    assert any(0 < done < 40 or 40 < done < 80 for done in calls)   # samples counted while drawn
    deadline = time.monotonic() + 60
    while len(stopped) < 4 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert sorted(stopped) == [0, 1, 2, 3]   # the endless chains stopped once cancelled


INTERRUPTED = textwrap.dedent("""
    import sys, pykelvarn
    if __name__ == "__main__":
        print("pid", flush=True)
        try:
            pykelvarn.fit(sys.argv[1], cluster="local", num_chains=4, samples_per_chain=10**6,
                          burn_sweeps=0, sweeps_per_sample=10, seed=1, progress=True)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
            sys.exit(3)
""")


@pytest.mark.parametrize("group", [False, True], ids=["process", "process-group"])
def test_ctrl_c_cancels_the_chains_and_raises_keyboard_interrupt(child_env, tmp_path, group):
    script = tmp_path / "interrupted.py"
    script.write_text(INTERRUPTED)
    process = subprocess.Popen([sys.executable, str(script), str(DATA)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, start_new_session=True, env=child_env)
    workers, alive = [], []
    lines = queue.Queue()
    try:
        assert process.stdout.readline() == "pid\n"
        # Wait for the first progress line: the chains are then on the cluster.
        threading.Thread(target=lambda: [lines.put(line) for line in process.stderr], daemon=True).start()
        while not lines.get(timeout=120).startswith("sampling"):
            pass
        workers = psutil.Process(process.pid).children(recursive=True)
        assert workers
        time.sleep(0.5)
        if group:
            os.killpg(process.pid, signal.SIGINT)   # as a terminal's Ctrl+C does
        else:
            os.kill(process.pid, signal.SIGINT)
        process.wait(timeout=120)
        _, alive = psutil.wait_procs(workers, timeout=30)
    finally:
        for leftover in [process, *workers]:   # nothing is left unless the test failed
            with contextlib.suppress(ProcessLookupError, psutil.NoSuchProcess):
                leftover.kill()
        process.wait()
    assert process.returncode == 3, "".join(lines.queue)
    assert process.stdout.read() == "KeyboardInterrupt\n"
    assert not alive, "worker processes outlived the fit"


def _after_first_worker(delay):
    """Waits until a worker process of the command's local cluster exists (its interpreter starting),
    then ``delay`` seconds."""
    def wait(process):
        while process.poll() is None:
            for child in psutil.Process(process.pid).children(recursive=True):
                with contextlib.suppress(psutil.Error):
                    if any("spawn_main" in part for part in child.cmdline()):
                        time.sleep(delay)
                        return
            time.sleep(0.005)
    return wait


def _a_second_into_the_fit(process):
    """Waits until a second after the command's first line of the fit: the chains are then on the cluster."""
    assert process.stderr.readline().startswith("fitting")
    time.sleep(1.0)


# When Ctrl+C comes, counted from the command's start: while it imports, as its first worker process
# starts its interpreter (and soon after), while the workers import, and while the chains run.
CTRL_C_MOMENTS = {
    "importing": lambda process: time.sleep(0.2),
    "worker-starting": _after_first_worker(0.0),
    "worker-starting-50ms": _after_first_worker(0.05),
    "worker-starting-150ms": _after_first_worker(0.15),
    "workers-importing": _after_first_worker(0.5),
    "sampling": _a_second_into_the_fit,
}


@pytest.mark.parametrize("moment, command", [(moment, "module") for moment in CTRL_C_MOMENTS]
                         + [("importing", "script"), ("worker-starting-50ms", "script")])
def test_ctrl_c_on_the_command_line_with_a_local_cluster_is_one_line(child_env, tmp_path, moment, command):
    if command == "module":
        program = [sys.executable, "-m", "pykelvarn"]
    else:
        script = shutil.which("kelvarn", path=os.path.dirname(sys.executable))
        if script is None:
            pytest.skip("the package is not installed into this interpreter's environment")
        program = [script]
    # A terminal's Ctrl+C reaches every process of the group, the workers too.
    process = subprocess.Popen([*program, "fit", str(DATA), "--local-cluster", "2", "--samples", str(10**6),
                                "--seed", "1", "--output", str(tmp_path / "out")],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                               env=child_env)
    workers = []
    try:
        CTRL_C_MOMENTS[moment](process)
        with contextlib.suppress(psutil.NoSuchProcess):
            workers = psutil.Process(process.pid).children(recursive=True)
        os.killpg(process.pid, signal.SIGINT)
        _, err = process.communicate(timeout=120)
        _, alive = psutil.wait_procs(workers, timeout=30)
    finally:
        for leftover in [process, *workers]:
            with contextlib.suppress(ProcessLookupError, psutil.NoSuchProcess):
                leftover.kill()
        process.wait()
    assert process.returncode == 130, err
    # Nothing but the fit's own progress lines before the one line of the interruption.
    lines = [line for line in err.splitlines() if line.strip()]
    assert lines[-1] == "kelvarn: interrupted", err
    assert all(line.startswith(("fitting ", "sampling ")) for line in lines[:-1]), err
    assert not alive, "worker processes outlived the command"
    assert not (tmp_path / "out").exists()


SPAWNED = textwrap.dedent("""
    import multiprocessing, os, signal, sys
    import pykelvarn   # a spawned process runs this file again: this import is its first step

    def ignores_interrupts():
        return signal.getsignal(signal.SIGINT) == signal.SIG_IGN

    if __name__ == "__main__":
        if sys.argv[1] == "set":
            os.environ[pykelvarn.IGNORE_INTERRUPTS] = "1"
        with multiprocessing.get_context("spawn").Pool(1) as pool:
            print(pool.apply(ignores_interrupts), ignores_interrupts())
""")


@pytest.mark.parametrize("mark, expected", [("set", "True False"), ("unset", "False False")])
def test_processes_started_for_a_local_cluster_ignore_ctrl_c_from_importing_pykelvarn(child_env, tmp_path, mark,
                                                                                        expected):
    # Only processes spawned while local_cluster starts its workers (which sets the mark); never the
    # process that imports pykelvarn itself.
    script = tmp_path / "spawned.py"
    script.write_text(SPAWNED)
    done = subprocess.run([sys.executable, str(script), mark], capture_output=True, text=True, timeout=120,
                          env=child_env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected


def test_front_end_works_without_distributed(run_python):
    code = textwrap.dedent(f"""
        import sys
        sys.modules["distributed"] = None   # as if it were not installed
        import pykelvarn
        result = pykelvarn.fit({str(DATA)!r}, num_chains=2, samples_per_chain=5, burn_sweeps=1, sweeps_per_sample=1,
                               thinning=1, progress=False)
        assert result.num_samples == 10
        try:
            pykelvarn.fit({str(DATA)!r}, cluster="local", progress=False)
        except ImportError as error:
            print(error)
    """)
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert 'pip install "kelvarn[cluster]"' in done.stdout


def test_rounds_until_convergence_on_a_cluster_are_the_local_rounds(client):
    # Out-of-reach thresholds: several rounds, each chain's state carried from task to task.
    kwargs = dict(seed=4, num_chains=3, burn_sweeps=10, sweeps_per_sample=2, r_hat=1.000001, max_sweeps=1200)
    local = fit(**kwargs)
    remote = fit(cluster=client, **kwargs)
    assert local.settings["rounds"] >= 2
    assert {k: remote.settings[k] for k in ("rounds", "kept_every", "discarded_share", "samples_per_chain")} == \
        {k: local.settings[k] for k in ("rounds", "kept_every", "discarded_share", "samples_per_chain")}
    assert_same_fit(local, remote)


def test_the_round_executor_carries_each_chain_state_from_round_to_round(client):
    plan, _ = pykelvarn.make_plan(DATA, seed=6, num_chains=2, burn_sweeps=10, sweeps_per_sample=2)
    execute = pkcluster.round_executor(plan, client)
    first = execute([0, 1], [None, None], 20, None)
    second = execute([0, 1], [state for _, state in first], 20, None)
    local = pykelvarn.engine.run_round(plan, [0, 1], [None, None], 40)
    assert ([to_state(a) + to_state(b) for (a, _), (b, _) in zip(first, second)]
            == [to_state(samples) for samples, _ in local])
