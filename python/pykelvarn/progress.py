"""Progress of a fit on standard error: a line rewritten in place on a terminal, a few lines otherwise.

A :class:`Progress` is called as ``progress(stage, done, total)`` by an engine (or a cluster runner)
whenever a stage advances; it shows the elapsed time, the rate and the estimated time left.
"""
from __future__ import annotations

import sys
import time


def format_seconds(seconds):
    """Formats ``seconds`` as m:ss or h:mm:ss ("?" when unknown or infinite)."""
    if seconds is None or seconds != seconds or seconds == float("inf"):
        return "?"
    seconds = int(round(seconds))
    hours, rest = divmod(seconds, 3600)
    minutes, secs = divmod(rest, 60)
    return f"{hours}:{minutes:02d}:{secs:02d}" if hours else f"{minutes}:{secs:02d}"


def format_rate(per_second, unit):
    """A rate of ``per_second`` ``unit`` (a plural noun) a second, in words readable at any speed:
    "12.5 sweeps/s" at one or more a second, "3.2 s/sweep" below ("?" when unknown)."""
    if per_second is None or per_second != per_second or per_second <= 0 or per_second == float("inf"):
        return f"? {unit}/s"
    if per_second >= 1:
        return f"{per_second:,.3g} {unit}/s" if per_second < 1000 else f"{per_second:,.0f} {unit}/s"
    single = unit[:-1] if unit.endswith("s") else unit
    return f"{1 / per_second:,.3g} s/{single}"


class Progress:
    """Shows how far a fit has come.

    Parameters
    ----------
    enabled : bool
        False shows nothing at all.
    stream : file-like or None
        Where to write; standard error by default.
    interactive : bool or None
        True rewrites one line in place (for a terminal); False writes a line at the start of each
        stage, at each quarter and at its end. None asks the stream whether it is a terminal.
    clock : callable
        Returns the time in seconds (``time.monotonic`` by default).
    """

    QUARTERS = (0.25, 0.5, 0.75)

    def __init__(self, enabled=True, stream=None, interactive=None, clock=time.monotonic):
        self.enabled = bool(enabled)
        self.stream = stream if stream is not None else sys.stderr
        if interactive is None:
            try:
                interactive = self.stream.isatty()
            except (AttributeError, ValueError):
                interactive = False
        self.interactive = bool(interactive)
        self.clock = clock
        self.start = clock()
        self._stage = None
        self._stage_start = self.start
        self._stage_done = 0
        self._next_quarter = 0
        self._open_line = False
        self._last_draw = -1.0
        # Sweeps a second of the latest stage that measured any, shown while a new stage has
        # none of its own yet.
        self._sweep_rate = None

    def _write(self, text):
        self.stream.write(text)
        self.stream.flush()

    def message(self, text):
        """Writes one line of text (ending any line being rewritten)."""
        if not self.enabled:
            return
        self._end_line()
        self._write(text + "\n")

    def _end_line(self):
        if self._open_line:
            self._write("\n")
            self._open_line = False

    def line(self, stage, done, total, now=None, note=None, left=None, at_least=False, unit=None,
             sweeps_per_unit=None):
        """The text of one progress line; ``note`` (if any) is appended to it.

        The rate is that of the stage so far, in ``unit`` (a plural noun; "samples" for the sampling
        stage, "blocks" otherwise) or, with ``sweeps_per_unit``, in sweeps; in sweeps, a stage that
        has finished nothing yet shows the rate of the stage before it. ``left`` (seconds) replaces
        the stage's own estimate of the time left, shown as a lower bound with ``at_least``.
        """
        now = self.clock() if now is None else now
        elapsed = now - self._stage_start
        rate = (done - self._stage_done) / elapsed if elapsed > 0 else 0.0
        if sweeps_per_unit:
            if rate > 0:
                self._sweep_rate = rate * sweeps_per_unit
            elif self._sweep_rate:
                rate = self._sweep_rate / sweeps_per_unit
        if left is None:
            left = (total - done) / rate if rate > 0 else None
        if unit is None:
            unit = "samples" if stage == "sampling" else "blocks"
        shown = format_rate(rate * sweeps_per_unit, "sweeps") if sweeps_per_unit else format_rate(rate, unit)
        percent = int(100 * done / total) if total > 0 else 100
        eta = format_seconds(left)
        return (f"{stage:<9} {done:>{len(str(total))}}/{total} [{percent:3d}%]  "
                f"elapsed {format_seconds(now - self.start)}  {shown}  "
                f"ETA {'>= ' if at_least and eta != '?' else ''}{eta}"
                + (f"  {note}" if note else ""))

    def __call__(self, stage, done, total, note=None, left=None, at_least=False, unit=None, sweeps_per_unit=None):
        """Reports that ``done`` of ``total`` units of ``stage`` are finished; ``note`` is shown after.

        ``left``, ``at_least``, ``unit`` and ``sweeps_per_unit`` are as in :meth:`line`.
        """
        if not self.enabled:
            return
        now = self.clock()
        shown = dict(note=note, left=left, at_least=at_least, unit=unit, sweeps_per_unit=sweeps_per_unit)
        if stage != self._stage:
            self._end_line()
            self._stage, self._stage_start, self._next_quarter = stage, now, 0
            self._stage_done = done
            if not self.interactive:
                self._write(self.line(stage, done, total, now, **shown) + "\n")
        finished = done >= total
        if self.interactive:
            if finished or now - self._last_draw >= 0.1:
                self._write("\r" + self.line(stage, done, total, now, **shown))
                self._open_line = True
                self._last_draw = now
            if finished:
                self._end_line()
            return
        crossed = False
        while self._next_quarter < len(self.QUARTERS) and done >= self.QUARTERS[self._next_quarter] * total:
            self._next_quarter += 1
            crossed = True
        if crossed and not finished:
            self._write(self.line(stage, done, total, now, **shown) + "\n")
        if finished and self._next_quarter <= len(self.QUARTERS):
            self._next_quarter = len(self.QUARTERS) + 1
            self._write(self.line(stage, done, total, now, **shown) + "\n")

    def close(self):
        """Ends a line being rewritten."""
        if self.enabled:
            self._end_line()
