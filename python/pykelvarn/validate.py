"""Argument checks shared by the front end: each raises ValueError (or TypeError) naming the argument.

Every check takes ``name``, the argument's name as the caller knows it (it starts the message), and
the ``value`` to check, and returns the value converted to its plain Python type.
"""
from __future__ import annotations

import math
import numbers

INT32_MAX = 2**31 - 1


def check_bool(name, value):
    """Returns ``value`` as a bool; refuses anything but True, False and numpy booleans."""
    if isinstance(value, bool) or type(value).__name__ == "bool_":
        return bool(value)
    raise TypeError(f"{name} must be True or False, not {value!r}")


def check_int(name, value, *, low=None, high=None):
    """Returns ``value`` as an int within [low, high]; floats with a fractional part are refused."""
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        if isinstance(value, numbers.Real) and not isinstance(value, bool) and float(value).is_integer():
            value = int(value)
        else:
            raise TypeError(f"{name} must be a whole number, not {value!r}")
    value = int(value)
    if low is not None and value < low:
        raise ValueError(f"{name} must be at least {low}, not {value}")
    if high is not None and value > high:
        raise ValueError(f"{name} must be at most {high}, not {value}")
    return value


def check_float(name, value, *, low=None, high=None, low_open=False, high_open=False, allow_inf=False):
    """Returns ``value`` as a float within [low, high]; NaN is always refused.

    ``low_open`` / ``high_open`` exclude the bound itself; ``allow_inf`` lets an infinite value pass
    the finiteness test (the bounds still apply).
    """
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number, not {value!r}")
    value = float(value)
    if math.isnan(value):
        raise ValueError(f"{name} must be a number, not NaN")
    if math.isinf(value) and not allow_inf:
        raise ValueError(f"{name} must be finite, not {value}")
    if low is not None and (value < low or (low_open and value == low)):
        raise ValueError(f"{name} must be {'above' if low_open else 'at least'} {low}, not {value}")
    if high is not None and (value > high or (high_open and value == high)):
        raise ValueError(f"{name} must be {'below' if high_open else 'at most'} {high}, not {value}")
    return value


def check_optional_float(name, value, **bounds):
    """None passes through; any other value goes through check_float with the keyword ``bounds``."""
    return None if value is None else check_float(name, value, **bounds)


def check_choice(name, value, choices):
    """Returns ``value`` when it is one of ``choices``."""
    if value not in choices:
        listed = ", ".join(repr(c) for c in choices)
        raise ValueError(f"{name} must be one of {listed}, not {value!r}")
    return value
