"""A fit's samples as columnar arrays: what every way of running chains hands back and a Result keeps.

The samples are a dict of numpy arrays, one per field (see :data:`COLUMNS`): ``partition`` and
``scores`` of shape (samples, players), and one array of one value per sample for every other
field (``chain_id``, ``num_groups``, the hyper-parameters, the description-length terms, the
flags). The tuned engine writes them in this form directly; chains run elsewhere are pooled into it
in place (:class:`Pool`), and ``kelvarn.FitResult`` (whose summaries apply to them) is built from
them only when a summary needs it (:func:`to_fit_result`). Every conversion between the
``kelvarn.FitResult`` state format (one dict per sample) and the arrays lives here.
"""
from __future__ import annotations

import numpy as np

PARAMETER_FIELDS = ("density_in", "density_out", "variation_in", "variation_out", "degree_correction",
                    "individual_depth", "group_depth", "ties_parameter")
TERM_FIELDS = ("H_A_b", "H_b", "H_M", "H_k", "H_A_G_k_M_b", "H_A_G_b", "H_Adir_G_A_s_nu", "H_s_G_b_depths")
# Every column and its type; partition and scores hold one row of players per sample.
COLUMNS = {
    "partition": np.dtype(np.int32),
    "scores": np.dtype(np.float64),
    "chain_id": np.dtype(np.int32),
    "num_groups": np.dtype(np.int32),
    "two_layer_mode": np.dtype(bool),
    "weighted_SBM": np.dtype(bool),
    "beta": np.dtype(np.float64),
    **{key: np.dtype(np.float64) for key in PARAMETER_FIELDS + TERM_FIELDS},
    "H_W": np.dtype(np.float64),
}
PER_PLAYER = ("partition", "scores")
# Columns only some fits have: the home advantage of every sample, in fits with games at a home venue.
EXTRA_COLUMNS = {"home_advantage": np.dtype(np.float64)}
# Fields an older sample dict may lack, with the value they then take.
OPTIONAL = {"two_layer_mode": False, "weighted_SBM": False, "H_W": 0.0}


def empty(num_nodes, rows=0):
    """Columns with room for ``rows`` samples of ``num_nodes`` players (values not yet written)."""
    return {key: np.empty((rows, num_nodes) if key in PER_PLAYER else (rows,), dtype=dtype)
            for key, dtype in COLUMNS.items()}


def num_samples(samples):
    """The number of samples held by the columns ``samples``."""
    return samples["partition"].shape[0]


def num_nodes(samples):
    """The number of players of the columns ``samples``."""
    return samples["partition"].shape[1]


def nbytes(samples):
    """The memory the columns hold, in bytes."""
    return sum(column.nbytes for column in samples.values())


def from_state(num_nodes, states):
    """Columns from the ``kelvarn.FitResult`` state format: ``num_nodes`` and a list of sample dicts."""
    out = empty(num_nodes, len(states))
    for row, sample in enumerate(states):
        for key in COLUMNS:
            out[key][row] = sample.get(key, OPTIONAL.get(key)) if key in OPTIONAL else sample[key]
    return out


def to_state(samples):
    """The samples as the ``kelvarn.FitResult`` state format: a list of one dict per sample (with
    ``partition`` and ``scores`` as lists, and every other column as a Python number)."""
    out = []
    for row in range(num_samples(samples)):
        out.append({key: (column[row].tolist() if key in PER_PLAYER else column[row].item())
                    for key, column in samples.items()})
    return out


def from_fit_result(fit_result):
    """Columns holding the samples of a ``kelvarn.FitResult``."""
    return from_state(*fit_result.__getstate__())


def to_fit_result(samples):
    """A ``kelvarn.FitResult`` holding the samples (a copy in the extension's own record)."""
    from . import _engine

    return _engine.fit_result_from_arrays(samples)


def rows(samples, index):
    """The rows ``index`` (a slice or an array of row numbers) of the columns ``samples``, as new
    columns that own their memory."""
    return {key: np.array(column[index]) for key, column in samples.items()}


def pieces(part):
    """A chain's samples as a list of columns (pieces, one run in order): ``part`` itself when it is
    such a list, else ``[part]``."""
    return part if isinstance(part, list) else [part]


def count(part):
    """The number of samples of a chain held as columns or as a list of pieces."""
    return sum(num_samples(piece) for piece in pieces(part))


def piece_rows(chain, start=0, stop=None, step=1, copy=False):
    """The rows ``start``, ``start + step``, ... (below ``stop``) of a chain held as pieces (see
    :func:`count`), as pieces: views of the given ones, or new columns owning their memory with
    ``copy`` (so that the rows left out can be freed)."""
    total = count(chain)
    stop = total if stop is None else min(stop, total)
    out, offset = [], 0
    for piece in pieces(chain):
        n = num_samples(piece)
        first = start if offset <= start else start + -(-(offset - start) // step) * step
        last = min(stop, offset + n)
        if first < last:
            index = slice(first - offset, last - offset, step)
            out.append(rows(piece, index) if copy else {key: column[index] for key, column in piece.items()})
        offset += n
    return out


def concatenate(parts, num_nodes):
    """Pools columns of several chains (in the order given; each columns or a list of pieces, see
    :func:`count`) into new columns."""
    pool = Pool(num_nodes, [count(part) for part in parts])
    for position, part in enumerate(parts):
        pool.put(position, part)
    return pool.finish()


class Pool:
    """Pooled columns of several chains, filled chain by chain in place.

    The room for every chain is allocated once (pages are taken only as rows are written); each
    chain's rows are written into its block, possibly piece by piece as they arrive, and
    :meth:`finish` closes the gaps of chains that came back short, in place.

    Parameters
    ----------
    num_nodes : int
        The number of players.
    capacities : list of int
        The most samples each chain (in pool order) can bring.
    """

    def __init__(self, num_nodes, capacities):
        self.num_nodes = int(num_nodes)
        self.starts = np.concatenate([[0], np.cumsum(capacities, dtype=np.int64)]).astype(np.int64)
        self.counts = [0] * len(capacities)
        self.columns = empty(self.num_nodes, int(self.starts[-1]))

    def capacity(self, position):
        """The most samples the chain at ``position`` can bring."""
        return int(self.starts[position + 1] - self.starts[position])

    def write(self, position, key, first, values):
        """Writes rows ``first``, ``first + 1``, ... of column ``key`` of the chain at ``position``."""
        values = np.asarray(values)
        if key not in self.columns and key in EXTRA_COLUMNS:
            self.columns[key] = np.empty(int(self.starts[-1]), dtype=EXTRA_COLUMNS[key])
        last = first + values.shape[0]
        if last > self.capacity(position):
            raise ValueError(f"chain {position} brings more than its {self.capacity(position)} samples")
        start = int(self.starts[position])
        self.columns[key][start + first:start + last] = values
        self.counts[position] = max(self.counts[position], last)

    def put(self, position, part):
        """Writes all columns of one chain's samples ``part`` (columns, or a list of pieces)."""
        first = 0
        for piece in pieces(part):
            for key in COLUMNS:
                self.write(position, key, first, piece[key])
            for key in EXTRA_COLUMNS:
                if key in piece:
                    self.write(position, key, first, piece[key])
            first += num_samples(piece)

    def finish(self):
        """The pooled columns, chain after chain without gaps; the pool is spent."""
        columns, self.columns = self.columns, None
        total = 0
        for position, count in enumerate(self.counts):
            start = int(self.starts[position])
            if start != total:
                for column in columns.values():
                    column[total:total + count] = column[start:start + count]
            total += count
        if total == int(self.starts[-1]):
            return columns
        out = {}
        for key, column in columns.items():
            # Shrinks in place where numpy can (the array owns its memory), else copies the rows kept.
            try:
                column.resize((total,) + column.shape[1:], refcheck=False)
                out[key] = column
            except ValueError:
                out[key] = column[:total].copy()
        return out
