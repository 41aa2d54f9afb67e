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
    "named_weights": ("home,away,result,n\nAnn,Bob,1,2\nBob,Cy,0,1\nCy,Ann,1,1.0\n", dict(weight="n")),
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
