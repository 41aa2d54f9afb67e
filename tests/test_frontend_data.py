"""Reading match results: every layout gives the same comparisons, and bad rows are refused by place."""
import numpy as np
import pandas as pd
import pytest

from pykelvarn import Comparisons, read_comparisons

# Four games among Ann, Bob and Cy: Ann beats Bob twice, Bob and Cy draw, Cy beats Ann.
LAYOUTS = {
    "winner_loser": ("winner,loser,draw\nAnn,Bob,0\nAnn,Bob,false\nBob,Cy,yes\nCy,Ann,no\n", {}),
    "winner_loser_without_draws": ("winner,loser\nAnn,Bob\nAnn,Bob\nCy,Ann\n", {}),
    "result_numbers": ("home,away,result\nAnn,Bob,1\nBob,Ann,-1\nBob,Cy,0\nAnn,Cy,-1\n", {}),
    "result_mixed_text": ("home,away,result\nAnn,Bob,1.0\nBob,Ann,a\nBob,Cy,0\nAnn,Cy,-1\n", {}),
    "result_letters": ("home,away,result\nAnn,Bob,H\nBob,Ann,a\nBob,Cy,D\nAnn,Cy,A\n", {}),
    "result_win_loss": ("Home,Away,Result\nAnn,Bob,W\nBob,Ann,L\nBob,Cy,D\nAnn,Cy,L\n", {}),
    "result_1x2": ("home,away,result\nAnn,Bob,1\nBob,Ann,2\nBob,Cy,X\nAnn,Cy,2\n", {}),
    "scores": ("home,away,home_score,away_score\nAnn,Bob,2,0\nBob,Ann,1,3\nBob,Cy,1,1\nAnn,Cy,0,1\n", {}),
    "custom_columns": ("t1;t2;g1;g2\nAnn;Bob;2;0\nBob;Ann;1;3\nBob;Cy;1;1\nAnn;Cy;0;1\n",
                       dict(layout="scores", home="t1", away="t2", home_score="g1", away_score="g2",
                            csv_options={"sep": ";"})),
    "weights": ("winner,loser,draw,weight\nAnn,Bob,0,2\nBob,Cy,1,1\nCy,Ann,0,1\n", {}),
    "named_weights": ("home,away,result,n\nAnn,Bob,1,2\nBob,Cy,0,1\nCy,Ann,1,1.0\n",
                      dict(weight="n", codes="1/0/-1")),
}


def expected(case):
    wins = [{1: 2.0}, {}, {0: 1.0}]
    ties = [{}, {2: 1.0}, {1: 1.0}]
    if case == "winner_loser_without_draws":
        ties = [{}, {}, {}]
    return wins, ties


@pytest.mark.parametrize("case", sorted(LAYOUTS))
def test_each_layout_reads_the_same_games(tmp_path, case):
    text, options = LAYOUTS[case]
    path = tmp_path / "results.csv"
    path.write_text(text)
    c = read_comparisons(path, **options)
    assert c.names == ["Ann", "Bob", "Cy"]
    assert (c.wins(), c.ties()) == expected(case)
    assert c.group_adj() == []
    # A DataFrame of the same table reads the same.
    frame = pd.read_csv(path, **options.get("csv_options", {}))
    options = {k: v for k, v in options.items() if k != "csv_options"}
    again = read_comparisons(frame, **options)
    assert (again.wins(), again.ties()) == expected(case)


def test_games_played_counts_weights_by_name():
    c = read_comparisons(pd.DataFrame({"winner": ["b", "a", "a"], "loser": ["a", "c", "c"],
                                       "weight": [1, 2.5, 1]}))
    assert c.games_played().to_dict() == {"a": 4.5, "b": 1.0, "c": 3.5}
    assert "3 games (0 drawn) among 3 players" in repr(c)


def test_layer_table_is_symmetric_by_name(tmp_path):
    results = pd.DataFrame({"winner": ["a", "b", "c"], "loser": ["b", "c", "a"]})
    layer = pd.DataFrame({"x": ["a", "c"], "y": ["b", "b"], "weight": [1.0, 3.0]})
    c = read_comparisons(results, layer=layer)
    assert c.group_adj() == [{1: 1.0}, {0: 1.0, 2: 3.0}, {1: 3.0}]
    path = tmp_path / "layer.csv"
    layer.to_csv(path, index=False)
    assert read_comparisons(results, layer=path, layer_columns=("y", "x")).group_adj() == c.group_adj()


BAD = [
    # (csv text, options, words the message must hold)
    ("home,away,result\nAnn,Bob,1\nBob,Cy,Z\n", {}, ["line 3", "'result'", "'Z'", "result code"]),
    ("home,away,result\nAnn,Bob,1\nBob,Cy,3\n", {}, ["line 3", "result code"]),
    ("home,away,result\nAnn,Bob,\n", {}, ["line 2", "'result'"]),
    ("winner,loser\nAnn,Bob\nCy,Cy\n", {}, ["line 3", "'Cy' plays against itself"]),
    ("winner,loser\nAnn,\n", {}, ["line 2", "'loser'", "empty"]),
    ("winner,loser,draw\nAnn,Bob,maybe\n", {}, ["line 2", "'draw'", "'maybe'"]),
    ("winner,loser,weight\nAnn,Bob,1\nBob,Cy,-2\n", {}, ["line 3", "'weight'", "positive"]),
    ("winner,loser,weight\nAnn,Bob,\n", {}, ["line 2", "'weight'", "not a number"]),
    ("winner,loser,weight\nAnn,Bob,nan\n", {}, ["line 2", "'weight'"]),
    ("winner,loser,weight\nAnn,Bob,0\n", {}, ["line 2", "positive"]),
    ("winner,loser,weight\nAnn,Bob,inf\n", {}, ["line 2", "finite"]),
    ("winner,loser,weight\nAnn,Bob,6e8\nBob,Ann,6e8\n", {}, ["add up to 1.2e+09", "at most 1e+09"]),
    ("home,away,home_score,away_score\nAnn,Bob,1,\n", {}, ["line 2", "'away_score'", "not a score"]),
    ("winner,loser\n", {}, ["no rows"]),
    ("", {}, ["empty"]),
    ("a,b,c\n1,2,3\n", {}, ["cannot tell the layout", "'a', 'b', 'c'"]),
    ("home,away\nAnn,Bob\n", dict(layout="result"), ["no column 'result'"]),
    ("winner,loser\nAnn,Bob\n", dict(weight="w"), ["no column 'w'", "weight"]),
    ("winner,loser\nAnn,Bob\n", dict(draw="tie"), ["no column 'tie'", "draw"]),
]


@pytest.mark.parametrize("text, options, words", BAD, ids=[words[0] + " " + words[-1] for _, _, words in BAD])
def test_bad_rows_are_refused_by_place(tmp_path, text, options, words):
    path = tmp_path / "results.csv"
    path.write_text(text)
    with pytest.raises(ValueError) as error:
        read_comparisons(path, **options)
    for word in words:
        assert word in str(error.value)


def test_dataframe_messages_name_the_row_label():
    frame = pd.DataFrame({"home": ["a", "b"], "away": ["b", "c"], "result": [1, "?"]}, index=[10, 20])
    with pytest.raises(ValueError, match=r"row 20: column 'result' holds '\?'"):
        read_comparisons(frame)


@pytest.mark.parametrize("layer, words", [
    (pd.DataFrame({"a": ["a", "zed"], "b": ["b", "a"]}), ["row 1", "'zed'", "plays no game"]),
    (pd.DataFrame({"a": ["a"], "b": ["a"]}), ["paired with itself"]),
    (pd.DataFrame({"a": [], "b": []}), ["no rows"]),
    (pd.DataFrame({"a": ["a"], "b": ["b"], "weight": [np.nan]}), ["'weight'"]),
])
def test_bad_layer_rows_are_refused(layer, words):
    results = pd.DataFrame({"winner": ["a", "b"], "loser": ["b", "c"]})
    with pytest.raises(ValueError) as error:
        read_comparisons(results, layer=layer)
    for word in words:
        assert word in str(error.value)


def test_arguments_are_checked():
    with pytest.raises(ValueError, match="layout must be one of"):
        read_comparisons(pd.DataFrame({"winner": ["a"], "loser": ["b"]}), layout="pairs")
    with pytest.raises(TypeError, match="CSV file or a pandas DataFrame"):
        read_comparisons([("a", "b")])
    assert isinstance(read_comparisons(pd.DataFrame({"winner": ["a"], "loser": ["b"]})), Comparisons)


# ----- names are text ---------------------------------------------------------------------------------

@pytest.mark.parametrize("text, names", [
    # Leading zeros stay, and the same code is one player in both columns.
    ("winner,loser\n007,0101\n0101,7\n", ["007", "0101", "7"]),
    # Words that readers often take for missing values are names like any other.
    ("winner,loser\nNA,None\nnull,N/A\nNaN,NA\n", ["N/A", "NA", "NaN", "None", "null"]),
    ("home,away,home_score,away_score\n 1e3 ,1.50,1,0\n", ["1.50", "1e3"]),
])
def test_names_are_read_as_text(tmp_path, text, names):
    path = tmp_path / "results.csv"
    path.write_text(text)
    c = read_comparisons(path)
    assert c.names == names
    assert len(c.games) == len(text.strip().splitlines()) - 1


def test_numeric_names_of_a_dataframe_read_as_whole_numbers():
    # A DataFrame column of ids read by pandas as floats names "7", not "7.0".
    c = read_comparisons(pd.DataFrame({"winner": [7.0, 8.0], "loser": [np.int64(8), 9]}))
    assert c.names == ["7", "8", "9"]


@pytest.mark.parametrize("text", ["winner,loser\nNA,\n", "winner,loser\nNA,   \n", 'winner,loser\nNA,""\n'])
def test_only_an_empty_cell_is_a_missing_name(tmp_path, text):
    path = tmp_path / "results.csv"
    path.write_text(text)
    with pytest.raises(ValueError, match="line 2 of results.csv: column 'loser' is empty"):
        read_comparisons(path)


# ----- result codes -----------------------------------------------------------------------------------

def _results(codes_column):
    teams = ["a", "b", "c", "d", "e", "f"]
    return pd.DataFrame({"home": teams[:len(codes_column)], "away": teams[1:len(codes_column) + 1],
                         "result": codes_column})


def _outcomes(c):
    """+1, 0 or -1 for the home side of each game, in input order."""
    games = c.games
    return [0 if d else (1 if w < l else -1) for w, l, d in zip(games["winner"], games["loser"], games["draw"])]


CODINGS = [
    # (result column, codes, outcomes for the home side, words of the note)
    (["1", "0", "-1"], "auto", [1, 0, -1], "1 = home win (1), 0 = draw (1), -1 = away win (1)"),
    ([1, 0, -1], "auto", [1, 0, -1], "0 = draw"),
    (["1", "X", "2"], "auto", [1, 0, -1], "X = draw (1), 2 = away win (1)"),
    (["1", "2", "2"], "auto", [1, -1, -1], "2 = away win (2)"),
    (["H", "d", "A", "w"], "auto", [1, 0, -1, 1], "H = home win (1), W = home win (1), D = draw (1), A = away win (1)"),
    (["1", "1"], "auto", [1, 1], "1 = home win (2)"),
    (["1", "0", "0"], "1/0", [1, -1, -1], "0 = away win (2)"),
    (["1", "0", "l"], "1/0/-1", [1, 0, -1], "0 = draw (1)"),
    ([1.0, 0.0], "1/0", [1, -1], "0 = away win"),
    (["0", "1", "2"], {"0": "draw", 1: "win", "2": "loss"}, [0, 1, -1], "0 = draw (1), 2 = away win (1)"),
    (["0", "1", "2"], {"0": "win", "1": "draw", "2": "loss"}, [1, 0, -1], "0 = home win"),
]


@pytest.mark.parametrize("column, codes, outcomes, note", CODINGS, ids=[f"{c}-{k}" for c, k, _, _ in CODINGS])
def test_result_codes_are_read_as_the_coding_says_and_the_reading_is_told(column, codes, outcomes, note):
    c = read_comparisons(_results(column), codes=codes)
    assert _outcomes(c) == outcomes
    assert any(note in n for n in c.notes), c.notes


AMBIGUOUS = [
    # (result column, words of the refusal)
    (["1", "0", "1"], ["codes 1, 0", "draw (1/0/-1) or an away win (1/0", 'codes="1/0"']),
    (["0", "0"], ["codes 0", "0 without -1"]),
    (["2", "0", "-1"], ["-1 (an away win in 1/0/-1) beside 2"]),
    (["1", "X", "-1"], ["beside 2 or X"]),
    (["0", "1", "2"], ["0 beside 2 or X", 'codes={"1": "win"']),
    (["x", "0"], ["0 beside 2 or X"]),
]


@pytest.mark.parametrize("column, words", AMBIGUOUS, ids=["/".join(c) for c, _ in AMBIGUOUS])
def test_result_codes_that_read_two_ways_are_refused(column, words):
    with pytest.raises(ValueError) as error:
        read_comparisons(_results(column))
    for word in ["column 'result'", "--codes", *words]:
        assert word in str(error.value)


@pytest.mark.parametrize("column, codes, words", [
    (["1", "-1"], "1/0", ["row 1", "'-1'", "not a result code", "codes= (0, 1, a, "]),
    (["1", "D"], {"1": "win", "0": "loss"}, ["row 1", "'D'", "codes= (0, 1)"]),
    (["1"], "1-0", ["codes must be one of 'auto', '1/0/-1'"]),
    (["1"], {"1": "home"}, ["codes maps '1' to 'home'"]),
    (["1"], {}, ["codes must be"]),
])
def test_bad_codes_are_refused(column, codes, words):
    with pytest.raises(ValueError) as error:
        read_comparisons(_results(column), codes=codes)
    for word in words:
        assert word in str(error.value)


@pytest.mark.parametrize("frame, options, words", [
    # A coding names the result layout: its columns must be there, and other layouts do not take it.
    (pd.DataFrame({"winner": ["a"], "loser": ["b"], "home": ["a"], "away": ["b"], "result": ["1"]}),
     dict(codes="1/0"), None),
    (pd.DataFrame({"winner": ["a"], "loser": ["b"]}), dict(codes="1/0"), ["no column 'home' (home)"]),
    (pd.DataFrame({"winner": ["a"], "loser": ["b"]}), dict(codes="1/0", layout="winner_loser"),
     ["codes applies to the result layout, not to the winner_loser layout"]),
])
def test_codes_choose_the_result_layout(frame, options, words):
    if words is None:
        assert read_comparisons(frame, **options).notes == ("column 'result' read as 1 = home win (1)",)
        return
    with pytest.raises(ValueError) as error:
        read_comparisons(frame, **options)
    for word in words:
        assert word in str(error.value)


# ----- columns and separators -------------------------------------------------------------------------

COLUMN_CASES = [
    # (csv text, options, words of the refusal, or None when it reads)
    ("home;away;result\nA;B;H\n", {}, ["reads as one column 'home;away;result'", "separated by ';'",
                                       "--sep ';'"]),
    ("home\taway\tresult\nA\tB\tH\n", {}, ["separated by '\\t'"]),
    ("home,away,home,result\nA,B,C,H\n", {}, ["has the column 'home' twice"]),
    ("Home,HOME,away,result\nA,B,C,H\n", {}, ["several columns named like 'home'", "'Home', 'HOME'"]),
    ("team1,team2,result\nA,B,H\n", dict(home="team1", away="away"), ["no column 'away' (away)"]),
    ("team1,away,result\nA,B,H\n", dict(home="tean1"), ["no column 'tean1' (home)"]),
    ("t1,t2,result,g1,g2\nA,B,H,1,2\n", dict(home="t1", away="t2", result="r", home_score="g1"),
     ["several layouts (result, scores)", "layout="]),
    # Named score columns win over a result column that is there too.
    ("t1,t2,result,g1,g2\nA,B,H,1,2\n", dict(home="t1", away="t2", home_score="g1", away_score="g2"), None),
    ("HOME , Away,RESULT\nA,B,H\n", {}, None),
    ("a;b;result\nA;B;H\n", dict(home="a", away="b", csv_options={"sep": ";"}), None),
]


@pytest.mark.parametrize("text, options, words", COLUMN_CASES, ids=[t.split("\n")[0] for t, _, _ in COLUMN_CASES])
def test_columns_are_found_leniently_and_faults_named(tmp_path, text, options, words):
    path = tmp_path / "results.csv"
    path.write_text(text)
    if words is None:
        c = read_comparisons(path, **options)
        expected = -1 if "g1" in text else 1     # the scores say B won; the result column says A did
        assert _outcomes(c) == [expected]
        return
    with pytest.raises(ValueError) as error:
        read_comparisons(path, **options)
    for word in words:
        assert word in str(error.value)


def test_a_dataframe_with_a_repeated_column_is_refused():
    frame = pd.DataFrame([["a", "b", "c"]], columns=["winner", "loser", "loser"])
    with pytest.raises(ValueError, match="the column 'loser' twice"):
        read_comparisons(frame)


def test_messages_show_plain_values_not_numpy_reprs():
    frame = pd.DataFrame({"winner": ["a", "b"], "loser": ["b", "c"], "weight": [1.0, np.inf]},
                         index=np.array([5, 6]))
    with pytest.raises(ValueError) as error:
        read_comparisons(frame)
    assert str(error.value).startswith("row 6: column 'weight' holds inf;") and "np." not in str(error.value)


# ----- parts that never meet --------------------------------------------------------------------------

@pytest.mark.parametrize("games, parts", [
    ([("a", "b"), ("b", "c")], [["a", "b", "c"]]),
    ([("a", "b"), ("c", "d"), ("e", "d"), ("f", "c")], [["c", "d", "e", "f"], ["a", "b"]]),
    ([("z", "y"), ("b", "a"), ("x", "w")], [["a", "b"], ["w", "x"], ["y", "z"]]),
    # A long chain met in reverse order still joins up.
    ([(f"p{k:02d}", f"p{k + 1:02d}") for k in range(30, 0, -1)], [[f"p{k:02d}" for k in range(1, 32)]]),
])
def test_components_are_the_parts_whose_players_never_meet(games, parts):
    frame = pd.DataFrame(games, columns=["winner", "loser"])
    frame["draw"] = [k % 2 for k in range(len(frame))]      # draws link players as well as wins
    c = read_comparisons(frame)
    assert c.components() == parts
    labels = c.component_labels()
    assert [[c.names[i] for i in np.flatnonzero(labels == k)] for k in range(len(parts))] == parts
    if len(parts) > 1:
        assert f"in {len(parts)} parts that never meet" in repr(c)
        note = c.notes[-1]
        assert note.startswith(f"the games fall apart into {len(parts)} parts")
        assert "{" + ", ".join(parts[0][:4]) in note
    else:
        assert c.notes == () and "parts" not in repr(c)
