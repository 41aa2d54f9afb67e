"""Samples as arrays from the engines to Result and its files: pooling, the FitResult built from them,
group numbering of the sample table, and loading saved results that are damaged or inconsistent."""
import io
import json
import pickle
import random
import warnings
import zipfile

import numpy as np
import pandas as pd
import pytest

import kelvarn
import pykelvarn
from pykelvarn import _engine
from pykelvarn import samples as pksamples
from pykelvarn.result import FORMAT, FORMAT_VERSION

# Names with a comma, quotes and spaces: whatever a file holds must read back as it is.
NAMES = ["Ann, B.", 'Bo "x"', "Cy", "Dee Dee", "Eve"]


def quiet_fit(data, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", pykelvarn.FitWarning)
        return pykelvarn.fit(data, **{**dict(num_chains=2, samples_per_chain=12, burn_sweeps=10,
                                             sweeps_per_sample=2, thinning=1, progress=False), **kwargs})


@pytest.fixture(scope="module")
def games():
    a, b, c, d, e = NAMES
    return pd.DataFrame({"winner": [a, a, b, a, c, b, a, d, a, b], "loser": [b, c, c, d, d, e, e, e, b, d]})


@pytest.fixture(scope="module")
def result(games):
    return quiet_fit(games, seed=5)


@pytest.fixture(scope="module")
def saved(result, tmp_path_factory):
    path = tmp_path_factory.mktemp("saved") / "result.npz"
    result.save(path)
    return path.read_bytes()


def assert_same_columns(a, b):
    assert list(a) == list(b)
    for key in a:
        assert a[key].dtype == b[key].dtype and np.array_equal(a[key], b[key], equal_nan=True), key


# ---------------------------------------------------------------- samples as arrays

@pytest.mark.parametrize("engine", ["tuned", "specified"])
def test_a_result_holds_the_samples_as_typed_arrays_and_its_fit_result_the_same_samples(games, engine):
    result = quiet_fit(games, seed=2, engine=engine, num_chains=3)
    columns = result.arrays()
    assert list(columns) == list(pksamples.COLUMNS)
    for key, dtype in pksamples.COLUMNS.items():
        shape = (36, 5) if key in pksamples.PER_PLAYER else (36,)
        assert columns[key].dtype == dtype and columns[key].shape == shape, key
    assert columns["chain_id"].tolist() == [0] * 12 + [1] * 12 + [2] * 12
    # The FitResult built from the arrays holds the same samples, bit for bit.
    assert_same_columns(pksamples.from_fit_result(result.fit_result), columns)


def test_the_tuned_engine_hands_over_its_arrays_without_a_copy(games):
    plan, _ = pykelvarn.make_plan(games, seed=1, num_chains=2, samples_per_chain=4, burn_sweeps=1)
    columns = pykelvarn.engine.run_engine(plan)
    for key in ("partition", "scores", "H_W"):
        assert not columns[key].flags.owndata and columns[key].base is not None
        assert columns[key].flags.c_contiguous and columns[key].flags.writeable


@pytest.mark.parametrize("capacities, counts", [
    ([4, 4, 4], [4, 4, 4]),     # every chain complete
    ([4, 4, 4], [2, 4, 0]),     # chains cut short by their time limit: no gaps, chain order kept
    ([5, 5], [0, 0]),
    ([3], [1]),
    ([], []),
])
def test_pooled_chains_come_out_in_order_without_gaps(capacities, counts):
    parts = []
    for c, count in enumerate(counts):
        part = pksamples.empty(3, count)
        for key, column in part.items():
            column[...] = (np.arange(count).reshape(-1, *[1] * (column.ndim - 1)) + 10 * c + 1).astype(column.dtype)
        part["chain_id"][:] = c
        parts.append(part)
    pool = pksamples.Pool(3, capacities)
    for position in reversed(range(len(parts))):   # in any order of arrival
        pool.put(position, parts[position])
    pooled = pool.finish()
    expected = {key: np.concatenate([part[key] for part in parts]) if parts else pksamples.empty(3)[key]
                for key in pksamples.COLUMNS}
    assert_same_columns(pooled, expected)
    with pytest.raises(ValueError, match="more than its"):
        pksamples.Pool(3, [1]).put(0, pksamples.empty(3, 2))


@pytest.mark.parametrize("change, words", [
    (lambda c: c.pop("scores"), "no column 'scores'"),
    (lambda c: c.update(partition=np.zeros(3, np.int32)), "samples × nodes"),
    (lambda c: c.update(beta=np.ones(2)), "'beta' does not hold one entry per sample"),
    (lambda c: c.update(scores=np.zeros((3, 4))), "'scores' does not hold one entry per sample and node"),
])
def test_a_fit_result_is_refused_from_arrays_that_do_not_fit_together(change, words):
    columns = pksamples.empty(5, 3)
    for column in columns.values():
        column[...] = 0
    change(columns)
    with pytest.raises(ValueError, match=words):
        _engine.fit_result_from_arrays(columns)


def test_results_pickled_with_a_fit_result_still_load(result):
    # A Result pickled by a version that kept the FitResult (its state format) instead of arrays.
    old = pykelvarn.Result.__new__(pykelvarn.Result)
    old.__dict__.update(fit_result=result.fit_result, names=result.names, games=result.games,
                        settings=result.settings, _index=result._index, _arrays=None)
    again = pickle.loads(pickle.dumps(old))
    assert_same_columns(again.arrays(), result.arrays())
    pd.testing.assert_frame_equal(again.ratings(), result.ratings())
    # and a Result of this version pickles its arrays, not a FitResult
    assert_same_columns(pickle.loads(pickle.dumps(result)).arrays(), result.arrays())


def test_sample_table_numbers_groups_from_the_strongest_like_ratings(result):
    table = result.samples(centred=True)
    groups = table[[f"{name}_group" for name in result.names]].to_numpy()
    scores = table[[f"{name}_score" for name in result.names]].to_numpy()
    assert (groups.max(axis=1) == table["num_groups"]).all() and groups.min() == 1
    for labels, values in zip(groups, scores):
        means = [values[labels == g].mean() for g in range(1, labels.max() + 1)]
        assert means == sorted(means, reverse=True)
    # p_top_group of ratings() is the share of samples in which a player is in group 1
    assert np.allclose(result.ratings().loc[result.names, "p_top_group"], (groups == 1).mean(axis=0))


# ---------------------------------------------------------------- saving and loading

def test_a_saved_result_loads_with_every_table_unchanged(result, tmp_path):
    result.save(tmp_path / "r.npz")
    loaded = pykelvarn.load(tmp_path / "r.npz")
    assert_same_columns(loaded.arrays(), result.arrays())
    assert loaded.names == NAMES == result.names
    for table in ("ratings", "groups", "parameters", "samples"):
        pd.testing.assert_frame_equal(getattr(loaded, table)(), getattr(result, table)())


def test_a_result_saved_twice_is_the_same_file(result, tmp_path):
    result.save(tmp_path / "a.npz")
    result.save(tmp_path / "b.npz")
    assert (tmp_path / "a.npz").read_bytes() == (tmp_path / "b.npz").read_bytes()


def write_npz(path, arrays, compress=True):
    with open(path, "wb") as f:
        (np.savez_compressed if compress else np.savez)(f, **arrays)


def saved_arrays(result):
    meta = {"format": FORMAT, "version": FORMAT_VERSION, "num_nodes": len(result.names),
            "settings": result.settings}
    return {"names": np.array(result.names), "games": result.games.to_numpy(float),
            "meta": np.array(json.dumps(meta)), **{k: v.copy() for k, v in result.arrays().items()}}


def test_files_of_the_first_format_still_load(result, tmp_path):
    # As the first version wrote them: int32 labels and chain ids, flags as bools, one file.
    arrays = saved_arrays(result)
    write_npz(tmp_path / "old.npz", arrays, compress=False)
    loaded = pykelvarn.load(tmp_path / "old.npz")
    assert_same_columns(loaded.arrays(), result.arrays())


def changed(**changes):
    def change(arrays):
        for key, value in changes.items():
            if value is None:
                del arrays[key]
            else:
                arrays[key] = value(arrays) if callable(value) else value
    return change


def set_at(key, index, value):
    def change(arrays):
        column = arrays[key].copy()
        column[index] = value
        arrays[key] = column
    return change


def meta_with(**changes):
    def change(arrays):
        meta = json.loads(str(arrays["meta"]))
        meta.update(changes)
        arrays["meta"] = np.array(json.dumps(meta))
    return change


INCONSISTENT = [
    # (change to the saved arrays, words of the error)
    (changed(names=lambda a: np.array(["Cy"] + list(a["names"][1:]))), "the name 'Cy' appears twice"),
    (changed(names=lambda a: np.array(["", *a["names"][1:]])), "a name is empty"),
    (set_at("partition", (0, 1), 5), "'partition' holds 5, outside 0 to 4"),
    (set_at("partition", (0, 1), -1), "'partition' holds -1"),
    (changed(partition=lambda a: a["partition"] + 0.5), "'partition' holds float64 values, not whole numbers"),
    (set_at("scores", (1, 2), np.nan), "'scores' holds nan"),
    (set_at("density_in", 0, np.inf), "'density_in' holds inf"),
    (set_at("num_groups", 3, 4), "sample 3 counts 4 groups"),
    (set_at("chain_id", 0, -1), "'chain_id' holds -1"),
    (set_at("beta", 0, 0.0), "'beta' holds a value that is not positive"),
    (changed(weighted_SBM=lambda a: np.array(["no"] * len(a["beta"]))), "'weighted_SBM' holds <U2 values"),
    (changed(games=lambda a: a["games"][:-1]), "'games' has shape"),
    (changed(H_W=lambda a: a["H_W"][:-1]), "'H_W' has shape"),
    (changed(scores=lambda a: a["scores"][:, :-1]), "'scores' has shape"),
    (changed(H_b=None), "it lacks 'H_b'"),
    (changed(meta=np.array("{")), "'meta' is not JSON"),
    (meta_with(format="other"), "no pykelvarn format tag"),
    (meta_with(version=99), "format version 99"),
    (meta_with(num_nodes=6), "the header counts 6 players but 5 names"),
    (meta_with(settings=None), "holds no settings"),
    (changed(games=lambda a: -a["games"]), "'games' holds"),
]


@pytest.mark.parametrize("change, words", INCONSISTENT)
def test_inconsistent_files_are_refused_naming_the_file_and_the_fault(result, tmp_path, change, words):
    arrays = saved_arrays(result)
    change(arrays)
    path = tmp_path / "bad.npz"
    write_npz(path, arrays)
    with pytest.raises(ValueError, match="bad.npz is not a readable pykelvarn result") as caught:
        pykelvarn.load(path)
    assert words in str(caught.value)


def npy_member(header_shape, dtype="<f8", data=b""):
    """An .npy member whose header claims ``header_shape`` whatever data follows."""
    buffer = io.BytesIO()
    np.lib.format.write_array_header_1_0(buffer, {"descr": dtype, "fortran_order": False, "shape": header_shape})
    return buffer.getvalue() + data


@pytest.mark.parametrize("member, content, words", [
    ("scores.npy", npy_member((10**6, 10**6)), "does not match its size"),       # 8 TB claimed
    ("partition.npy", npy_member((2**31 - 1,), "<i4"), "does not match its size"),
    ("scores.npy", npy_member((2, 5), "|O", b"\x00" * 80), "Python objects"),
    ("scores.npy", b"\x93NUMPY\x09\x00" + b"\x00" * 40, "array format version"),
    ("scores.npy", b"not an array", "member 'scores'"),
])
def test_headers_are_checked_before_anything_is_allocated(saved, tmp_path, member, content, words):
    path = tmp_path / "hand-made.npz"
    with zipfile.ZipFile(io.BytesIO(saved)) as source, zipfile.ZipFile(path, "w") as target:
        for info in source.infolist():
            target.writestr(info.filename, content if info.filename == member else source.read(info))
    with pytest.raises(ValueError, match="hand-made.npz is not a readable pykelvarn result") as caught:
        pykelvarn.load(path)
    assert words in str(caught.value)


def test_a_member_claiming_more_than_its_compressed_data_can_hold_is_refused(saved, tmp_path):
    # The archive's directory claims 10^12 bytes for a member of a few hundred compressed bytes.
    data = bytearray(saved)
    with zipfile.ZipFile(io.BytesIO(saved)) as archive:
        info = archive.getinfo("scores.npy")
    # Patch the uncompressed size in the central directory entry of scores.npy (ZIP64 not needed
    # for the claim: 0xfffffff0 bytes is already far beyond what deflate can make of the data).
    start = data.find(b"PK\x01\x02")
    while start >= 0:
        name_length = int.from_bytes(data[start + 28:start + 30], "little")
        if data[start + 46:start + 46 + name_length] == b"scores.npy":
            data[start + 24:start + 28] = (0xFFFFFFF0).to_bytes(4, "little")
        start = data.find(b"PK\x01\x02", start + 4)
    assert info.compress_size < 0xFFFFFFF0 // 2000
    path = tmp_path / "claims.npz"
    path.write_bytes(bytes(data))
    with pytest.raises(ValueError, match="claims more data than the file holds"):
        pykelvarn.load(path)


@pytest.mark.parametrize("content, words", [
    (b"", "claims.npz is not a readable"),
    (b"PK\x03\x04" + b"\x00" * 30, "claims.npz is not a readable"),
    (np.lib.format.magic(1, 0) + b"\x00" * 20, "claims.npz is not a readable"),   # an .npy, not an archive
])
def test_files_that_are_no_archive_are_refused(tmp_path, content, words):
    path = tmp_path / "claims.npz"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=words):
        pykelvarn.load(path)


def test_a_folder_or_a_missing_file(tmp_path):
    with pytest.raises(ValueError, match="it is a folder"):
        pykelvarn.load(tmp_path)
    with pytest.raises(FileNotFoundError):
        pykelvarn.load(tmp_path / "missing.npz")


def test_every_single_byte_corruption_loads_cleanly_or_raises_value_error(saved, tmp_path):
    rng = random.Random(16)
    path = tmp_path / "corrupt.npz"
    outcomes = {"loaded": 0, "refused": 0}
    for trial in range(400):
        data = bytearray(saved)
        position = rng.randrange(len(data))
        data[position] = (data[position] + rng.randrange(1, 256)) % 256
        path.write_bytes(bytes(data))
        try:
            loaded = pykelvarn.load(path)
        except ValueError as error:
            assert "corrupt.npz" in str(error), (trial, position)
            outcomes["refused"] += 1
            continue
        # A clean load is a usable result: every table builds.
        loaded.ratings(), loaded.groups(), loaded.parameters(), loaded.diagnostics(warn=False)
        outcomes["loaded"] += 1
    assert outcomes["refused"] > 300, outcomes
