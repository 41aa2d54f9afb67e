"""Log-combinatorics, concentration search, log-sum-exp and the inverse error function."""
import math
import struct

import pytest

import reference as ref


def read_values(native, scenario, *args):
    result = native("numerics_checks", scenario, *args)
    assert result.returncode == 0, result.stdout + result.stderr
    return {name: float(v) for name, v in (line.rsplit(" ", 1) for line in result.stdout.splitlines())}


@pytest.fixture(scope="module")
def values(native):
    return read_values(native, "values")


LN = math.log
EXACT = {
    "log_factorial(0)": 0.0,
    "log_factorial2(0)": 0.0,
    "log_binomial(-1,0)": 0.0,
    "log_binomial(3.5,0)": 0.0,
    "log_negative_binomial(0,0,2)": 0.0,
    "log_negative_binomial(1,0,2)": -math.inf,
    "log_negative_binomial(-1,3,2)": -math.inf,
    "log_sum_exp([])": -math.inf,
    "variation_of_concentration(0)": 1.0,
    "variation_of_concentration(inf)": 0.0,
    "variation_to_concentration(1)": 0.0,
    "variation_to_concentration(0)": math.inf,
    "variation_to_concentration(1e-9)": 1.0,  # below every bracket: no sign change
    "inverse_erf(0)": 0.0,
    "inverse_erf(1)": math.inf,
    "inverse_erf(-1)": -math.inf,
    "gaussian_inv_cdf(0.5,3,2)": 3.0,
}

CLOSE = {
    "log_factorial(5)": LN(120),
    "log_factorial2(4)": LN(8),
    "log_factorial2(10)": LN(3840),
    "log_binomial(5,2)": LN(10),
    "log_binomial(7.5,2.25)": ref.log_binomial(7.5, 2.25),
    "log_negative_binomial(4,1.5,3)": ref.log_negative_binomial(4, 1.5, 3.0),
    # above 1e12 the Poisson limit
    "log_negative_binomial(3,2.5,2e12)": 3 * LN(2.5) - 2.5 - LN(6),
    "log_sum_exp([0,0,0])": LN(3),
    "log_sum_exp([1000,-1000,999])": 1000 + LN(1 + math.exp(-1)),
    "variation_of_concentration(1)": 0.5,
    "variation_to_concentration(0.5)": ref.variation_to_concentration(0.5),
    "variation_to_concentration(0.2)": ref.variation_to_concentration(0.2),
    "variation_to_concentration(0.999)": ref.variation_to_concentration(0.999),
    "variation_to_concentration(0.3,max_iter=3)": ref.variation_to_concentration(0.3, max_iter=3),
}


@pytest.mark.parametrize("name", list(EXACT))
def test_exact_values(values, name):
    assert values[name] == EXACT[name]


@pytest.mark.parametrize("name", list(CLOSE))
def test_values(values, name):
    assert values[name] == pytest.approx(CLOSE[name], rel=1e-9)


def test_concentration_search(values):
    for v in (0.5, 0.2, 0.999):
        c = values[f"variation_to_concentration({v})"]
        assert abs(ref.variation_of_concentration(c) - v) <= 1e-8
    assert values["variation_to_concentration(0.5)"] == pytest.approx(1.0, abs=1e-6)
    # A NaN variation never converges: the bracket halves towards 1e-12 (to the last bit).
    nan_result = values["variation_to_concentration(nan)"]
    assert nan_result == ref.variation_to_concentration(math.nan)
    assert nan_result == pytest.approx(1e-12, rel=1e-15)
    # Concentration 0 is raised to 1e-12.
    assert values["log_negative_binomial(3,2.5,0)"] == values["log_negative_binomial(3,2.5,1e-12)"]


@pytest.mark.parametrize("m", [10, 4096, 5000, 10000, 16384, 20000])
def test_negative_binomial_keeps_a_tiny_concentration(values, m):
    # For k = 1e-12, ln Gamma(m + k) - ln Gamma(k) - ln m! is ln k - ln m + O(k): the
    # concentration must not be recomputed as (m + k - 1) - m + 1, which lost it entirely
    # (0.6 nats off from m = 4096, the same value at 5000 and 10000, +inf from 16384).
    k = 1e-12
    expected = math.log(k) - math.log(m) + k * math.log(k) + m * math.log(m) - (m + k) * math.log(k + m)
    assert values[f"log_negative_binomial({m},m,1e-12)"] == pytest.approx(expected, abs=1e-9)


def test_normal_quantile_uses_single_precision_inverse_erf(values):
    assert values["gaussian_inv_cdf(0.975,1,2)"] == pytest.approx(1 + 2 * 1.959963984540054, rel=1e-7)


def test_three_value_log_sum_exp_equals_vector_version(native):
    result = native("numerics_checks", "log_sum_exp_overload")
    assert (result.returncode, result.stdout) == (0, "")


def _f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def _single_precision_inverse_erf(x):
    """The float polynomial, emulated with rounding to single precision after every step."""
    big = [3.03697567e-10, 2.93243101e-8, 1.22150334e-6, 2.84108955e-5, 3.93552968e-4,
           3.02698812e-3, 4.83185798e-3, -2.64646143e-1, 8.40016484e-1]
    small = [5.43877832e-9, 1.43285448e-7, 1.22774793e-6, 1.12963626e-7, -5.61530760e-5,
             -1.47697632e-4, 2.31468678e-3, 1.15392581e-2, -2.32015476e-1, 8.86226892e-1]
    xf = _f32(x)
    w = _f32(math.log(_f32(1 - xf * xf)))
    coefficients = big if abs(w) > 6.125 else small
    p = _f32(coefficients[0])
    for c in coefficients[1:]:
        p = _f32(p * w + _f32(c))
    return _f32(p * xf)


def test_inverse_erf_branches(native):
    result = native("numerics_checks", "inverse_erf")
    assert result.returncode == 0
    for line in result.stdout.splitlines():
        x, y = map(float, line.split())
        if abs(x) > 0.999:
            t = -math.log(1 - abs(x)) - 0.5 * math.log(math.pi)
            t -= 0.5 * math.log(t)
            assert y == pytest.approx(math.copysign(math.sqrt(t), x), rel=1e-14), x
        else:
            assert y == pytest.approx(_single_precision_inverse_erf(x), rel=1e-6), x
            assert y == _f32(y), x  # a single-precision result
            assert math.erf(y) == pytest.approx(x, rel=1e-6, abs=1e-12), x


EXITS = [
    # scenario, argument, stream, message, status
    ("log_factorial2", "3", "stdout", "Error: log_factorial2 called with odd integer.\n", 0),
    ("log_factorial2", "-1", "stdout", "Error: log_factorial2 called with odd integer.\n", 0),
    ("variation_of_concentration", "-0.5", "stderr", "Error: Concentration parameter cannot be negative.\n", 1),
    ("variation_to_concentration", "1.2", "stderr", "Error: Variation parameter must be in [0, 1].\n", 1),
    ("variation_to_concentration", "-1e-9", "stderr", "Error: Variation parameter must be in [0, 1].\n", 1),
    ("inverse_erf_at", "1.5", "stderr", "Error: inverse_erf called with argument outside [-1, 1].\n", 1),
    ("gaussian_inv_cdf", "-0.1", "stderr", "Error: inverse_erf called with argument outside [-1, 1].\n", 1),
]


@pytest.mark.parametrize("scenario,arg,stream,message,status", EXITS)
def test_domain_errors_end_the_process(native, scenario, arg, stream, message, status):
    result = native("numerics_checks", scenario, arg)
    assert result.returncode == status
    assert (result.stdout, result.stderr) == ((message, "") if stream == "stdout" else ("", message))


def test_large_gaussian_proposal_warns_and_returns(native):
    result = native("numerics_checks", "gaussian_proposal")
    assert result.returncode == 0
    lines = result.stderr.splitlines(keepends=True)
    assert len(lines) == 3
    assert lines[0] == "Warning: gaussian_proposal result is very large: 2e+11. Check if the parameters are set correctly.\n"
    assert lines[1] == "Input parameters were: a=2e+11, mu=2e+11, sigma=1, move_sigma=0.1\n"
    assert lines[2].startswith("Intermediate values were: p=0.5, p_new=")
    assert float(result.stdout.split()[1]) == pytest.approx(2e11, rel=1e-9)
