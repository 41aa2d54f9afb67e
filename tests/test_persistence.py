"""FitResult's sample table and pickled state: export, round trips, restoring and refusing states."""
import copy
import math
import pickle
import struct

import pytest

import kelvarn

FitResult = kelvarn.FitResult

KEYS = ["chain_id", "beta", "partition", "scores", "num_groups", "density_in", "density_out", "variation_in",
        "variation_out", "degree_correction", "individual_depth", "group_depth", "ties_parameter", "H_A_b", "H_b",
        "H_M", "H_k", "H_A_G_k_M_b", "H_A_G_b", "H_Adir_G_A_s_nu", "H_s_G_b_depths", "two_layer_mode",
        "weighted_SBM", "H_W"]
REQUIRED = KEYS[:21]
FIXED_COLUMNS = ["num_groups", "density_in", "density_out", "variation_in", "variation_out", "degree_correction",
                 "individual_depth", "group_depth", "ties_parameter", "H_A_b", "H_b", "H_M", "H_k", "H_A_G_k_M_b",
                 "H_A_G_b", "H_Adir_G_A_s_nu", "H_s_G_b_depths", "two_layer_mode", "weighted_SBM", "H_W",
                 "chain_id", "beta"]
# Floats whose bits a careless conversion would lose.
AWKWARD = [0.1 + 0.2, -0.0, math.inf, -math.inf, math.nan, 5e-324, 1.7976931348623157e308, -1e-300]


def full_sample(k, num_nodes):
    """A sample dict with all 24 keys in declaration order and a distinct value everywhere."""
    values = [k % 3, 1.0 - k / 7, [(k + i) % 4 - 1 for i in range(num_nodes)],
              [AWKWARD[(k + i) % len(AWKWARD)] for i in range(num_nodes)], 3 + k]
    values += [AWKWARD[(k + f) % len(AWKWARD)] + (f if f % 2 else 0) for f in range(16)]
    values += [k % 2 == 0, k % 3 == 0, k * 0.125]
    return dict(zip(KEYS, values))


def restore(state):
    result = FitResult.__new__(FitResult)
    assert result.__setstate__(state) is None
    return result


def bits(value):
    """A comparable form of a state that tells apart every float bit pattern and every type."""
    if isinstance(value, float):
        return ("float", struct.pack("<d", value))
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [bits(v) for v in value])
    if isinstance(value, dict):
        return ("dict", [(k, bits(v)) for k, v in value.items()])
    return (type(value).__name__, value)


@pytest.fixture
def state():
    return (3, [full_sample(k, 3) for k in range(6)])


# ---------------------------------------------------------------- round trips

@pytest.mark.parametrize("copier", [
    lambda r: restore(r.__getstate__()),
    lambda r: pickle.loads(pickle.dumps(r)),
    lambda r: pickle.loads(pickle.dumps(r, protocol=2)),
    lambda r: pickle.loads(pickle.dumps(r, protocol=3)),
    lambda r: pickle.loads(pickle.dumps(r, protocol=5)),
    copy.deepcopy,
    copy.copy,
])
def test_round_trip_is_bit_exact(state, copier):
    r = restore(state)
    assert bits(r.__getstate__()) == bits(state)
    again = copier(r)
    assert type(again) is FitResult and again is not r
    assert bits(again.__getstate__()) == bits(state)
    assert again.num_samples == r.num_samples and again.mdl_partition() == r.mdl_partition()
    assert bits(again.summary()) == bits(r.summary())


@pytest.mark.parametrize("protocol", [0, 1])
def test_protocols_0_and_1_raise_instead_of_aborting(state, protocol):
    # They would rebuild the object through its base type, which ended the interpreter.
    with pytest.raises(TypeError, match=f"cannot pickle 'FitResult' object with protocol {protocol}"):
        pickle.dumps(restore(state), protocol=protocol)


@pytest.mark.parametrize("num_nodes", [0, 4])
def test_empty_state_round_trips(num_nodes):
    r = restore((num_nodes, []))
    assert r.__getstate__() == (num_nodes, []) and r.num_samples == 0


def test_state_layout(state):
    got = restore(state).__getstate__()
    assert type(got) is tuple and len(got) == 2 and type(got[0]) is int and type(got[1]) is list
    for d in got[1]:
        assert list(d) == KEYS
        assert [type(d[k]).__name__ for k in ("chain_id", "num_groups", "two_layer_mode", "weighted_SBM")] == \
            ["int", "int", "bool", "bool"]
        assert all(type(x) is int for x in d["partition"]) and all(type(x) is float for x in d["scores"])


# ---------------------------------------------------------------- lenient restoring

def test_optional_keys_default():
    old = {k: v for k, v in full_sample(1, 2).items() if k in REQUIRED}
    d = restore((2, [old])).__getstate__()[1][0]
    assert (d["two_layer_mode"], d["weighted_SBM"], d["H_W"]) == (False, False, 0.0)
    assert type(d["H_W"]) is float


@pytest.mark.parametrize("convert", [
    lambda samples: tuple(samples),
    lambda samples: [list(d.items()) for d in samples],
    lambda samples: (tuple(d.items()) for d in samples),
    lambda samples: [dict(reversed(list(d.items()))) for d in samples],
])
def test_convertible_states_restore_like_lists_of_dicts(state, convert):
    num_nodes, samples = state
    got = restore((num_nodes, convert(samples)))
    assert bits(got.__getstate__()) == bits(state)


def test_values_convert_to_field_types():
    d = {**full_sample(0, 2), "beta": 2, "partition": (1, 0), "scores": range(2), "two_layer_mode": 1,
         "weighted_SBM": None}
    got = restore((2, [d])).__getstate__()[1][0]
    assert bits([got[k] for k in ("beta", "partition", "scores", "two_layer_mode", "weighted_SBM")]) == \
        bits([2.0, [1, 0], [0.0, 1.0], True, False])


# ---------------------------------------------------------------- refused states

def with_sample(**changes):
    d = {**full_sample(0, 2), **changes}
    return (2, [{k: v for k, v in d.items() if v is not DROP}])


DROP = object()


@pytest.mark.parametrize("bad_state, error, match", [
    *[(with_sample(**{key: DROP}), KeyError, key) for key in REQUIRED],
    ((2.0, []), RuntimeError, "state\\[0\\]"),
    ((2**31, []), RuntimeError, "state\\[0\\]"),
    (("2", []), RuntimeError, "state\\[0\\]"),
    ((2,), IndexError, None),
    ((), IndexError, None),
    ((2, 42), TypeError, "not iterable"),
    ((2, [42]), TypeError, None),
    ((2, ["ab"]), ValueError, "dictionary update"),
    ((-1, []), ValueError, "num_nodes"),
    ((-(2**31), []), ValueError, "num_nodes"),
    (with_sample(partition=[0]), ValueError, "partition has 1 entries"),
    (with_sample(scores=[]), ValueError, "scores has 0 entries"),
    (with_sample(partition=[0, "1"]), RuntimeError, "'partition'"),
    (with_sample(partition=[0, 1.0]), RuntimeError, "'partition'"),
    (with_sample(partition=[0, 2**31]), RuntimeError, "'partition'"),
    (with_sample(partition="01"), RuntimeError, "'partition'"),
    (with_sample(scores=[0.0, None]), RuntimeError, "'scores'"),
    (with_sample(chain_id=1.5), RuntimeError, "'chain_id'"),
    (with_sample(num_groups=None), RuntimeError, "'num_groups'"),
    (with_sample(beta="1.0"), RuntimeError, "'beta'"),
    (with_sample(H_s_G_b_depths=[1.0]), RuntimeError, "'H_s_G_b_depths'"),
    (with_sample(two_layer_mode="yes"), RuntimeError, "'two_layer_mode'"),
    (with_sample(H_W="0"), RuntimeError, "'H_W'"),
])
def test_malformed_states_raise_and_install_nothing(bad_state, error, match):
    r = FitResult.__new__(FitResult)
    with pytest.raises(error, match=match):
        r.__setstate__(bad_state)
    with pytest.raises(ValueError, match="holds no result"):
        r.summary()
    r.__setstate__((1, []))
    assert r.num_samples == 0


def test_sample_list_changed_while_restoring():
    # Converting a value runs Python code; here it empties the list and refills it with more items
    # than it had. The restore must read the list as it is at each step, not a stale item array.
    items = []

    class Meddling:
        def __float__(self):
            items[:] = [full_sample(9, 2)] * 50
            return 0.5

    items[:] = [{**full_sample(0, 2), "beta": Meddling()}, full_sample(1, 2)]
    got = restore((2, items)).__getstate__()[1]
    assert len(got) == 50 and got[0]["beta"] == 0.5
    assert bits(got[1]) == bits(full_sample(9, 2))


def test_state_must_be_a_tuple():
    with pytest.raises(TypeError):
        FitResult.__new__(FitResult).__setstate__([1, []])


def test_setstate_on_a_restored_result_does_nothing(state):
    r = restore(state)
    before = bits(r.__getstate__())
    assert r.__setstate__((1, [])) is None
    assert r.__setstate__(("not", "a state")) is None
    assert bits(r.__getstate__()) == before


@pytest.mark.parametrize("call", [
    lambda r: r.num_samples, lambda r: r.mdl_value, lambda r: r.mdl_partition(), lambda r: r.coincidence_matrix(),
    lambda r: r.direction_probabilities(0, 0), lambda r: r.node_properties(), lambda r: r.samples_df(),
    lambda r: r.__getstate__(), lambda r: pickle.dumps(r),
])
def test_an_instance_without_a_result_refuses_every_call(call):
    with pytest.raises(ValueError, match="holds no result"):
        call(FitResult.__new__(FitResult))


def test_class_surface():
    with pytest.raises(TypeError):
        FitResult()
    r = restore((1, []))
    for name in ("mdl_value", "num_samples"):
        with pytest.raises(AttributeError):
            setattr(r, name, 1)
    names = [k for k in vars(FitResult) if not k.startswith("_") or k in ("__getstate__", "__setstate__")]
    assert names == ["mdl_value", "num_samples", "mdl_partition", "consensus_partition", "coincidence_matrix",
                     "score_means", "score_stds", "parameter_means", "parameter_stds", "direction_probabilities",
                     "network_properties", "node_properties", "samples_df", "summary", "__getstate__",
                     "__setstate__"]


# ---------------------------------------------------------------- sample table

def test_samples_df_layout_and_values():
    num_nodes, samples = 13, [full_sample(k, 13) for k in range(7)]
    for k, d in enumerate(samples):
        d["chain_id"] = k // 3
    df = restore((num_nodes, samples)).samples_df()
    expected = ([f"{i}_group" for i in range(num_nodes)] + [f"{i}_score" for i in range(num_nodes)]
                + FIXED_COLUMNS)
    assert list(df.columns) == expected and len(expected) == 2 * num_nodes + 22
    assert list(df.index) == list(range(7))
    assert df["3_group"][5] == samples[5]["partition"][3]
    assert bits(df["12_score"].tolist()) == bits([d["scores"][12] for d in samples])
    assert df["chain_id"].tolist() == [0, 0, 0, 1, 1, 1, 2]
    for column in FIXED_COLUMNS:
        assert bits(df[column].tolist()) == bits([d[column] for d in samples]), column
    kinds = {"3_group": "i", "3_score": "f", "num_groups": "i", "chain_id": "i", "beta": "f", "H_W": "f",
             "two_layer_mode": "b", "weighted_SBM": "b"}
    assert {column: df[column].dtype.kind for column in kinds} == kinds


@pytest.mark.parametrize("num_nodes, count", [(0, 3), (4, 0), (0, 0)])
def test_samples_df_edges(num_nodes, count):
    df = restore((num_nodes, [full_sample(k, num_nodes) for k in range(count)])).samples_df()
    assert df.shape == (count, 2 * num_nodes + 22)
    assert list(df.columns)[2 * num_nodes:] == FIXED_COLUMNS


# ---------------------------------------------------------------- numpy and pandas stay optional

def test_numpy_and_pandas_are_imported_only_on_demand(run_python):
    code = """
import sys
import kelvarn
r = kelvarn.FitResult.__new__(kelvarn.FitResult)
r.__setstate__((2, []))
r.summary(); r.network_properties(); r.node_properties(); r.__getstate__()
assert "numpy" not in sys.modules and "pandas" not in sys.modules, sorted(sys.modules)
sys.modules["numpy"] = None
sys.modules["pandas"] = None
for call in (r.coincidence_matrix, r.samples_df):
    try:
        call()
    except ImportError:
        pass
    else:
        raise AssertionError(call)
print("ok")
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
