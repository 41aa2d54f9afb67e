"""Ctrl+C during fit_backend: KeyboardInterrupt once every chain has stopped, handlers restored."""
import textwrap

import pytest

PRELUDE = textwrap.dedent("""
    import os, signal, threading, kelvarn
    WINS = [{1: 2.0}, {2: 1.0}, {0: 1.0}]
    TIES = [{}, {}, {}]

    def fit(**kwargs):
        # Burn-in long enough to be running when the signal comes; without it the fit would
        # only end at its time limit, with samples and no exception.
        settings = dict(initial_partition=[0, 0, 1], initial_scores=[0.0] * 3, num_chains=2,
                        sweeps_per_sample=1, burn_sweeps=2**31 - 1, timeout=3600.0)
        settings.update(kwargs)
        return kelvarn.fit_backend(WINS, TIES, **settings)

    def interrupt_later(delay=0.3):
        threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT)).start()

    def interrupt_until_done(threads):
        # Keep interrupting until every fit has ended: a signal that comes before a fit is
        # armed goes to Python's own handler instead and is simply sent again.
        while any(t.is_alive() for t in threads):
            try:
                os.kill(os.getpid(), signal.SIGINT)
                threading.Event().wait(0.2)
            except KeyboardInterrupt:
                pass

    def outcome(call):
        try:
            call()
            return "returned"
        except KeyboardInterrupt:
            return "KeyboardInterrupt"
""")


def run(run_python, body):
    done = run_python(PRELUDE + textwrap.dedent(body), timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


@pytest.mark.parametrize("show_progress", [False, True])
def test_sigint_raises_keyboard_interrupt_and_default_handling_returns(run_python, show_progress):
    out = run(run_python, f"""
        interrupt_later()
        print(outcome(lambda: fit(show_progress={show_progress})))
        # Python's own handling is back: the next SIGINT raises in Python code.
        print(outcome(lambda: (os.kill(os.getpid(), signal.SIGINT), threading.Event().wait(30))))
    """)
    assert out == ["KeyboardInterrupt", "KeyboardInterrupt"]


def test_custom_handler_is_restored(run_python):
    out = run(run_python, """
        seen = []
        signal.signal(signal.SIGINT, lambda *args: seen.append("handler"))
        interrupt_later()
        print(outcome(fit))
        os.kill(os.getpid(), signal.SIGINT)
        print(seen, signal.getsignal(signal.SIGINT) is not signal.default_int_handler)
    """)
    assert out == ["KeyboardInterrupt", "['handler']", "True"]


def test_overlapping_fits_are_all_interrupted_and_the_handler_comes_back(run_python):
    out = run(run_python, """
        results = []
        threads = [threading.Thread(target=lambda: results.append(outcome(fit))) for _ in range(2)]
        for t in threads:
            t.start()
        interrupt_until_done(threads)
        print(*results)
        print(outcome(lambda: (os.kill(os.getpid(), signal.SIGINT), threading.Event().wait(30))))
    """)
    assert out == ["KeyboardInterrupt", "KeyboardInterrupt", "KeyboardInterrupt"]


def test_fit_after_an_interrupted_fit_runs_normally(run_python):
    out = run(run_python, """
        interrupt_later()
        print(outcome(fit))
        print(fit(burn_sweeps=2, samples_per_chain=3).num_samples)
    """)
    assert out == ["KeyboardInterrupt", "6"]


@pytest.mark.parametrize("settings", [
    "thinning=10**9, burn_sweeps=0, samples_per_chain=5",
    "num_tempering_chains=2000, sweeps_per_sample=20000",
])
def test_sigint_is_heard_inside_thinning_and_inside_a_sweep_block(run_python, settings):
    # A block of 2000 replicas with 20 000 sweeps per call takes minutes; the stop test before
    # every replica's sweep call ends it after one call.
    out = run(run_python, f"""
        interrupt_later(0.5)
        print(outcome(lambda: fit({settings})))
    """)
    assert out == ["KeyboardInterrupt"]


def test_every_one_of_many_overlapping_fits_is_interrupted(run_python):
    # More fits than any fixed table of running fits would hold.
    out = run(run_python, """
        results = []
        threads = [threading.Thread(target=lambda: results.append(outcome(lambda: fit(num_chains=1))))
                   for _ in range(80)]
        for t in threads:
            t.start()
        interrupt_until_done(threads)
        print(len(results), set(results))
    """)
    assert out == ["80", "{'KeyboardInterrupt'}"]
