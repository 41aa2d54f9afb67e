"""Match results in: a CSV file or a pandas DataFrame in the common layouts, checked and indexed by name.

Three layouts are read (``layout="auto"`` picks one from the column names):

- ``"winner_loser"``: one row per game with the winner and the loser, and an optional draw flag
  (a drawn game lists the two players in either order);
- ``"result"``: home, away and the result for the home side: 1/0/-1, H/D/A, W/D/L or 1/X/2 (or
  1/0 without draws, or any coding given by ``codes=``);
- ``"scores"``: home, away and two score columns; the higher score wins, equal scores draw.

The home and away layouts also say who played at home (which the fit's home advantage uses); an
optional neutral flag column marks games at a neutral venue.

An optional weight column counts a row that many times (for example a table of pair counts).
An optional second table lists undirected pairs (for example who shares a league or a
conference) that the groups describe instead of who played whom.

Names are read as text and only an empty cell is a missing one. :class:`Table` holds the reading
shared by everything that reads a table of names (the results, the layer, games to predict).
"""
from __future__ import annotations

import collections
import math
import os
from dataclasses import dataclass, field

import numpy as np
import pandas as pd

from .validate import check_choice

LAYOUTS = ("auto", "winner_loser", "result", "scores")

_TRUE = {"1", "true", "t", "yes", "y", "draw", "d"}
_FALSE = {"0", "false", "f", "no", "n", ""}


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
    notes : tuple of str
        What the reading decided that the user should know: which result code was read as what,
        and whether the games fall apart into parts whose players never meet.
    """

    names: list
    games: pd.DataFrame
    layer: pd.DataFrame | None = None
    notes: tuple = ()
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

    def component_labels(self):
        """Per player index, the part of the games it belongs to: players of one part are linked by
        games, directly or through others; players of different parts never are. Parts are numbered
        from 0, the largest first (ties by their first name)."""
        n = self.num_players
        a, b = self._codes("winner"), self._codes("loser")
        pairs = np.unique(np.minimum(a, b) * n + np.maximum(a, b))
        parent = list(range(n))
        for i, j in zip((pairs // n).tolist(), (pairs % n).tolist()):
            # Union by the smaller root, with path halving on the way up.
            while parent[i] != i:
                parent[i] = parent[parent[i]]
                i = parent[i]
            while parent[j] != j:
                parent[j] = parent[parent[j]]
                j = parent[j]
            if i != j:
                parent[max(i, j)] = min(i, j)
        labels = np.array(parent)
        while True:
            jumped = labels[labels]
            if np.array_equal(jumped, labels):
                break
            labels = jumped
        roots, inverse, sizes = np.unique(labels, return_inverse=True, return_counts=True)
        order = np.lexsort((roots, -sizes))        # largest first; roots are first members in name order
        rank = np.empty(len(roots), dtype=np.int64)
        rank[order] = np.arange(len(roots))
        return rank[inverse]

    def components(self):
        """The parts of the games whose players never meet: lists of names, the largest first."""
        labels = self.component_labels()
        return [[self.names[i] for i in np.flatnonzero(labels == k)] for k in range(labels.max() + 1)]

    def games_played(self):
        """pandas Series by name: the weighted number of games each player took part in."""
        played = pd.concat([self.games[["winner", "weight"]].set_axis(["name", "weight"], axis=1),
                            self.games[["loser", "weight"]].set_axis(["name", "weight"], axis=1)])
        return played.groupby("name")["weight"].sum().reindex(self.names).rename("games")

    def __repr__(self):
        draws = int(self.games["draw"].sum())
        layer = "" if self.layer is None else f", a layer of {len(self.layer)} pairs"
        parts = len(self.components())
        apart = f", in {parts} parts that never meet" if parts > 1 else ""
        return (f"<Comparisons: {len(self.games)} games ({draws} drawn) among {self.num_players} players"
                f"{apart}{layer}>")


def _adjacency(n, a, b, w, symmetric):
    out = [dict() for _ in range(n)]
    for i, j, x in zip(a.tolist(), b.tolist(), w.tolist()):
        out[i][j] = out[i].get(j, 0.0) + x
        if symmetric:
            out[j][i] = out[j].get(i, 0.0) + x
    return out


def shown(value):
    """A value as messages show it: plain Python (``nan``, ``7``, ``'007'``), never a numpy repr."""
    if isinstance(value, np.generic):
        value = value.item()
    return repr(value)


# Separators that a CSV read with the wrong one leaves inside its single column's name.
_OTHER_SEPARATORS = (";", "\t", "|", ",")


class Table:
    """A table read for its columns: the frame, the place of each row for messages, and column lookup.

    A CSV file is read with every cell as text, so that names such as ``007`` or ``0101`` stay what
    they are and ``NA``, ``None`` or ``null`` are names like any other: only an empty cell is missing.
    Numbers (weights, scores, result codes) are converted where they are used.
    """

    def __init__(self, source, what, csv_options=None):
        self.what = what
        self.duplicated = set()
        if isinstance(source, pd.DataFrame):
            self.frame, self.path = source, None
            self.duplicated = {c for c in source.columns[source.columns.duplicated()]}
            return
        if not isinstance(source, (str, os.PathLike)):
            raise TypeError(f"{what} must be a path to a CSV file or a pandas DataFrame, not "
                            f"{type(source).__name__}")
        self.path = source
        options = {"dtype": str, "keep_default_na": False, **(csv_options or {})}
        try:
            self.frame = pd.read_csv(source, **options)
        except pd.errors.EmptyDataError:
            raise ValueError(f"{what} {str(source)!r} is empty") from None
        except UnicodeDecodeError as error:
            raise ValueError(f"{what} {str(source)!r} is not text in the expected encoding ({error.reason}); "
                             "give the encoding in the CSV options") from None
        except pd.errors.ParserError as error:
            raise ValueError(f"{what} {str(source)!r} is not a readable CSV file: "
                             f"{str(error).strip().splitlines()[-1]}") from None
        self._check_separator(options)
        if "header" not in options and "names" not in options:
            self.duplicated = self._duplicated_header(options)

    def _check_separator(self, options):
        if self.frame.shape[1] != 1:
            return
        header = str(self.frame.columns[0])
        given = options.get("sep", options.get("delimiter", ","))
        for sep in _OTHER_SEPARATORS:
            if sep != given and sep in header:
                raise ValueError(
                    f"{self.what} {os.path.basename(str(self.path))!r} reads as one column {header!r}: its fields "
                    f"look separated by {sep!r}; read it with that separator (csv_options={{'sep': {sep!r}}}, "
                    f"or --sep {sep!r} on the command line)")

    def _duplicated_header(self, options):
        # pandas renames a repeated column ("home" twice becomes "home" and "home.1"): read the
        # header as it is written to tell a repeated column from one that is named so.
        options = {k: v for k, v in options.items() if k not in ("usecols", "index_col", "nrows", "dtype")}
        try:
            header = pd.read_csv(self.path, header=None, nrows=1, dtype=str, **options).iloc[0].tolist()
        except (ValueError, IndexError, OSError):
            return set()
        seen, repeated = set(), set()
        for name in header:
            (repeated if name in seen else seen).add(name)
        return repeated

    def where(self, position):
        """The place of row ``position`` (0-based) in messages: a CSV line number or a DataFrame label."""
        if self.path is not None:
            return f"line {position + 2} of {os.path.basename(str(self.path))}"
        label = self.frame.index[position]
        return f"row {shown(label)}"

    def _listed(self):
        return ", ".join(repr(str(c)) for c in self.frame.columns)

    def column(self, name, argument, required=True):
        """Finds a column by its exact name or, failing that, ignoring case and surrounding blanks.

        Returns the column's label, or None when it is absent and not ``required``. A column that
        appears twice, or a name matching several columns but none exactly, is refused.
        """
        columns = self.frame.columns
        if name in self.duplicated:
            raise ValueError(f"{self.what} has the column {str(name)!r} twice ({argument}); keep one")
        if name in columns:
            return name
        key = str(name).strip().lower()
        matches = [c for c in columns if str(c).strip().lower() == key]
        if len(matches) == 1:
            if matches[0] in self.duplicated:
                raise ValueError(f"{self.what} has the column {str(matches[0])!r} twice ({argument}); keep one")
            return matches[0]
        if len(matches) > 1:
            raise ValueError(f"{self.what} has several columns named like {str(name)!r} ({argument}): "
                             f"{', '.join(repr(str(c)) for c in matches)}; keep one or name it exactly")
        if required:
            raise ValueError(f"{self.what} has no column {str(name)!r} ({argument}); its columns are "
                             f"{self._listed()}")
        return None

    def values(self, column):
        """The cells of ``column`` as a list of plain Python values."""
        return [v.item() if isinstance(v, np.generic) else v for v in self.frame[column].tolist()]

    def names(self, column):
        """The names in ``column`` as text (a pandas Series, 0-based); an empty cell is refused."""
        out = []
        for i, value in enumerate(self.values(column)):
            text = _name_text(value)
            if not text:
                raise ValueError(f"{self.where(i)}: column {str(column)!r} is empty (a name is needed)")
            out.append(text)
        return pd.Series(out, dtype=object)


def _name_text(value):
    """A name as text: blanks stripped, whole floats without ".0"; "" for a missing or blank cell."""
    if value is None or value is pd.NA or value is pd.NaT:
        return ""
    if isinstance(value, float):
        if math.isnan(value):
            return ""
        if value.is_integer():
            return str(int(value))
    return str(value).strip()


def _first(mask):
    return int(np.flatnonzero(np.asarray(mask))[0])


def _weights(table, column):
    if column is None:
        return pd.Series(np.ones(len(table.frame)))
    raw = table.values(column)
    values = pd.to_numeric(pd.Series(raw, dtype=object), errors="coerce").astype(float)
    bad = values.isna().to_numpy()
    if bad.any():
        i = _first(bad)
        raise ValueError(f"{table.where(i)}: column {str(column)!r} holds {shown(raw[i])}, not a number (weights "
                         f"must be positive numbers)")
    bad = ~np.isfinite(values.to_numpy(float)) | (values.to_numpy(float) <= 0)
    if bad.any():
        i = _first(bad)
        raise ValueError(f"{table.where(i)}: column {str(column)!r} holds {shown(values.iloc[i])}; weights must "
                         f"be positive and finite")
    return values


# The engine counts games (and pairs of the layer) in 32-bit integers.
MAX_TOTAL_WEIGHT = 1e9


def _check_total(weights, what):
    total = float(weights.sum())
    if total > MAX_TOTAL_WEIGHT:
        raise ValueError(f"the weights of {what} add up to {total:g}; at most {MAX_TOTAL_WEIGHT:g} games can "
                         "be counted")


def _flags(table, column, what="draw flag"):
    out = np.zeros(len(table.frame), dtype=bool)
    for i, value in enumerate(table.values(column)):
        if isinstance(value, (bool, np.bool_)):
            out[i] = bool(value)
            continue
        if isinstance(value, float) and math.isnan(value):
            key = ""
        elif isinstance(value, (int, float)) and float(value) in (0.0, 1.0):
            key = str(int(value))
        else:
            key = str(value).strip().lower()
        if key in _TRUE:
            out[i] = True
        elif key not in _FALSE:
            raise ValueError(f"{table.where(i)}: column {str(column)!r} holds {shown(value)}, which is not a "
                             f"{what} (use true/false, 1/0 or yes/no)")
    return out


# Result codes for the home side: 1 a home win, 0 a draw, -1 an away win. Letters and words mean
# one thing wherever they appear; the digits depend on the coding of the column (see CODINGS).
_LETTER_CODES = {
    "h": 1, "w": 1, "home": 1, "win": 1,
    "d": 0, "draw": 0, "x": 0,
    "a": -1, "l": -1, "away": -1, "loss": -1,
}
CODINGS = {
    "1/0/-1": {"1": 1, "0": 0, "-1": -1},
    "1/X/2": {"1": 1, "x": 0, "2": -1},
    "1/0": {"1": 1, "0": -1},
}
_OUTCOMES = {"win": 1, "draw": 0, "loss": -1}
_OUTCOME_WORDS = {1: "home win", 0: "draw", -1: "away win"}


def _code_key(value):
    """A result cell as the key of a coding: stripped, lower-case text, whole numbers without ".0"."""
    if isinstance(value, bool) or value is None:
        return None
    if isinstance(value, (int, float)):
        if isinstance(value, float) and (math.isnan(value) or not value.is_integer()):
            return None
        return str(int(value))
    key = str(value).strip().lower()
    if key and key not in _LETTER_CODES:
        try:
            number = float(key)
        except ValueError:
            return key
        if number.is_integer():
            return str(int(number))
    return key


def _check_codes(codes):
    """Returns the coding asked for as a dict from cell key to outcome, or None for "auto"."""
    if codes is None or codes == "auto":
        return None
    if isinstance(codes, str):
        if codes not in CODINGS:
            raise ValueError(f"codes must be one of {', '.join(map(repr, ('auto', *CODINGS)))} or a dict from "
                             f"code to 'win', 'draw' or 'loss' (for the home side), not {codes!r}")
        return {**_LETTER_CODES, **CODINGS[codes]}
    if isinstance(codes, dict) and codes:
        out = {}
        for code, outcome in codes.items():
            key = _code_key(code)
            if not key or outcome not in _OUTCOMES:
                raise ValueError(f"codes maps {shown(code)} to {shown(outcome)}: map each code (a number or "
                                 "text) to 'win', 'draw' or 'loss' for the home side")
            out[key] = _OUTCOMES[outcome]
        return out
    raise ValueError(f"codes must be 'auto', one of {', '.join(map(repr, CODINGS))} or a non-empty dict from code "
                     f"to 'win', 'draw' or 'loss', not {codes!r}")


def _ambiguity(digits):
    """Why the digit codes present in a result column cannot be read without a coding, or None;
    with the problem, a coding that would settle it."""
    if "-1" in digits and ("2" in digits or "x" in digits):
        return ("-1 (an away win in 1/0/-1) beside 2 or X (of 1/X/2) follows no one coding",
                'codes={"1": "win", "0": "draw", "-1": "loss", "2": "loss"}')
    if "0" in digits and ("2" in digits or "x" in digits):
        return ("0 beside 2 or X can be read in several orders (0 a draw and 2 an away win, or 0 a home "
                "win and 1 a draw, ...)", 'codes={"1": "win", "0": "draw", "2": "loss"}')
    if "0" in digits and "-1" not in digits:
        return ("0 without -1 can be a draw (1/0/-1) or an away win (1/0, in sports without draws)",
                'codes="1/0" or codes="1/0/-1"')
    return None


_CODE_ORDER = {"1": 0, "0": 1, "-1": 2, "x": 3, "2": 4}


def _result_codes(table, column, codes):
    """Reads the result column; returns (outcomes, a note saying which code was read as what)."""
    coding = _check_codes(codes)
    keys = [_code_key(v) for v in table.values(column)]
    known = coding if coding is not None else {**_LETTER_CODES, "1": 1, "0": 0, "-1": -1, "2": -1}
    for i, key in enumerate(keys):
        if key not in known:
            hint = (f"use the codes of codes= ({', '.join(sorted(coding))})" if coding is not None else
                    "use 1/0/-1, H/D/A, W/D/L or 1/X/2 for the home side")
            raise ValueError(f"{table.where(i)}: column {str(column)!r} holds {shown(table.values(column)[i])}, "
                             f"which is not a result code ({hint})")
    present = set(keys)
    if coding is None:
        digits = {k for k in present if k in ("1", "0", "-1", "2", "x")}
        problem = _ambiguity(digits)
        if problem is not None:
            listed = ", ".join(k.upper() for k in sorted(present, key=lambda k: (_CODE_ORDER.get(k, 9), k)))
            raise ValueError(f"column {str(column)!r} holds the codes {listed}: {problem[0]}; say which "
                             f"coding it follows with {problem[1]} (--codes on the command line)")
        coding = {**_LETTER_CODES, **(CODINGS["1/X/2"] if digits & {"2", "x"} else CODINGS["1/0/-1"])}
    present = sorted(present, key=lambda k: (-coding[k], _CODE_ORDER.get(k, len(_CODE_ORDER)), k))
    outcome = np.array([coding[k] for k in keys], dtype=np.int8)
    counts = collections.Counter(keys)
    note = f"column {str(column)!r} read as " + ", ".join(
        f"{k.upper()} = {_OUTCOME_WORDS[coding[k]]} ({int(counts[k])})" for k in present)
    return outcome, note


def _scores(table, column):
    raw = table.values(column)
    values = pd.to_numeric(pd.Series(raw, dtype=object), errors="coerce").astype(float).to_numpy()
    bad = ~np.isfinite(values)
    if bad.any():
        i = _first(bad)
        raise ValueError(f"{table.where(i)}: column {str(column)!r} holds {shown(raw[i])}, not a score")
    return values


_DEFAULT_COLUMNS = {"winner": "winner", "loser": "loser", "home": "home", "away": "away", "result": "result",
                    "home_score": "home_score", "away_score": "away_score"}
_LAYOUT_COLUMNS = {"winner_loser": ("winner", "loser"), "result": ("home", "away", "result"),
                   "scores": ("home", "away", "home_score", "away_score")}


def _detect(table, columns, codes_given):
    """Picks the layout: the one whose columns were named by argument (a coding given by ``codes=``
    names the result layout), else the first whose columns exist.

    ``columns`` maps each column argument (winner, loser, home, ...) to the name given.
    """
    named = {arg for arg, name in columns.items() if name != _DEFAULT_COLUMNS[arg]}
    asked = [layout for layout, args in _LAYOUT_COLUMNS.items()
             if named & (set(args) - {"home", "away"}) or (codes_given and layout == "result")]
    if len(asked) > 1:
        raise ValueError(f"the column arguments name the columns of several layouts ({', '.join(asked)}); "
                         "choose one with layout=")
    for arg in sorted(named):
        table.column(columns[arg], arg)      # a column named by argument must exist
    if asked:
        return asked[0]
    missing = {layout: [arg for arg in args if table.column(columns[arg], arg, required=False) is None]
               for layout, args in _LAYOUT_COLUMNS.items() if named <= set(args)}
    for layout, absent in missing.items():
        if not absent:
            return layout
    # The layout that the columns present (and those named by argument) come nearest: its first
    # absent column is the fault.
    nearest = min(missing, key=lambda layout: len(missing[layout]), default=None)
    if nearest is not None and (named or len(missing[nearest]) < len(_LAYOUT_COLUMNS[nearest])):
        arg = missing[nearest][0]
        table.column(columns[arg], arg)
    c = columns
    raise ValueError(
        f"cannot tell the layout from the columns {table._listed()}: give winner and loser columns "
        f"({c['winner']!r}, {c['loser']!r}), or home and away columns ({c['home']!r}, {c['away']!r}) with a "
        f"result column ({c['result']!r}) or two score columns ({c['home_score']!r}, {c['away_score']!r}); "
        "name them with the column arguments or choose layout=")


def read_comparisons(source, *, layout="auto", winner="winner", loser="loser", draw="draw", home="home",
                     away="away", result="result", home_score="home_score", away_score="away_score",
                     codes="auto", neutral="neutral", weight=None, layer=None, layer_columns=None,
                     layer_weight=None,
                     csv_options=None):
    """Reads match results into a checked :class:`Comparisons`.

    Names are read as text: ``007`` stays ``007``, and ``NA``, ``None``, ``null`` or ``N/A`` are
    names like any other; only an empty cell is a missing name (and refused).

    Parameters
    ----------
    source : str, path or pandas.DataFrame
        The results: a CSV file (read with :func:`pandas.read_csv`, every cell as text) or a
        DataFrame, one row per game.
    layout : {"auto", "winner_loser", "result", "scores"}
        How the rows are laid out. "auto" takes the layout whose columns were named by argument (for
        example ``home_score=`` and ``away_score=`` choose "scores" even beside a result column);
        failing that "winner_loser" when the winner and loser columns exist, else "result" when home,
        away and result exist, else "scores" with the two score columns.
    winner, loser : str
        Columns of the "winner_loser" layout.
    draw : str
        Column of the "winner_loser" layout flagging drawn games (true/false, 1/0, yes/no). The default
        "draw" is optional (used when present); another name must exist.
    home, away : str
        Columns naming the two sides in the "result" and "scores" layouts.
    result : str
        Column of the "result" layout: the outcome for the home side, as 1/0/-1, H/D/A, W/D/L or 1/X/2
        (case is ignored).
    codes : "auto", "1/0/-1", "1/X/2", "1/0" or dict
        How the digits of the result column read. "1/0/-1": 1 a home win, 0 a draw, -1 an away win;
        "1/X/2": 1 a home win, X a draw, 2 an away win; "1/0": 1 a home win, 0 an away win (no
        draws). A dict maps every code to "win", "draw" or "loss" for the home side (for example
        ``{"0": "draw", "1": "win", "2": "loss"}``). "auto" reads letters (H/D/A, W/D/L, X) as they
        are and digits by the codes present, and refuses a column whose digits can be read two ways
        (only 1 and 0; 0 beside 2 or X; -1 beside 2 or X). ``Comparisons.notes`` says which code was
        read as what.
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
        Naming the row (or CSV line) and column of the first fault: a missing or repeated column, an
        unknown result code or draw flag, result codes that can be read two ways, a player against
        itself, an empty name, a NaN, zero or negative weight, a missing score, an empty table, or a
        file whose fields look separated by another separator. Nothing is dropped silently.
    """
    check_choice("layout", layout, LAYOUTS)
    table = Table(source, "the results table", csv_options)
    if len(table.frame) == 0:
        raise ValueError("the results table has no rows")
    columns = {"winner": winner, "loser": loser, "home": home, "away": away, "result": result,
               "home_score": home_score, "away_score": away_score}
    codes_given = _check_codes(codes) is not None
    if layout == "auto":
        layout = _detect(table, columns, codes_given)
    if codes_given and layout != "result":
        raise ValueError(f"codes applies to the result layout, not to the {layout} layout read here")
    weight_column = (table.column(weight, "weight") if weight is not None
                     else table.column("weight", "weight", required=False))
    notes = []
    if layout == "winner_loser":
        a = table.names(table.column(winner, "winner"))
        b = table.names(table.column(loser, "loser"))
        draw_column = table.column(draw, "draw", required=draw != "draw")
        drawn = _flags(table, draw_column) if draw_column is not None else np.zeros(len(table.frame), bool)
        outcome = np.where(drawn, 0, 1)
        at_home = np.zeros(len(table.frame), bool)
    else:
        a = table.names(table.column(home, "home"))
        b = table.names(table.column(away, "away"))
        if layout == "result":
            outcome, note = _result_codes(table, table.column(result, "result"), codes)
            notes.append(note)
        else:
            hs = _scores(table, table.column(home_score, "home_score"))
            as_ = _scores(table, table.column(away_score, "away_score"))
            outcome = np.sign(hs - as_).astype(np.int8)
        neutral_column = table.column(neutral, "neutral", required=neutral != "neutral")
        at_home = (~_flags(table, neutral_column, "neutral flag") if neutral_column is not None
                   else np.ones(len(table.frame), bool))
    same = (a == b).to_numpy()
    if same.any():
        i = _first(same)
        raise ValueError(f"{table.where(i)}: {a.iloc[i]!r} plays against itself")
    weights = _weights(table, weight_column)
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
    components = Comparisons(names=names, games=games).components()
    if len(components) > 1:
        notes.append(components_note(components))
    return Comparisons(names=names, games=games, layer=layer_frame, notes=tuple(notes))


def components_note(components, shown_components=5, shown_names=4):
    """One sentence naming the components (lists of names, largest first) of games that never meet."""
    parts = []
    for members in components[:shown_components]:
        listed = ", ".join(members[:shown_names]) + (", ..." if len(members) > shown_names else "")
        parts.append(f"{{{listed}}} ({len(members)} player{'s' if len(members) != 1 else ''})")
    more = len(components) - shown_components
    rest = f" and {more} more" if more > 0 else ""
    return (f"the games fall apart into {len(components)} parts whose players never meet, directly or "
            f"through others: {'; '.join(parts)}{rest}. Scores, ranks and tiers compare players only within a "
            "part, and probabilities between parts are not given")


def _read_layer(source, known, columns, weight, csv_options):
    table = Table(source, "the layer table", csv_options)
    frame = table.frame
    if len(frame) == 0:
        raise ValueError("the layer table has no rows")
    if columns is None:
        if frame.shape[1] < 2:
            raise ValueError("the layer table needs two columns naming the players of each pair")
        columns = (frame.columns[0], frame.columns[1])
    if isinstance(columns, str) or len(columns) != 2:
        raise ValueError(f"layer_columns must name two columns, not {columns!r}")
    columns = tuple(table.column(c, "layer_columns") for c in columns)
    a = table.names(columns[0])
    b = table.names(columns[1])
    for side, column in ((a, columns[0]), (b, columns[1])):
        unknown = ~side.isin(known).to_numpy()
        if unknown.any():
            i = _first(unknown)
            raise ValueError(f"{table.where(i)} of the layer: column {str(column)!r} names {side.iloc[i]!r}, who "
                             f"plays no game in the results table")
    same = (a == b).to_numpy()
    if same.any():
        i = _first(same)
        raise ValueError(f"{table.where(i)} of the layer: {a.iloc[i]!r} is paired with itself")
    weight_column = (table.column(weight, "layer_weight") if weight is not None
                     else table.column("weight", "layer_weight", required=False))
    if weight_column is not None and weight_column in columns:
        weight_column = None
    weights = _weights(table, weight_column)
    _check_total(weights, "the layer table")
    return pd.DataFrame({"a": a, "b": b, "weight": weights.to_numpy(float)})


def as_comparisons(data, **options):
    """Returns ``data`` when it already is a :class:`Comparisons`, else reads it with ``options``."""
    if isinstance(data, Comparisons):
        if options:
            raise ValueError(f"reading options ({', '.join(options)}) apply to a table, not to Comparisons")
        return data
    return read_comparisons(data, **options)
