"""The progress display of fit_backend: exact lines on standard error, phase by phase."""
import json
import re
import textwrap

import pytest

WINS = [{1: 2.0, 2: 1.0}, {2: 1.0}, {3: 1.0}, {0: 1.0}]
TIES = [{}, {3: 1.0}, {}, {1: 1.0}]
LABELS = {"Warmup": "Warmup:   ", "Sampling": "Sampling: "}
LINE = re.compile(r"\r(Warmup|Sampling):\s+(\d+) / (\d+) \[\s*(\d+)%\]")


def line(label, count, total):
    percent = 100 if total < 1 else int(count * 100.0 / total)
    return f"\r{LABELS[label]:<11}{count:>6} / {total} [{percent:>3}%]"


@pytest.fixture
def progress_of(run_python):
    """Runs a fit with show_progress in a fresh interpreter; returns its standard error.

    The child collects its own file descriptor 2 in a file, so that carriage returns reach
    the test unchanged."""

    def run(show_progress=True, **kwargs):
        settings = dict(sweeps_per_sample=1, burn_sweeps=3, samples_per_chain=4)
        settings.update(kwargs)
        code = textwrap.dedent(f"""
            import json, os, tempfile, kelvarn
            with tempfile.TemporaryFile() as captured:
                saved = os.dup(2)
                os.dup2(captured.fileno(), 2)
                try:
                    kelvarn.fit_backend({WINS!r}, {TIES!r}, initial_partition=[0, 0, 1, 1],
                                        initial_scores=[0.0] * 4, show_progress={show_progress},
                                        **{settings!r})
                finally:
                    os.dup2(saved, 2)
                captured.seek(0)
                print(json.dumps(captured.read().decode()))
        """)
        done = run_python(code)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout)

    return run


def phases(stderr):
    """Splits the output into phases: (label, total, [counts]) with every line checked exactly."""
    assert stderr.endswith("\n")
    result = []
    for segment in stderr[:-1].split("\n"):
        lines = ["\r" + text for text in segment.split("\r")[1:]]
        assert "".join(lines) == segment
        parsed = [LINE.fullmatch(text) for text in lines]
        assert all(parsed), segment
        labels = {m[1] for m in parsed}
        totals = {int(m[3]) for m in parsed}
        assert len(labels) == 1 and len(totals) == 1
        label, total = labels.pop(), totals.pop()
        counts = [int(m[2]) for m in parsed]
        assert lines == [line(label, count, total) for count in counts]
        result.append((label, total, counts))
    return result


def test_lines_have_the_exact_layout():
    assert line("Warmup", 0, 1500) == "\rWarmup:" + " " * 9 + "0 / 1500 [  0%]"
    assert line("Sampling", 250, 1000) == "\rSampling:" + " " * 5 + "250 / 1000 [ 25%]"


def test_complete_fit_counts_every_chain_up_to_the_totals(progress_of):
    shown = phases(progress_of(num_chains=2, param_warmup_sweeps=2, burn_sweeps=3,
                               samples_per_chain=6))
    assert [(label, total) for label, total, _ in shown] == [("Warmup", 10), ("Sampling", 12)]
    for _, total, counts in shown:
        assert counts[0] == 0 and counts[-1] == total
        assert counts == sorted(counts)


@pytest.mark.parametrize("settings, expected", [
    (dict(param_warmup_sweeps=0, burn_sweeps=0), [("Sampling", 4)]),
    (dict(samples_per_chain=0), [("Warmup", 3)]),
    (dict(burn_sweeps=0, samples_per_chain=0), []),
])
def test_phases_without_iterations_print_nothing(progress_of, settings, expected):
    stderr = progress_of(**settings)
    shown = phases(stderr) if stderr else []
    assert [(label, total) for label, total, _ in shown] == expected
    assert all(counts[-1] == total for _, total, counts in shown)


def test_stopped_fit_repeats_its_last_line(progress_of):
    stderr = progress_of(timeout=0.0, param_warmup_sweeps=2)
    assert stderr == 3 * line("Warmup", 0, 5) + "\n" + 3 * line("Sampling", 0, 4) + "\n"


def test_no_display_no_output(progress_of):
    assert progress_of(show_progress=False) == ""
