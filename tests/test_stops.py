"""Stops are heard within about one sweep: the time limit and Ctrl+C end a fit whose single sweep
call would run for hours, in both engines, from the main thread and from other threads."""
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import os, signal, sys, threading
    import kelvarn
    from pykelvarn import _engine

    # 40 players in a ring of games: one sweep is a few microseconds, a sweep call of
    # 2**31 - 1 sweeps hours.
    N = 40
    WINS = [{(i + 1) % N: 2.0, (i + 3) % N: 1.0} for i in range(N)]
    TIES = [{} for _ in range(N)]
    ENDLESS = dict(initial_partition=[0] * N, initial_scores=[0.0] * N, num_chains=2,
                   sweeps_per_sample=2**31 - 1, burn_sweeps=1, samples_per_chain=5)

    def specified(timeout):
        return kelvarn.fit_backend(WINS, TIES, timeout=3600.0 if timeout is None else timeout, **ENDLESS)

    def tuned(timeout):
        return _engine.fit(wins=WINS, ties=TIES, timeout=timeout, **ENDLESS)

    def outcome(call):
        try:
            result = call()
        except KeyboardInterrupt:
            return "KeyboardInterrupt"
        samples = result.num_samples if hasattr(result, "num_samples") else len(result["chain_id"])
        return f"returned:{samples}"

    def keep_interrupting(thread):
        # A signal that comes before the fit is armed goes to Python's own handler: send again.
        while thread.is_alive():
            try:
                os.kill(os.getpid(), signal.SIGINT)
                thread.join(0.3)
            except KeyboardInterrupt:
                pass
""")

CASES = [(engine, stop, where) for engine in ("specified", "tuned") for stop in ("time limit", "Ctrl+C")
         for where in ("main thread", "other thread")]


@pytest.mark.parametrize("engine, stop, where", CASES)
def test_a_stop_ends_an_endless_sweep_call(run_python, engine, stop, where):
    timeout = "0.5" if stop == "time limit" else "None"
    if where == "main thread":
        body = f"""
            if {stop == "Ctrl+C"}:
                threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
            print(outcome(lambda: {engine}({timeout})))
        """
    else:
        body = f"""
            seen = []
            thread = threading.Thread(target=lambda: seen.append(outcome(lambda: {engine}({timeout}))))
            thread.start()
            if {stop == "Ctrl+C"}:
                threading.Event().wait(0.5)
                keep_interrupting(thread)
            thread.join()
            print(seen[0])
            # Python's own handling is back once the fit has ended.
            print(signal.getsignal(signal.SIGINT) is signal.default_int_handler)
        """
    # Without a stop test between sweeps every case runs for hours: the subprocess's own time
    # limit is the bound.
    done = run_python(PRELUDE + textwrap.dedent(body), timeout=120)
    assert done.returncode == 0, done.stderr
    expected = "returned:0" if stop == "time limit" else "KeyboardInterrupt"
    assert done.stdout.split() == [expected] + (["True"] if where == "other thread" else [])


@pytest.mark.parametrize("engine", ["specified", "tuned"])
def test_a_block_cut_short_by_the_time_limit_gives_no_sample(run_python, engine):
    # Samples follow whole sweep blocks: the limit falls inside the first block of sampling.
    body = f"""
        settings = dict(ENDLESS, burn_sweeps=0, sweeps_per_sample=2**31 - 1)
        call = (lambda: kelvarn.fit_backend(WINS, TIES, timeout=0.5, **settings)) if "{engine}" == "specified" \\
            else (lambda: _engine.fit(wins=WINS, ties=TIES, timeout=0.5, **settings))
        print(outcome(call))
    """
    done = run_python(PRELUDE + textwrap.dedent(body), timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["returned:0"]
