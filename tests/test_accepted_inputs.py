"""Whatever the engines and the front end accept runs to the end: starts that ended the process in a
chain's check are refused up front with a ValueError naming the argument, and the values at the
bounds run. Sizes beyond what can be held, scalars for lists and inconsistent restored states are
refused with a message that names them."""
import pickle
import re
import textwrap

import pytest

import kelvarn

# (call, expected outcome): "ran" or the start of a ValueError message. Each call is a fit of four
# players whose sweep calls are long enough for rounding to pile up.
BOUNDARY_CASES = [
    ("module(initial_scores=[1e6, -1e6, 1e6, -1e6])", "ran"),
    ("module(initial_scores=[1e308, 0, 0, 0])", "initial_scores[0] is 1e+308"),
    ("module(initial_scores=[0, 1.0000001e6, 0, 0])", "initial_scores[1] is 1e+06"),
    ("module(initial_scores=[1000, -1000, 1000, -1000], individual_depth=1.0)", "ran"),
    ("module(initial_scores=[1000, -1000, 1000, -1000], initial_individual_depth=1.0)", "ran"),
    ("module(initial_scores=[0, 0, 1000, -1000], individual_depth=0.999)",
     "initial_scores[2] / individual_depth is 1001"),
    ("module(initial_scores=[1000, -1000, 1000, -1000], initial_individual_depth=1e-3)",
     "initial_scores[0] / initial_individual_depth is 1e+06"),
    # a drawn depth starts high enough for the scores and the group depth
    ("module(initial_scores=[1000, -1000, 1000, -1000], num_chains=16)", "ran"),
    ("module(initial_scores=[1e6, 1e6, -1e6, -1e6], num_chains=16)", "ran"),
    ("module(group_depth=1e3, num_chains=16)", "ran"),
    ("front(initial_scores=[1000, -1000, 1000, -1000], individual_depth=1.0)", "ran"),
    ("front(initial_scores=[1000, -1000, 1000, -1000], individual_depth=1e-3)",
     "initial_scores reach ±1000, which is 1e+06 times individual_depth"),
    ("front(initial_scores=[1000, -1000, 1000, -1000], initial_individual_depth=1e-3)",
     "initial_scores reach ±1000, which is 1e+06 times initial_individual_depth"),
    ("front(group_depth=1e3, individual_depth=1e-3)", "group_depth / individual_depth is 1e+06"),
    ("front(initial_group_depth=10, initial_individual_depth=1e-3)", "ran"),
]

PROGRAM = """
import kelvarn, pandas as pd, pykelvarn
from pykelvarn import _engine
WINS = [{1: 3.0, 2: 2.0}, {2: 1.0, 3: 2.0}, {0: 1.0, 3: 1.0}, {0: 2.0, 1: 1.0}]
TIES = [{1: 1.0}, {0: 1.0}, {}, {}]
LONG = dict(num_chains=2, samples_per_chain=20, burn_sweeps=20, sweeps_per_sample=1000)

def module(**kwargs):
    args = dict(LONG, initial_partition=[0, 0, 1, 1], initial_scores=[0.0] * 4)
    args.update(kwargs)
    if ENGINE == "tuned":
        return len(_engine.fit(wins=WINS, ties=TIES, **args)["chain_id"])
    return kelvarn.fit_backend(WINS, TIES, timeout=600.0, **args).num_samples

def front(**kwargs):
    games = pd.DataFrame({"winner": list("aaabbcdd"), "loser": list("bbccddab")})
    args = dict(LONG, engine=ENGINE, seed=1)
    args.update(kwargs)
    return pykelvarn.fit(games, **args).num_samples

for call in CALLS:
    try:
        eval(call)
        print("ran")
    except ValueError as error:
        print("ValueError", str(error).replace("\\n", " "))
"""


@pytest.mark.parametrize("engine", ["specified", "tuned"])
def test_boundary_values_run_or_are_refused_up_front(run_python, engine):
    calls = [call for call, _ in BOUNDARY_CASES]
    code = f"ENGINE = {engine!r}\nCALLS = {calls!r}\n" + PROGRAM
    done = run_python(code, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.strip().splitlines()
    assert len(lines) == len(BOUNDARY_CASES), done.stdout
    for (call, expected), line in zip(BOUNDARY_CASES, lines):
        if expected == "ran":
            assert line == "ran", (call, line)
        else:
            assert line.startswith("ValueError " + expected), (call, line)


WINS = [{1: 1.0}, {2: 1.0}, {0: 1.0}]
TIES = [{}, {}, {}]


@pytest.mark.parametrize("engine", ["specified", "tuned"])
def test_more_samples_than_memory_holds_are_refused_by_name(engine):
    from pykelvarn import _engine

    args = dict(wins=WINS, ties=TIES, initial_partition=[0, 0, 0], initial_scores=[0.0] * 3,
                samples_per_chain=2**31 - 1, timeout=1.0)
    call = kelvarn.fit_backend if engine == "specified" else _engine.fit
    with pytest.raises(ValueError, match=r"samples_per_chain is 2147483647: .* GiB, more than the .* GiB of memory"):
        call(**args)


@pytest.mark.parametrize("argument, value", [
    ("initial_scores", 0.5), ("initial_partition", 1), ("initial_scores", "abc"),
])
def test_a_scalar_for_a_per_player_list_is_refused_by_name(argument, value):
    import pandas as pd
    import pykelvarn

    games = pd.DataFrame({"winner": ["a", "b", "c"], "loser": ["b", "c", "a"]})
    with pytest.raises(ValueError, match=f"{argument} must be a list in player order, a dict or a Series"):
        pykelvarn.fit(games, **{argument: value})


def sample(n, **changes):
    d = dict(chain_id=0, beta=1.0, partition=[0] * n, scores=[0.0] * n, num_groups=1, density_in=1.0,
             density_out=1.0, variation_in=0.5, variation_out=0.5, degree_correction=0.5, individual_depth=1.0,
             group_depth=1.0, ties_parameter=0.5, H_A_b=1.0, H_b=1.0, H_M=1.0, H_k=1.0, H_A_G_k_M_b=1.0,
             H_A_G_b=1.0, H_Adir_G_A_s_nu=1.0, H_s_G_b_depths=1.0)
    d.update(changes)
    return d


def pickled(state, monkeypatch):
    """The bytes of a FitResult pickled with the given state, as a damaged or hand-made file holds it."""
    result = kelvarn.FitResult.__new__(kelvarn.FitResult)
    result.__setstate__((0, []))
    with monkeypatch.context() as patch:
        patch.setattr(kelvarn.FitResult, "__getstate__", lambda self: state)
        return pickle.dumps(result, protocol=2)


@pytest.mark.parametrize("state, message", [
    ((2**31 - 1, []), "claims 2147483647 nodes and holds no sample"),
    ((2**24 + 1, []), "claims 16777217 nodes"),
    ((2, [sample(3)]), "sample 0: partition has 3 entries, more than num_nodes (2)"),
    ((2, [sample(2), sample(2, scores=[0.0] * 5)]), "sample 1: scores has 5 entries, more than num_nodes (2)"),
])
def test_inconsistent_pickled_states_are_refused_at_unpickling(state, message, monkeypatch):
    data = pickled(state, monkeypatch)
    with pytest.raises(ValueError, match=re.escape(message)):
        pickle.loads(data)


@pytest.mark.parametrize("state", [(2**24, []), (3, [sample(3)]), (0, [sample(0)])])
def test_consistent_states_at_the_bounds_load(state, monkeypatch):
    assert pickle.loads(pickled(state, monkeypatch)).__getstate__()[0] == state[0]
