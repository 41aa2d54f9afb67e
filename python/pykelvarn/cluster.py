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
import multiprocessing
import os
import uuid

from . import engine as _engine

INSTALL_HINT = 'running chains on a cluster needs Dask\'s "distributed" package: pip install "kelvarn[cluster]"'


def _distributed():
    try:
        import distributed
    except ImportError as error:
        raise ImportError(INSTALL_HINT) from error
    return distributed


def available_cores():
    """The number of CPU cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def local_cluster(n_workers=None, **options):
    """Starts a ``distributed.LocalCluster`` suited to running chains on this machine.

    Parameters
    ----------
    n_workers : int or None
        Worker processes, each running one chain at a time. None: the available cores.
    **options
        Further arguments of ``distributed.LocalCluster`` (they override the defaults here:
        ``threads_per_worker=1``, ``processes=True``, no dashboard, a free port on 127.0.0.1).

    Returns
    -------
    distributed.LocalCluster
        Close it (or use it as a context manager) when done.
    """
    distributed = _distributed()
    if n_workers is None:
        n_workers = available_cores()
    if isinstance(n_workers, bool) or not isinstance(n_workers, int) or n_workers < 1:
        raise ValueError(f"n_workers must be a positive whole number, not {n_workers!r}")
    # Processes, not threads: a chain that ends its process takes only its worker down, and the
    # cluster runs it again elsewhere (or reports it) instead of ending the caller.
    settings = dict(n_workers=n_workers, threads_per_worker=1, processes=True, dashboard_address=None,
                    host="127.0.0.1")
    settings.update(options)
    return distributed.LocalCluster(**settings)


@contextlib.contextmanager
def connect(cluster, num_chains=None):
    """Yields a ``distributed.Client`` for a cluster specification, closing what it opened.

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
    distributed = _distributed()
    if isinstance(cluster, distributed.Client):
        yield cluster
        return
    if isinstance(cluster, str):
        if cluster == "local":
            if getattr(multiprocessing.current_process(), "_inheriting", False):
                # A worker process starting up runs the main script again; unguarded top-level code
                # would start a cluster from every worker.
                raise RuntimeError(
                    'cluster="local" starts worker processes, which import the main script again: put '
                    "the script's top-level code under  if __name__ == \"__main__\":")
            workers = available_cores() if num_chains is None else max(1, min(available_cores(), num_chains))
            with local_cluster(workers) as owned, distributed.Client(owned) as client:
                yield client
            return
        if not cluster.strip():
            raise ValueError('cluster must be "local", a scheduler address or a distributed.Client, not ""')
        with distributed.Client(cluster) as client:
            yield client
        return
    if getattr(cluster, "scheduler_address", None):
        with distributed.Client(cluster) as client:
            yield client
        return
    raise TypeError(f'cluster must be None, "local", a scheduler address, a distributed.Client or a cluster '
                    f'object, not {type(cluster).__name__}')


def _chain_task(plan, chain_index):
    """The task of one chain, run on a worker: ``(num_nodes, samples)`` of chain ``chain_index``."""
    return _engine.run_chain(plan, chain_index)


def run_chains(plan, chain_indices, cluster, progress=None):
    """Runs chosen chains of ``plan`` on a Dask cluster and returns their states in the given order.

    Each chain is one task that runs the plan's engine for that chain alone; the plan (data and
    settings) is sent to every worker once. Samples come back in the ``kelvarn.FitResult`` state
    format, ``chain_id`` being the chain's index, exactly as chain ``c`` of the local fit.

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
        Told ``("chains", done, total)`` with the samples gathered so far as each chain comes back.

    Returns
    -------
    list of (int, list of dict)
        ``(num_nodes, samples)`` per chain, in the order of ``chain_indices``.

    Raises
    ------
    KeyboardInterrupt
        On Ctrl+C: the chains not yet finished are cancelled (a chain already running on a cluster
        that this call did not start runs on to its end there, its samples discarded).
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
    distributed = _distributed()
    total = len(chain_indices)
    states = {}
    with connect(cluster, num_chains=total) as client:
        if not chain_indices:
            return []
        futures = []
        try:
            # The plan holds the data: one copy to every worker, and each task refers to it.
            shared = client.scatter(plan, broadcast=True, hash=False)
            fit_id = uuid.uuid4().hex[:12]
            futures = [client.submit(_chain_task, shared, c, key=f"pykelvarn-chain-{fit_id}-{c}", pure=False)
                       for c in chain_indices]
            chain_of = {future.key: c for future, c in zip(futures, chain_indices)}
            gathered = 0
            if progress is not None:
                progress("chains", 0, total, note="0 samples gathered")
            for future, state in distributed.as_completed(futures, with_results=True):
                states[chain_of[future.key]] = state
                gathered += len(state[1])
                future.release()
                if progress is not None:
                    progress("chains", len(states), total, note=f"{gathered} samples gathered")
        except BaseException:
            # Ctrl+C or a failed chain: nothing more is wanted from the other chains.
            client.cancel(futures, force=True)
            raise
    return [states[c] for c in chain_indices]
