"""Running a fit's chains on a Dask cluster (``distributed``), with the result of the local fit.

Chains are independent until their samples are pooled, so each chain is one task that runs the
fit's engine for that chain alone (:func:`pykelvarn.engine.run_chain`): chain c of a fit on a
cluster is chain c of the same fit run here, sample for sample. The fit's data and settings (its
:class:`~pykelvarn.engine.FitPlan`) go to every worker once; each task then only names its chain.
A chain whose worker dies is run again on another worker from the start, with the same seed, so the
result does not change.

``distributed`` is an optional dependency (``pip install "kelvarn[cluster]"``); it is imported only
when a fit asks for a cluster.

>>> result = pykelvarn.fit("results.csv", num_chains=16, cluster="tcp://scheduler:8786")  # doctest: +SKIP
"""
from __future__ import annotations

import contextlib
import gc
import logging
import multiprocessing
import os
import signal
import threading
import time
import uuid
from multiprocessing import resource_tracker

from . import IGNORE_INTERRUPTS
from . import engine as _engine
from . import samples as _samples
from .fit import available_cores

INSTALL_HINT = 'running chains on a cluster needs Dask\'s "distributed" package: pip install "kelvarn[cluster]"'

try:
    import distributed
except ImportError as _error:
    raise ImportError(INSTALL_HINT) from _error

# How often the fit's data may be sent to the workers again after every worker holding it died.
MAX_RESENDS = 3


class ChainInterrupted(Exception):
    """A chain stopped by Ctrl+C (SIGINT) in its worker's process."""


class _IgnoreInterrupts(distributed.WorkerPlugin):
    """Lets the workers of a cluster started here leave Ctrl+C to the fit that started them.

    A terminal's Ctrl+C reaches every process of its group, worker processes included; the fit
    (which owns the cluster) answers it by cancelling the chains and closing the cluster. Without
    this, each worker would also die of its own KeyboardInterrupt, with a traceback of its own.
    """

    name = "pykelvarn-ignore-interrupts"

    def setup(self, worker):
        signal.signal(signal.SIGINT, signal.SIG_IGN)


def local_cluster(n_workers=None, **options):
    """Starts a ``distributed.LocalCluster`` suited to running chains on this machine.

    Parameters
    ----------
    n_workers : int or None
        Worker processes, each running one chain at a time. None: the available cores.
    **options
        Further arguments of ``distributed.LocalCluster`` (they override the defaults here:
        ``threads_per_worker=1``, ``processes=True``, free ports on 127.0.0.1 (the dashboard's too,
        when bokeh is installed), only errors logged).

    Returns
    -------
    distributed.LocalCluster
        Close it (or use it as a context manager) when done. Its workers ignore Ctrl+C: the
        process that started the cluster decides what Ctrl+C ends.
    """
    if n_workers is None:
        n_workers = available_cores()
    if isinstance(n_workers, bool) or not isinstance(n_workers, int) or n_workers < 1:
        raise ValueError(f"n_workers must be a positive whole number, not {n_workers!r}")
    if getattr(multiprocessing.current_process(), "_inheriting", False):
        # A worker process starting up runs the main script again; unguarded top-level code would
        # start a cluster from every worker.
        raise RuntimeError(
            "a local cluster starts worker processes, which import the main script again: put the "
            'script\'s top-level code under  if __name__ == "__main__":')
    # Processes, not threads: a chain that ends its process takes only its worker down, and the
    # cluster runs it again elsewhere (or reports it) instead of ending the caller.
    settings = dict(n_workers=n_workers, threads_per_worker=1, processes=True, dashboard_address=":0",
                    host="127.0.0.1", silence_logs=logging.ERROR, plugins=(_IgnoreInterrupts(),))
    settings.update(options)
    # The worker processes started now ignore Ctrl+C from the moment they import pykelvarn (which
    # they do first, to run the main script again), long before the plugin reaches them. Before
    # that, while their interpreter itself starts, the event loop they are started from keeps
    # Ctrl+C from them (see _start_deaf_to_ctrl_c): a Ctrl+C while they start cannot end one with
    # a traceback of its own. Ctrl+C here is heard throughout.
    runner = distributed.utils.LoopRunner() if settings.get("loop") is None else None
    previous = {IGNORE_INTERRUPTS: os.environ.get(IGNORE_INTERRUPTS)}
    os.environ[IGNORE_INTERRUPTS] = "1"
    started = set(distributed.SpecCluster._instances)
    try:
        if runner is not None:
            _start_deaf_to_ctrl_c(runner)
            settings["loop"] = runner.loop
        return distributed.LocalCluster(**settings)
    except BaseException:
        # Ctrl+C (or a failure) while the cluster starts: close what was started here, quietly, so
        # that nothing is left for the interpreter's exit to close with a traceback.
        # The tasks of workers that never started fail with it; asyncio would report each of them
        # with a traceback when they are collected.
        asyncio_log = logging.getLogger("asyncio")
        level = asyncio_log.level
        asyncio_log.setLevel(logging.CRITICAL)
        try:
            for cluster in set(distributed.SpecCluster._instances) - started:
                # A worker process still starting reads its task from this process: given up here,
                # it would find that gone and fail with a traceback of its own. It ends first.
                _kill_worker_processes(cluster)
                with contextlib.suppress(Exception):
                    cluster.close(timeout=10)
                distributed.SpecCluster._instances.discard(cluster)
            del cluster
            gc.collect()
        finally:
            asyncio_log.setLevel(level)
        raise
    finally:
        for key, value in previous.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        if runner is not None:
            # The cluster holds the loop from here on: it stops with the cluster (or now, if the
            # cluster never took it).
            runner.stop()


def _kill_worker_processes(cluster):
    """Ends the worker processes of a local cluster that is given up, at once and silently (SIGKILL)."""
    for nanny in list(getattr(cluster, "workers", {}).values()):
        process = getattr(getattr(nanny, "process", None), "process", None)
        if process is not None and process.is_alive() and process.pid:
            with contextlib.suppress(OSError):
                os.kill(process.pid, getattr(signal, "SIGKILL", signal.SIGTERM))


def _start_deaf_to_ctrl_c(runner):
    """Starts the event loop of ``runner`` (a ``distributed.utils.LoopRunner``, in a thread of its
    own) so that neither it nor the threads and processes started from it ever receive SIGINT: a
    signal mask is inherited by new threads and kept across exec, so a worker process started from
    that loop ignores a terminal's Ctrl+C from its interpreter's first instruction on. This thread
    blocks SIGINT only while it starts the loop's thread; a Ctrl+C meanwhile waits, and is then
    heard here."""
    if not hasattr(signal, "pthread_sigmask"):
        runner.start()
        return
    # Started from that loop, multiprocessing's resource tracker would unblock SIGINT in the
    # thread that starts the workers: it is started here first (every spawned process needs it).
    resource_tracker.ensure_running()
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        runner.start()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


@contextlib.contextmanager
def connect(cluster, num_chains=None):
    """Yields a ``distributed.Client`` for whatever names a cluster (see :func:`connect`), closing what it opened.

    Parameters
    ----------
    cluster : "local", str, distributed.Client or a cluster object
        "local" starts a :func:`local_cluster` with one worker per available core (at most
        ``num_chains``) and closes it afterwards; another string is a scheduler address such as
        "tcp://10.0.0.5:8786"; a Client is used as it is and left open; a cluster object (anything
        with a ``scheduler_address``, such as a LocalCluster) gets a client of its own.
    num_chains : int or None
        Caps the number of workers of a "local" cluster.
    """
    check_cluster(cluster)
    if isinstance(cluster, distributed.Client):
        yield cluster
    elif cluster == "local":
        workers = available_cores() if num_chains is None else max(1, min(available_cores(), num_chains))
        with local_cluster(workers) as owned, distributed.Client(owned) as client:
            yield client
    else:   # a scheduler address or a cluster object
        with distributed.Client(cluster) as client:
            yield client


class ChainCancelled(Exception):
    """The fit no longer wants the chain that was running (its task was cancelled)."""


# Seconds between two progress reports of a running chain.
REPORT_INTERVAL = 1.0
# A chain's samples larger than this come to the client in pieces of about this size, each written
# into the pooled arrays at once, so the client never holds much more than the pooled samples.
FETCH_BYTES = 4 << 20


def _sample_count(columns):
    """Run on a worker: the number of samples of a chain's columns."""
    return _samples.num_samples(columns)


def _column_names(columns):
    """Run on a worker: the names of a chain's columns."""
    return list(columns)


def _sample_rows(columns, key, first, last):
    """Run on a worker: rows ``first`` to ``last`` (excluded) of column ``key`` of a chain's columns."""
    return columns[key][first:last]


def _reporting_on_worker(chain_index, topic, run):
    """Runs ``run(progress)`` for chain ``chain_index`` on a worker, its progress reports sent to the
    fit under ``topic`` (at most one a REPORT_INTERVAL); the run is stopped when the fit cancels
    the task, and an interrupt on the worker comes back as ChainInterrupted."""
    worker = distributed.get_worker()
    key = worker.get_current_task()
    last = [-REPORT_INTERVAL]

    def report(stage, done, total):
        task = getattr(getattr(worker, "state", None), "tasks", {}).get(key)
        if task is None or task.state in ("cancelled", "released", "forgotten"):
            raise ChainCancelled(f"chain {chain_index} was cancelled")
        now = time.monotonic()
        if now - last[0] >= REPORT_INTERVAL or done >= total:
            last[0] = now
            worker.log_event(topic, {"chain": chain_index, "stage": str(stage), "done": int(done),
                                     "total": int(total)})

    try:
        return run(report)
    except KeyboardInterrupt:
        # An exception the worker reports like any other (a KeyboardInterrupt would end the worker).
        raise ChainInterrupted(f"chain {chain_index} was interrupted on its worker") from None


def _chain_task(plan, chain_index, topic):
    """The task of one chain, run on a worker: the sample columns of chain ``chain_index``.

    An engine that reports progress while it runs has its reports sent to the fit under ``topic``
    (at most one a REPORT_INTERVAL) and is stopped when the fit cancels the task.
    """
    return _reporting_on_worker(chain_index, topic,
                                lambda report: _engine.run_chain(plan, chain_index, progress=report))


class _Tally:
    """What the fit knows of its chains: samples drawn (live where the engine reports them), chains
    done, samples gathered."""

    def __init__(self, chain_indices, samples_per_chain):
        self.per_chain = samples_per_chain
        self.total = len(chain_indices) * samples_per_chain
        self.drawn = dict.fromkeys(chain_indices, 0)
        self.done = 0
        self.gathered = 0
        self.finished = set()

    def report(self, event):
        """Handles a running chain's report (called on the client's event thread)."""
        _, message = event
        chain = message.get("chain")
        if chain in self.drawn and message.get("stage") == "sampling" and chain not in self.finished:
            self.drawn[chain] = min(int(message.get("done", 0)), self.per_chain)

    def finish(self, chain, samples):
        self.finished.add(chain)
        self.drawn[chain] = self.per_chain   # a chain stopped by its time limit has no more to come
        self.done += 1
        self.gathered += samples

    def show(self, progress):
        if progress is not None:
            progress("sampling", min(sum(self.drawn.values()), self.total), self.total,
                     note=f"{self.done}/{len(self.drawn)} chains, {self.gathered} samples gathered")


def check_cluster(cluster):
    """Raises TypeError or ValueError when ``cluster`` names no cluster (see :func:`connect`)."""
    if isinstance(cluster, (distributed.Client, str)) or getattr(cluster, "scheduler_address", None):
        if isinstance(cluster, str) and not cluster.strip():
            raise ValueError('cluster must be "local", a scheduler address or a distributed.Client, not ""')
        return
    raise TypeError(f'cluster must be None, "local", a scheduler address, a distributed.Client or a cluster '
                    f'object, not {type(cluster).__name__}')


def run_chains(plan, chain_indices, cluster, progress=None):
    """Runs chosen chains of ``plan`` on a Dask cluster and returns their samples in the given order.

    Each chain is one task that runs the plan's engine for that chain alone; the plan (data and
    settings) is sent to every worker once. Samples come back as columns, ``chain_id`` being the
    chain's index, exactly as chain ``c`` of the local fit. A chain
    whose worker dies runs again on another worker; if every worker holding the data died, the data
    is sent again (at most MAX_RESENDS times).

    Parameters
    ----------
    plan : FitPlan
        The checked plan (from :func:`pykelvarn.make_plan`). With the specified engine the chains can
        be run apart only with one tempering replica per chain (ValueError otherwise, before anything
        starts).
    chain_indices : sequence of int
        The chains to run, each in [0, plan.num_chains).
    cluster : "local", str, distributed.Client or a cluster object
        Where to run them (see :func:`connect`).
    progress : Progress or None
        Told ``("sampling", drawn, total, note=...)``: the samples the chains have drawn (counted
        while they run when the engine reports it, else as each chain comes back), with the chains
        done and the samples gathered in the note.

    Returns
    -------
    dict of numpy arrays
        The samples of the chains as columns (see :mod:`pykelvarn.samples`), chain after chain in the
        order of ``chain_indices``. Each chain's samples are written into the pooled arrays as they
        arrive (large ones piece by piece), so the client holds little more than the pooled arrays.

    Raises
    ------
    KeyboardInterrupt
        On Ctrl+C (here, or in a worker's process while it runs a chain): the chains not yet
        finished are cancelled; running chains of an engine that reports progress stop. A chain of
        the specified engine already running on a cluster that this call did not start runs on to
        its end or its time limit there, its samples discarded.
    distributed.KilledWorker
        When a chain's workers keep dying (a chain that ends its process).
    """
    chain_indices = [int(c) for c in chain_indices]
    for c in chain_indices:
        if not 0 <= c < plan.num_chains:
            raise ValueError(f"chain_indices: {c} is not a chain of this fit (0 to {plan.num_chains - 1})")
    if len(set(chain_indices)) != len(chain_indices):
        raise ValueError("chain_indices: a chain is listed twice")
    _engine.check_chains_separable(plan)
    check_cluster(cluster)
    per_chain = plan.settings["samples_per_chain"]
    pool = _samples.Pool(plan.num_nodes, [per_chain] * len(chain_indices))
    if not chain_indices:
        return pool.finish()
    states = {}
    tally = _Tally(chain_indices, plan.settings["samples_per_chain"])
    with connect(cluster, num_chains=len(chain_indices)) as client:
        fit_id = uuid.uuid4().hex[:12]
        topic = f"pykelvarn-progress-{fit_id}"
        client.subscribe_topic(topic, tally.report)
        futures = {}
        try:
            tally.show(progress)
            for attempt in range(MAX_RESENDS + 1):
                # The plan holds the data: one copy to every worker, and each task refers to it.
                shared = client.scatter(plan, broadcast=True, hash=False)
                futures = {c: client.submit(_chain_task, shared, c, topic,
                                            key=f"pykelvarn-chain-{fit_id}-{attempt}-{c}", pure=False)
                           for c in chain_indices if c not in states}
                lost = _collect(client, futures, states, tally, progress, pool,
                                {c: k for k, c in enumerate(chain_indices)})
                del shared
                if not lost:
                    break
            else:
                raise RuntimeError(f"the cluster lost the fit's data {MAX_RESENDS + 1} times (every worker "
                                   "holding it died); the chains of this fit cannot run there")
        except BaseException:
            # Ctrl+C or a failed chain: nothing more is wanted from the other chains.
            client.cancel(list(futures.values()), force=True)
            raise
        finally:
            client.unsubscribe_topic(topic)
    return pool.finish()


def _fetch(client, future, pool, position):
    """Writes the columns of a finished chain's ``future`` into ``pool`` at ``position``; returns the
    number of samples. Large columns come in pieces of about FETCH_BYTES."""
    num_nodes = pool.num_nodes
    row_bytes = sum(dtype.itemsize * (num_nodes if key in _samples.PER_PLAYER else 1)
                    for key, dtype in _samples.COLUMNS.items())
    if pool.capacity(position) * row_bytes <= FETCH_BYTES:
        columns = future.result()
        pool.put(position, columns)
        return _samples.num_samples(columns)
    rows = client.submit(_sample_count, future, pure=False).result()
    present = set(client.submit(_column_names, future, pure=False).result())
    extra = [(key, dtype) for key, dtype in _samples.EXTRA_COLUMNS.items() if key in present]
    for key, dtype in [*_samples.COLUMNS.items(), *extra]:
        width = dtype.itemsize * (num_nodes if key in _samples.PER_PLAYER else 1)
        step = max(1, FETCH_BYTES // max(width, 1))
        for first in range(0, rows, step):
            piece = client.submit(_sample_rows, future, key, first, first + step, pure=False).result()
            pool.write(position, key, first, piece)
            del piece
    return rows


def _collect(client, futures, states, tally, progress, pool, positions):
    """Waits for the chains' futures (a dict by chain, emptied as they finish) and writes their samples
    into ``pool`` (at the chain's position in ``positions``), noting each chain done in ``states``.

    Returns True when some chains came back without a result because the data they needed was lost.
    """
    def take(c, future):
        states[c] = _fetch(client, future, pool, positions[c])
        del futures[c]
        future.release()
        tally.finish(c, states[c])

    return _wait_for(futures, take, lambda: tally.show(progress))


def _wait_for(futures, take, after_wait):
    """Waits for ``futures`` (a dict by chain): ``take(chain, future)`` for each that finishes, as it
    does, and ``after_wait()`` after every wait (at most REPORT_INTERVAL). A chain's error is raised
    here (KeyboardInterrupt for a chain interrupted on its worker).

    Returns True when some chains came back without a result because the data they needed was lost.
    """
    lost = False
    pending = set(futures.values())
    chain_of = {future.key: c for c, future in futures.items()}
    changed = threading.Event()
    for future in pending:
        future.add_done_callback(lambda _: changed.set())
    while pending:
        changed.wait(REPORT_INTERVAL)
        changed.clear()
        done = {future for future in pending if future.status != "pending"}
        pending -= done
        for future in done:
            c = chain_of[future.key]
            if future.status == "error":
                error = future.exception()
                if isinstance(error, ChainInterrupted):
                    raise KeyboardInterrupt(str(error))
                raise error.with_traceback(future.traceback())
            if future.status != "finished":
                lost = True   # the data went with the last worker holding it
                continue
            take(c, future)
        after_wait()
    return lost


def _round_task(plan, chain_index, state, samples, topic):
    """The task of one chain's round, run on a worker: ``(samples, new_state)`` of chain ``chain_index``
    continued from ``state`` (None: from its start) by ``samples`` samples; reports as :func:`_chain_task`."""
    return _reporting_on_worker(
        chain_index, topic,
        lambda report: _engine.run_chain_round(plan, chain_index, state, samples, progress=report))


class _RoundReports:
    """The running chains' latest reports within one round, summed for the fit's progress."""

    STAGES = ("warmup", "burn-in", "sampling")

    def __init__(self):
        self.report = None
        self.latest = {}

    def __call__(self, event):
        _, message = event
        if message.get("stage") in self.STAGES:
            self.latest[message.get("chain")] = (message["stage"], int(message["done"]), int(message["total"]))

    def show(self):
        if self.report is None or not self.latest:
            return
        stage = min((s for s, _, _ in self.latest.values()), key=self.STAGES.index)
        rows = [(d, t) for s, d, t in self.latest.values() if s == stage]
        self.report(stage, sum(d for d, _ in rows), sum(t for _, t in rows))


def round_executor(plan, client):
    """A round executor for :class:`pykelvarn.rounds.Runner` that runs each chain's round as one task
    on the cluster of ``client``, carrying the chain's state in and out.

    The plan (data and settings) goes to every worker once; each round's task of chain c takes c's
    state from the last round, so chain c gives exactly the samples of chain c of the local fit. A
    round whose worker dies runs again elsewhere from the same state; if every worker holding the
    plan died, it is sent again (at most MAX_RESENDS times). Ctrl+C (here or on a worker) cancels
    the round's tasks and raises KeyboardInterrupt.
    """
    _engine.check_chains_separable(plan)
    fit_id = uuid.uuid4().hex[:12]
    topic = f"pykelvarn-progress-{fit_id}"
    shared = [client.scatter(plan, broadcast=True, hash=False)]
    reports = _RoundReports()
    rounds = [0]

    def execute(chain_indices, states, samples, report):
        rounds[0] += 1
        reports.report, reports.latest = report, {}
        results = {}
        client.subscribe_topic(topic, reports)
        futures = {}
        try:
            for attempt in range(MAX_RESENDS + 1):
                futures = {c: client.submit(_round_task, shared[0], c, states[k], samples, topic,
                                            key=f"pykelvarn-round-{fit_id}-{rounds[0]}-{attempt}-{c}", pure=False)
                           for k, c in enumerate(chain_indices) if c not in results}

                def take(c, future):
                    results[c] = future.result()
                    future.release()

                lost = _wait_for(futures, take, reports.show)
                if not lost:
                    break
                shared[0] = client.scatter(plan, broadcast=True, hash=False)
            else:
                raise RuntimeError(f"the cluster lost the fit's data {MAX_RESENDS + 1} times (every worker "
                                   "holding it died); the chains of this fit cannot run there")
        except BaseException:
            client.cancel(list(futures.values()), force=True)
            raise
        finally:
            client.unsubscribe_topic(topic)
        return [results[c] for c in chain_indices]

    return execute
