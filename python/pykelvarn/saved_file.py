"""Reading the arrays of a saved result (a numpy ``.npz`` archive) without trusting the file.

Every member's header is read and checked against the archive's own record of its size before
any array is allocated, so a damaged or hand-made file cannot ask for more memory than its data
can hold; nothing is unpickled. Any fault of the archive is a ValueError naming the file.
"""
from __future__ import annotations

import math
import zipfile

import numpy as np
from numpy.lib import format as npy

# Deflate expands data at most about 1032-fold: a member claiming more than this many bytes per
# stored byte (plus a little) cannot be what it says.
MAX_EXPANSION = 1100


class SavedFileError(ValueError):
    """A saved result that cannot be read: damaged, not a saved result, or inconsistent."""

    def __init__(self, path, what):
        super().__init__(f"{path!s} is not a readable pykelvarn result: {what}")


def _header(archive, info):
    """``(shape, dtype)`` of one member, checked against the member's recorded size."""
    if info.flag_bits & 0x1:
        raise ValueError("it is encrypted")
    if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
        raise ValueError(f"it uses compression method {info.compress_type}")
    limit = info.compress_size if info.compress_type == zipfile.ZIP_STORED else \
        MAX_EXPANSION * info.compress_size + 4096
    if info.file_size > limit:
        raise ValueError("it claims more data than the file holds")
    with archive.open(info) as f:
        version = npy.read_magic(f)
        if version == (1, 0):
            shape, fortran, dtype = npy.read_array_header_1_0(f, max_header_size=10000)
        elif version in ((2, 0), (3, 0)):
            shape, fortran, dtype = npy.read_array_header_2_0(f, max_header_size=10000)
        else:
            raise ValueError(f"it has array format version {version}")
        offset = f.tell()
    if dtype.hasobject:
        raise ValueError("it holds Python objects")
    if any(not isinstance(d, int) or d < 0 for d in shape):
        raise ValueError(f"its shape {shape} is not a shape")
    if offset + math.prod(shape) * dtype.itemsize != info.file_size:
        raise ValueError(f"its header ({math.prod(shape)} values of {dtype.itemsize} bytes) does not match its "
                         f"size ({info.file_size} bytes)")
    return tuple(shape), dtype


class SavedArrays:
    """The members of a saved result: their headers at once, each array when asked for.

    Use as a context manager: ``with SavedArrays(path) as saved: saved.shape("scores") ...``.
    """

    def __init__(self, path):
        self.path = path
        try:
            self._archive = zipfile.ZipFile(path)
        except FileNotFoundError:
            raise
        except IsADirectoryError:
            raise SavedFileError(path, "it is a folder") from None
        except Exception as error:   # noqa: BLE001 - whatever the archive reader makes of damage
            raise SavedFileError(path, _describe(error)) from None
        try:
            self.headers = {}
            for info in self._archive.infolist():
                if not info.filename.endswith(".npy"):
                    continue
                key = info.filename[:-4]
                if key in self.headers:
                    raise ValueError(f"member {key!r} appears twice")
                try:
                    self.headers[key] = (info, *_header(self._archive, info))
                except Exception as error:   # noqa: BLE001
                    raise ValueError(f"member {key!r}: {_describe(error)}") from None
        except Exception as error:   # noqa: BLE001
            self._archive.close()
            raise SavedFileError(path, _describe(error)) from None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._archive.close()

    def fail(self, what):
        """Raises the file's error saying ``what`` is wrong."""
        raise SavedFileError(self.path, what)

    def require(self, keys):
        """Fails unless every member in ``keys`` is present."""
        missing = [key for key in keys if key not in self.headers]
        if missing:
            self.fail(f"it lacks {', '.join(map(repr, missing))}")

    def shape(self, key):
        """The shape of member ``key`` as its header gives it."""
        return self.headers[key][1]

    def dtype(self, key):
        """The type of member ``key`` as its header gives it."""
        return self.headers[key][2]

    def read(self, key):
        """The array of member ``key`` (its size was checked against the header)."""
        info = self.headers[key][0]
        try:
            with self._archive.open(info) as f:
                return npy.read_array(f, allow_pickle=False)
        except Exception as error:   # noqa: BLE001
            self.fail(f"member {key!r}: {_describe(error)}")


def _describe(error):
    text = str(error).strip()
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def check_kind(saved, key, kinds, what):
    """Fails unless member ``key`` has a numpy type kind in ``kinds`` (``what`` names them)."""
    if saved.dtype(key).kind not in kinds:
        saved.fail(f"{key!r} holds {saved.dtype(key)} values, not {what}")


def whole_in(saved, key, values, low, high):
    """Fails unless ``values`` lie in [low, high]."""
    if values.size and (values.min() < low or values.max() > high):
        bad = values[(values < low) | (values > high)].flat[0]
        saved.fail(f"{key!r} holds {bad.item()!r}, outside {low} to {high}")
    return values


def finite(saved, key, values):
    """Fails unless every value is finite."""
    if not np.isfinite(values).all():
        bad = values[~np.isfinite(values)].flat[0]
        saved.fail(f"{key!r} holds {bad.item()!r}")
    return values
