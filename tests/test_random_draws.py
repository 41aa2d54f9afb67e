"""The random draws, replayed in Python from the engine's raw 32-bit outputs.

The native program prints the first outputs of a 32-bit Mersenne Twister and then the results
of a fixed sequence of draws from a fresh engine with the same seed. Replaying the definitions
on the raw outputs must give every result and consume the outputs in the same way, so an
extra or missing engine call anywhere shows up in every later draw.
"""
import math

import pytest

MASK32 = (1 << 32) - 1
MASK64 = (1 << 64) - 1


class Replay:
    def __init__(self, outputs):
        self.outputs = outputs
        self.pos = 0

    def next32(self):
        x = self.outputs[self.pos]
        self.pos += 1
        return x

    def uniform_draw(self):
        x1 = self.next32()
        x2 = self.next32()
        return (((x2 << 32) | x1) >> 11) * 2.0 ** -53

    def _lemire32(self, lo, d):
        if d == 0 or d == 1 << 32:
            return lo + self.next32()
        m = self.next32() * d
        if (m & MASK32) < d:
            t = ((1 << 32) - d) % d
            while (m & MASK32) < t:
                m = self.next32() * d
        return lo + (m >> 32)

    def uniform_int(self, lo, hi):
        result = self._lemire32(lo, (hi - lo + 1) & MASK32)
        return (result + (1 << 31)) % (1 << 32) - (1 << 31)  # 32-bit wrap-around

    def uniform_int64(self, lo, hi):
        d = (hi - lo + 1) & MASK64
        if 0 < d <= 1 << 32:
            return self._lemire32(lo, d)
        draw = lambda: (self.next32() << 32) | self.next32()  # first output in the high half
        m = draw() * d
        if (m & MASK64) < d:
            t = ((1 << 64) - d) % d
            while (m & MASK64) < t:
                m = draw() * d
        return lo + (m >> 64)

    def normal_draw(self, mean, sd):
        while True:
            a = 2 * self.uniform_draw() - 1
            b = 2 * self.uniform_draw() - 1
            s = a * a + b * b
            if s < 1 and a != 0 and b != 0:
                return mean + sd * a * math.sqrt(-2 * math.log(s) / s)

    def reflected_step(self, x, sigma):
        y = math.fmod(self.normal_draw(0.0, sigma) + x + 2, 2)
        return 2 - y if y > 1 else y

    def exponential_map_proposal(self, a, scale, sigma):
        u = 1 - math.exp(-a / scale) if a > 0 else 0.0
        moved = self.reflected_step(u, sigma)
        if moved >= 1:
            return math.inf
        if moved <= 0:
            return 0.0
        return -scale * math.log(1 - moved)

    def arctan_map_proposal(self, a, scale, sigma):
        u = 2 * math.atan(a / scale) / math.pi
        return scale * math.tan(self.reflected_step(u, sigma) * math.pi / 2)


@pytest.fixture(scope="module", params=[5489, 1, 2718281828])
def draws(request, native):
    result = native("numerics_checks", "draws", request.param)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    raw = [int(x) for x in lines[0].split()[1:]]
    return raw, [line.split() for line in lines[1:]]


def test_engine_is_the_standard_mersenne_twister(native):
    raw = native("numerics_checks", "draws", 5489).stdout.split()[1:4]
    assert raw == ["3499211612", "581869302", "3890346734"]


def test_draws_follow_their_definitions(draws):
    raw, calls = draws
    replay = Replay(raw)
    kinds = set()
    for call in calls:
        name = call[0]
        kinds.add(name)
        if name == "uniform_int":
            lo, hi, got = map(int, call[1:])
            assert lo <= got <= hi
            assert got == replay.uniform_int(lo, hi), call
        elif name == "uniform_int64":
            lo, hi, got = map(int, call[1:])
            assert lo <= got <= hi
            assert got == replay.uniform_int64(lo, hi), call
        else:
            a, b, c, got = map(float, call[1:])
            if name == "uniform_draw":
                expected = replay.uniform_draw()
                assert got == expected and 0 <= got < 1
            elif name == "normal_draw":
                expected = replay.normal_draw(a, b)
            elif name == "reflected_step":
                expected = replay.reflected_step(a, b)
            else:
                expected = getattr(replay, name)(a, b, c)
            assert got == pytest.approx(expected, rel=1e-12, abs=1e-14), call
    assert len(kinds) == 7


def test_first_uniform_draw_from_known_outputs(draws):
    raw, calls = draws
    first = float(calls[0][4])
    assert first == ((raw[1] << 32 | raw[0]) >> 11) / 2 ** 53


@pytest.mark.parametrize("x,step,expected", [
    (0.95, 0.1, 0.95),     # folded back at 1
    (0.95, -1.0, 0.05),
    (0.2, -0.5, 0.3),      # folded back at 0
    (0.5, 0.25, 0.75),
    (0.5, -2.25, 0.25),    # more than a whole period down, still folded into [0, 1]
    (0.5, -3.0, -0.5),     # below -(x + 2) the result stays negative
])
def test_reflected_step_with_a_given_step(native, x, step, expected):
    # The program scales the engine's next normal value so that the drawn step is `step`.
    result = native("numerics_checks", "reflected_example", x, step)
    assert result.returncode == 0, result.stderr
    assert float(result.stdout) == pytest.approx(expected, abs=1e-12)


def test_uniform_int_is_uniform(native):
    result = native("numerics_checks", "uniform_int_counts")
    assert result.returncode == 0, result.stdout
    lines = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    counts = [int(c) for c in lines["counts"].split()]
    expected = sum(counts) / len(counts)
    chi2 = sum((c - expected) ** 2 / expected for c in counts)
    assert chi2 < 25.7  # 5 degrees of freedom, p = 1e-4
    assert abs(float(lines["negative_share"]) - 0.5) < 0.02


def test_normal_draw_moments(native):
    result = native("numerics_checks", "normal_moments")
    moments = {k: float(v) for k, v in (line.split() for line in result.stdout.splitlines())}
    assert moments["mean"] == pytest.approx(1.0, abs=0.02)
    assert moments["variance"] == pytest.approx(4.0, rel=0.02)


def test_normal_draw_near_the_origin_matches_the_polar_formula(native):
    result = native("numerics_checks", "normal_small_radius")
    assert result.returncode == 0 and result.stdout.startswith("seed "), result.stdout


def test_gaussian_proposal_composes_reflected_step_and_quantile(native):
    result = native("numerics_checks", "proposal_compositions")
    assert (result.returncode, result.stdout) == (0, "")
