"""Match results in: a CSV file or a pandas DataFrame in the common layouts, checked and indexed by name.

Three layouts are read (``layout="auto"`` picks one from the column names):

- ``"winner_loser"``: one row per game with the winner and the loser, and an optional draw flag
  (a drawn game lists the two players in either order);
- ``"result"``: home, away and the result for the home side: 1/0/-1, H/D/A, W/D/L or 1/X/2;
- ``"scores"``: home, away and two score columns; the higher score wins, equal scores draw.

The home and away layouts also say who played at home (which the fit's home advantage uses); an
optional neutral flag column marks games at a neutral venue.

An optional weight column counts a row that many times (for example a table of pair counts).
An optional second table lists undirected pairs (for example who shares a league or a
conference) that the groups describe instead of who played whom.
"""
from __future__ import annotations

import os
from dataclasses import dataclass, field

import numpy as np
import pandas as pd

from .validate import check_choice

LAYOUTS = ("auto", "winner_loser", "result", "scores")

_TRUE = {"1", "true", "t", "yes", "y", "draw", "d"}
_FALSE = {"0", "false", "f", "no", "n", ""}
_RESULT_CODES = {
    "1": 1, "h": 1, "w": 1, "home": 1, "win": 1,
    "0": 0, "d": 0, "draw": 0, "x": 0,
    "-1": -1, "2": -1, "a": -1, "l": -1, "away": -1, "loss": -1,
}


@dataclass(frozen=True, eq=False)
class Comparisons:
    """Checked pairwise results, with every player known by name.

    Build it with :func:`read_comparisons`. Players are numbered in the sorted order of their
    names; every output of the package is indexed by name.

    Attributes
    ----------
    names : list of str
        The players (teams, items), sorted.
    games : pandas.DataFrame
        One row per input row in a common form: ``winner``, ``loser``, ``draw`` (bool; a draw keeps
        the two players in their input order), ``weight`` (float, 1 unless a weight column was
        given) and ``home`` (the name of the side that played at home; None at a neutral venue
        and in the winner/loser layout; a table without this column has no home sides).
    layer : pandas.DataFrame or None
        The extra undirected layer as rows ``a``, ``b``, ``weight``, or None.
    """

    names: list
    games: pd.DataFrame
    layer: pd.DataFrame | None = None
    index: dict = field(init=False, repr=False)

    def __post_init__(self):
        object.__setattr__(self, "index", {name: i for i, name in enumerate(self.names)})

    @property
    def num_players(self):
        """The number of players."""
        return len(self.names)

    def _codes(self, column, frame=None):
        frame = self.games if frame is None else frame
        return frame[column].map(self.index).to_numpy(dtype=np.int64)

    def wins(self):
        """Per player index, a dict from opponent index to the weight of games won against them."""
        decided = self.games[~self.games["draw"]]
        return _adjacency(self.num_players, self._codes("winner", decided), self._codes("loser", decided),
                          decided["weight"].to_numpy(float), symmetric=False)

    def ties(self):
        """Per player index, a dict from opponent index to the weight of draws; listed under both."""
        drawn = self.games[self.games["draw"]]
        return _adjacency(self.num_players, self._codes("winner", drawn), self._codes("loser", drawn),
                          drawn["weight"].to_numpy(float), symmetric=True)

    @property
    def has_home_sides(self):
        """Whether any game was played at one side's home."""
        return "home" in self.games.columns and bool(self.games["home"].notna().any())

    def split_by_venue(self):
        """The games split by venue, as per-player-index dicts.

        Returns
        -------
        dict
            ``wins`` and ``ties`` (as :meth:`wins` and :meth:`ties`) of the games at a neutral venue,
            and, for the games at one side's home, ``home_wins[h][a]``, ``home_draws[h][a]`` and
            ``away_wins[h][a]``: the weight of the games at h's home against a that h won, that were
            drawn, and that a won.
        """
        games = self.games
        at_home = games["home"].notna().to_numpy() if "home" in games.columns else np.zeros(len(games), bool)
        neutral = games[~at_home]
        decided = neutral[~neutral["draw"]]
        drawn = neutral[neutral["draw"]]
        n = self.num_players
        out = {
            "wins": _adjacency(n, self._codes("winner", decided), self._codes("loser", decided),
                               decided["weight"].to_numpy(float), symmetric=False),
            "ties": _adjacency(n, self._codes("winner", drawn), self._codes("loser", drawn),
                               drawn["weight"].to_numpy(float), symmetric=True),
        }
        venue = games[at_home]
        home = venue["home"].map(self.index).to_numpy(dtype=np.int64)
        winner = self._codes("winner", venue)
        loser = self._codes("loser", venue)
        away = np.where(winner == home, loser, winner)
        weight = venue["weight"].to_numpy(float)
        draw = venue["draw"].to_numpy(bool)
        home_won = ~draw & (winner == home)
        away_won = ~draw & (winner != home)
        for key, mask in (("home_wins", home_won), ("home_draws", draw), ("away_wins", away_won)):
            out[key] = _adjacency(n, home[mask], away[mask], weight[mask], symmetric=False)
        return out

    def group_adj(self):
        """The extra layer as per-player dicts (symmetric), or an empty list when there is none."""
        if self.layer is None:
            return []
        return _adjacency(self.num_players, self._codes("a", self.layer), self._codes("b", self.layer),
                          self.layer["weight"].to_numpy(float), symmetric=True)

    def games_played(self):
        """pandas Series by name: the weighted number of games each player took part in."""
        played = pd.concat([self.games[["winner", "weight"]].set_axis(["name", "weight"], axis=1),
                            self.games[["loser", "weight"]].set_axis(["name", "weight"], axis=1)])
        return played.groupby("name")["weight"].sum().reindex(self.names).rename("games")

    def __repr__(self):
        draws = int(self.games["draw"].sum())
        layer = "" if self.layer is None else f", a layer of {len(self.layer)} pairs"
        return (f"<Comparisons: {len(self.games)} games ({draws} drawn) among {self.num_players} players"
                f"{layer}>")


def _adjacency(n, a, b, w, symmetric):
    out = [dict() for _ in range(n)]
    for i, j, x in zip(a.tolist(), b.tolist(), w.tolist()):
        out[i][j] = out[i].get(j, 0.0) + x
        if symmetric:
            out[j][i] = out[j].get(i, 0.0) + x
    return out


class _Where:
    """Names the place of a row in messages: a CSV line number or a DataFrame row label."""

    def __init__(self, frame, path):
        self.labels = frame.index
        self.path = path

    def __call__(self, position):
        if self.path is not None:
            return f"line {position + 2} of {os.path.basename(str(self.path))}"
        label = self.labels[position]
        return f"row {label.item() if isinstance(label, np.generic) else label!r}"


def _table(source, what, csv_options):
    if isinstance(source, pd.DataFrame):
        return source, None
    if isinstance(source, (str, os.PathLike)):
        try:
            frame = pd.read_csv(source, **(csv_options or {}))
        except pd.errors.EmptyDataError:
            raise ValueError(f"{what} {str(source)!r} is empty") from None
        return frame, source
    raise TypeError(f"{what} must be a path to a CSV file or a pandas DataFrame, not {type(source).__name__}")


def _column(frame, name, argument, what, required=True):
    """Finds a column by its exact name or, failing that, ignoring case and surrounding blanks."""
    if name in frame.columns:
        return name
    matches = [c for c in frame.columns if str(c).strip().lower() == str(name).strip().lower()]
    if len(matches) == 1:
        return matches[0]
    if required:
        raise ValueError(f"{what} has no column {name!r} ({argument}); its columns are "
                         f"{', '.join(map(repr, map(str, frame.columns)))}")
    return None


def _first(mask):
    return int(np.flatnonzero(np.asarray(mask))[0])


def _names(frame, column, where):
    values = frame[column]
    missing = values.isna().to_numpy()
    if missing.any():
        raise ValueError(f"{where(_first(missing))}: column {column!r} is empty (a name is needed)")
    text = values.astype(str).str.strip()
    blank = (text == "").to_numpy()
    if blank.any():
        raise ValueError(f"{where(_first(blank))}: column {column!r} is blank (a name is needed)")
    return text.reset_index(drop=True)


def _weights(frame, column, where):
    if column is None:
        return pd.Series(np.ones(len(frame)))
    values = pd.to_numeric(frame[column], errors="coerce").reset_index(drop=True)
    raw = frame[column].reset_index(drop=True)
    bad = values.isna().to_numpy()
    if bad.any():
        i = _first(bad)
        raise ValueError(f"{where(i)}: column {column!r} holds {raw.iloc[i]!r}, not a number (weights "
                         f"must be positive numbers)")
    bad = ~np.isfinite(values.to_numpy(float)) | (values.to_numpy(float) <= 0)
    if bad.any():
        i = _first(bad)
        raise ValueError(f"{where(i)}: column {column!r} holds {values.iloc[i]!r}; weights must be positive "
                         f"and finite")
    return values.astype(float)


# The engine counts games (and pairs of the layer) in 32-bit integers.
MAX_TOTAL_WEIGHT = 1e9


def _check_total(weights, what):
    total = float(weights.sum())
    if total > MAX_TOTAL_WEIGHT:
        raise ValueError(f"the weights of {what} add up to {total:g}; at most {MAX_TOTAL_WEIGHT:g} games can "
                         "be counted")


def _flags(frame, column, where, what="draw flag"):
    out = np.zeros(len(frame), dtype=bool)
    for i, value in enumerate(frame[column].tolist()):
        if isinstance(value, (bool, np.bool_)):
            out[i] = bool(value)
            continue
        if isinstance(value, float) and np.isnan(value):
            key = None
        elif isinstance(value, (int, float, np.integer, np.floating)) and float(value) in (0.0, 1.0):
            key = str(int(value))
        else:
            key = str(value).strip().lower()
        if key in _TRUE:
            out[i] = True
        elif key not in _FALSE:
            raise ValueError(f"{where(i)}: column {column!r} holds {value!r}, which is not a {what} "
                             f"(use true/false, 1/0 or yes/no)")
    return out


def _result_codes(frame, column, where):
    out = np.zeros(len(frame), dtype=np.int8)
    for i, value in enumerate(frame[column].tolist()):
        key = None
        if isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool):
            if not (isinstance(value, float) and np.isnan(value)) and float(value) in (1.0, 0.0, -1.0, 2.0):
                key = str(int(value))
        elif isinstance(value, str):
            key = value.strip().lower()
            if key not in _RESULT_CODES:
                try:
                    number = float(key)
                except ValueError:
                    number = None
                if number in (1.0, 0.0, -1.0, 2.0):
                    key = str(int(number))
        if key not in _RESULT_CODES:
            raise ValueError(f"{where(i)}: column {column!r} holds {value!r}, which is not a result code "
                             f"(use 1/0/-1, H/D/A, W/D/L or 1/X/2 for the home side)")
        out[i] = _RESULT_CODES[key]
    return out


def _scores(frame, column, where):
    values = pd.to_numeric(frame[column], errors="coerce").reset_index(drop=True).to_numpy(float)
    bad = ~np.isfinite(values)
    if bad.any():
        i = _first(bad)
        raise ValueError(f"{where(i)}: column {column!r} holds {frame[column].iloc[i]!r}, not a score")
    return values


def _detect(frame, winner, loser, result, home_score, away_score, home, away):
    if _column(frame, winner, "", "", required=False) and _column(frame, loser, "", "", required=False):
        return "winner_loser"
    if _column(frame, home, "", "", required=False) and _column(frame, away, "", "", required=False):
        if _column(frame, result, "", "", required=False):
            return "result"
        if _column(frame, home_score, "", "", required=False) and _column(frame, away_score, "", "",
                                                                             required=False):
            return "scores"
    raise ValueError(
        "cannot tell the layout from the columns "
        f"{', '.join(map(repr, map(str, frame.columns)))}: give winner and loser columns "
        f"({winner!r}, {loser!r}), or home and away columns ({home!r}, {away!r}) with a result column "
        f"({result!r}) or two score columns ({home_score!r}, {away_score!r}); name them with the "
        "column arguments or choose layout=")


def read_comparisons(source, *, layout="auto", winner="winner", loser="loser", draw="draw", home="home",
                     away="away", result="result", home_score="home_score", away_score="away_score",
                     neutral="neutral", weight=None, layer=None, layer_columns=None, layer_weight=None,
                     csv_options=None):
    """Reads match results into a checked :class:`Comparisons`.

    Parameters
    ----------
    source : str, path or pandas.DataFrame
        The results: a CSV file (read with :func:`pandas.read_csv`) or a DataFrame, one row per game.
    layout : {"auto", "winner_loser", "result", "scores"}
        How the rows are laid out. "auto" picks "winner_loser" when the winner and loser columns exist,
        else "result" when home, away and result exist, else "scores" with the two score columns.
    winner, loser : str
        Columns of the "winner_loser" layout.
    draw : str
        Column of the "winner_loser" layout flagging drawn games (true/false, 1/0, yes/no). The default
        "draw" is optional (used when present); another name must exist.
    home, away : str
        Columns naming the two sides in the "result" and "scores" layouts.
    result : str
        Column of the "result" layout: the outcome for the home side, as 1/0/-1, H/D/A or W/D/L
        (or 1/X/2; case is ignored).
    home_score, away_score : str
        Columns of the "scores" layout; the higher score wins, equal scores draw.
    neutral : str
        Column of the "result" and "scores" layouts flagging games at a neutral venue (true/false,
        1/0, yes/no), which have no home side. The default "neutral" is optional (used when
        present); another name must exist.
    weight : str or None
        Column with a positive weight per row (how many games the row stands for). None uses a column
        named "weight" when there is one, else weight 1 for every row.
    layer : str, path, pandas.DataFrame or None
        An optional second table of undirected pairs between the same players, which the groups then
        describe in place of who played whom (for example league or conference membership).
    layer_columns : pair of str or None
        The two columns of ``layer`` naming the players; None takes its first two columns.
    layer_weight : str or None
        Weight column of ``layer``; None uses a column named "weight" when there is one.
    csv_options : dict or None
        Extra keyword arguments for :func:`pandas.read_csv` (for example ``{"sep": ";"}``).

    Returns
    -------
    Comparisons

    Raises
    ------
    ValueError
        Naming the row (or CSV line) and column of the first fault: a missing column, an unknown result
        code or draw flag, a player against itself, a missing name, a NaN, zero or negative weight, a
        missing score, or an empty table. Nothing is dropped silently.
    """
    check_choice("layout", layout, LAYOUTS)
    frame, path = _table(source, "source", csv_options)
    where = _Where(frame, path)
    if len(frame) == 0:
        raise ValueError("the results table has no rows")
    if layout == "auto":
        layout = _detect(frame, winner, loser, result, home_score, away_score, home, away)
    what = "the results table"
    weight_column = (_column(frame, weight, "weight", what) if weight is not None
                     else _column(frame, "weight", "weight", what, required=False))
    if layout == "winner_loser":
        first = _names(frame, _column(frame, winner, "winner", what), where)
        second = _names(frame, _column(frame, loser, "loser", what), where)
        draw_column = _column(frame, draw, "draw", what, required=draw != "draw")
        drawn = _flags(frame, draw_column, where) if draw_column is not None else np.zeros(len(frame), bool)
        a, b = first, second
        outcome = np.where(drawn, 0, 1)
        at_home = np.zeros(len(frame), bool)
    else:
        a = _names(frame, _column(frame, home, "home", what), where)
        b = _names(frame, _column(frame, away, "away", what), where)
        if layout == "result":
            outcome = _result_codes(frame, _column(frame, result, "result", what), where)
        else:
            hs = _scores(frame, _column(frame, home_score, "home_score", what), where)
            as_ = _scores(frame, _column(frame, away_score, "away_score", what), where)
            outcome = np.sign(hs - as_).astype(np.int8)
        neutral_column = _column(frame, neutral, "neutral", what, required=neutral != "neutral")
        at_home = ~_flags(frame, neutral_column, where, "neutral flag") if neutral_column is not None else np.ones(len(frame), bool)
    same = (a == b).to_numpy()
    if same.any():
        i = _first(same)
        raise ValueError(f"{where(i)}: {a.iloc[i]!r} plays against itself")
    weights = _weights(frame, weight_column, where)
    home_won = outcome >= 0
    games = pd.DataFrame({
        "winner": np.where(home_won, a, b),
        "loser": np.where(home_won, b, a),
        "draw": outcome == 0,
        "weight": weights.to_numpy(float),
        "home": pd.Series(np.where(at_home, a, None), dtype=object),
    })
    _check_total(games["weight"], "the results table")
    names = sorted(set(games["winner"]) | set(games["loser"]))
    layer_frame = None
    if layer is not None:
        layer_frame = _read_layer(layer, set(names), layer_columns, layer_weight, csv_options)
    return Comparisons(names=names, games=games, layer=layer_frame)


def _read_layer(source, known, columns, weight, csv_options):
    frame, path = _table(source, "layer", csv_options)
    where = _Where(frame, path)
    what = "the layer table"
    if len(frame) == 0:
        raise ValueError("the layer table has no rows")
    if columns is None:
        if frame.shape[1] < 2:
            raise ValueError("the layer table needs two columns naming the players of each pair")
        columns = (frame.columns[0], frame.columns[1])
    if len(columns) != 2:
        raise ValueError(f"layer_columns must name two columns, not {columns!r}")
    a = _names(frame, _column(frame, columns[0], "layer_columns", what), where)
    b = _names(frame, _column(frame, columns[1], "layer_columns", what), where)
    for side, column in ((a, columns[0]), (b, columns[1])):
        unknown = ~side.isin(known).to_numpy()
        if unknown.any():
            i = _first(unknown)
            raise ValueError(f"{where(i)} of the layer: column {column!r} names {side.iloc[i]!r}, who plays "
                             f"no game in the results table")
    same = (a == b).to_numpy()
    if same.any():
        i = _first(same)
        raise ValueError(f"{where(i)} of the layer: {a.iloc[i]!r} is paired with itself")
    weight_column = (_column(frame, weight, "layer_weight", what) if weight is not None
                     else _column(frame, "weight", "layer_weight", what, required=False))
    if weight_column is not None and weight_column in columns:
        weight_column = None
    weights = _weights(frame, weight_column, where)
    _check_total(weights, "the layer table")
    return pd.DataFrame({"a": a, "b": b, "weight": weights.to_numpy(float)})


def as_comparisons(data, **options):
    """Returns ``data`` when it already is a :class:`Comparisons`, else reads it with ``options``."""
    if isinstance(data, Comparisons):
        if options:
            raise ValueError(f"reading options ({', '.join(options)}) apply to a table, not to Comparisons")
        return data
    return read_comparisons(data, **options)
