"""The outcome of a fit as named pandas tables: ratings, groups, predictions, diagnostics, samples.

A :class:`Result` holds a fit's samples as numpy arrays (see :mod:`pykelvarn.samples`) with the
players' names and the fit's settings. Summaries that ``kelvarn.FitResult`` computes (groups,
outcome probabilities, hyper-parameter tables) come from a FitResult built from the arrays when
one is needed; statistics of centred scores and ranks are computed from the arrays.

Scores are reported centred: in every sample each score is measured from that sample's mean over
all players. Only differences between scores are determined by the data; the shift that all scores
share in a sample carries no information and would otherwise dominate every spread. When the games
fall apart into parts whose players never meet, the data say nothing about differences between
parts: scores are centred, ranked and tiered within each part, and outcome probabilities between
parts are not given.

Groups are not tiers of strength: the model groups players who are alike in whom they play and how
often as well as in strength (on a league over several seasons, promoted and relegated clubs share a
group). :meth:`Result.tiers` and the ``tier`` column of :meth:`Result.ratings` give tiers of
strength from the score samples alone.
"""
from __future__ import annotations

import json
import os
import warnings
import zipfile

import numpy as np
import pandas as pd
from numpy.lib import format as npy

import kelvarn

from . import diagnostics as _diag
from . import samples as _samples
from .data import Table, _flags, shown
from .samples import PARAMETER_FIELDS, TERM_FIELDS  # noqa: F401  (kept importable from here)

FORMAT = "pykelvarn-result"
FORMAT_VERSION = 1


class FitWarning(UserWarning):
    """A fit came back with fewer samples than asked, its chains disagree, or its games fall apart into
    parts whose players never meet."""


# What the groups are not, said wherever groups are shown.
GROUPS_NOTE = ("groups follow who played whom as well as strength; the tier column ranks strength alone "
               "(players whose scores the samples cannot tell apart share a tier)")


# Values sorted at a time by the summaries (intervals, medians, ranks): their copies stay small.
BLOCK_VALUES = 1 << 22


def _blocks(count, length):
    """Slices of ``count`` columns (or rows), as many at a time as make BLOCK_VALUES values of
    ``length`` each."""
    step = max(1, BLOCK_VALUES // max(length, 1))
    return [slice(begin, begin + step) for begin in range(0, count, step)]


def hdi(values, prob):
    """Highest-density intervals of each column of ``values`` (samples along axis 0).

    The narrowest window holding floor(n·prob) + 1 sorted values; among equal widths the first. This
    is the same rule as ``kelvarn.FitResult.network_properties``. Returns (lo, hi) arrays.
    """
    values = np.asarray(values)
    n, m = values.shape
    w = int(np.floor(n * prob))
    lo, hi = np.empty(m), np.empty(m)
    # A few columns at a time (each sorted as a contiguous row): the copies stay small.
    for where in _blocks(m, n):
        block = np.sort(np.asarray(values[:, where].T, dtype=float), axis=1)
        if w >= n:
            lo[where], hi[where] = block[:, 0], block[:, -1]
            continue
        start = np.argmin(block[:, w:] - block[:, :n - w], axis=1)
        rows = np.arange(block.shape[0])
        lo[where], hi[where] = block[rows, start], block[rows, start + w]
    return lo, hi


def _column_medians(values):
    """np.median(values, axis=0), a few columns at a time (the copies stay small)."""
    return np.concatenate([np.median(values[:, where], axis=0) for where in _blocks(values.shape[1], len(values))]
                          or [np.empty(0)])


def _check_prob(prob):
    if isinstance(prob, bool) or not isinstance(prob, (int, float, np.floating)) or not 0 < prob <= 1:
        raise ValueError(f"prob must be a probability in (0, 1], not {prob!r}")
    return float(prob)


def _centred(scores, centres, part):
    """Scores (samples × some players) less their samples' centres (samples × parts) by each
    player's part."""
    return scores - (centres if centres.shape[1] == 1 else centres[:, part])


class Result:
    """A fitted ranked block model, by name.

    Made by :func:`pykelvarn.fit` and :func:`pykelvarn.load`; not meant to be built by hand.

    Attributes
    ----------
    fit_result : kelvarn.FitResult
        The samples as the extension's result (every summary of the extension applies to it, by
        player index); built from the arrays on first use and kept (a second copy of the samples).
    names : list of str
        The players, in index order.
    games : pandas.Series
        The weighted number of games each player took part in, by name.
    settings : dict
        How the fit was run: engine, chains, samples asked for, sweeps, seed, time limit, elapsed
        seconds and every other engine argument; when the games fall apart into parts whose players
        never meet, also ``components``, the part of every player (0 the largest); and whether it had a
        home advantage.
    home_advantage : numpy.ndarray or None
        The home advantage of every sample (a log-strength added to the home side's score), or None
        when the fit had none.
    """

    def __init__(self, samples, names, games, settings, home_advantage=None):
        if isinstance(samples, kelvarn.FitResult):
            samples = _samples.from_fit_result(samples)
        self._samples = samples
        self._fit_result = None
        # Summaries that several answers share (the diagnostics table, the groups of a point
        # partition, the ratings table), computed on first use; the samples never change.
        self._cache = {}
        self.names = list(names)
        self.games = pd.Series(games, index=self.names, name="games", dtype=float)
        self.settings = dict(settings)
        self.home_advantage = None if home_advantage is None else np.asarray(home_advantage, dtype=float)
        if self.home_advantage is not None and self.home_advantage.shape != (_samples.num_samples(samples),):
            raise ValueError(f"home_advantage holds {self.home_advantage.size} values for "
                             f"{_samples.num_samples(samples)} samples")
        self._index = {name: i for i, name in enumerate(self.names)}
        if _samples.num_nodes(samples) != len(self.names):
            raise ValueError(f"the samples cover {_samples.num_nodes(samples)} players but {len(self.names)} "
                             "names are given")
        self._set_parts()

    def _set_parts(self):
        parts = self.settings.get("components")
        self._parts = np.zeros(len(self.names), dtype=np.int64) if parts is None else np.asarray(parts, np.int64)
        if self._parts.shape != (len(self.names),) or (len(self._parts) and self._parts.min() < 0):
            raise ValueError("settings['components'] must give a part number (0 or more) for every player")
        self._members = [np.flatnonzero(self._parts == k) for k in np.unique(self._parts)]

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_fit_result"] = None   # rebuilt from the arrays when needed
        state["_cache"] = {}
        return state

    def __setstate__(self, state):
        state = dict(state)
        if "fit_result" in state:   # pickled by a version that kept the FitResult instead of arrays
            state["_samples"] = _samples.from_fit_result(state.pop("fit_result"))
            state.pop("_arrays", None)
        state.setdefault("_fit_result", None)
        state["_cache"] = {}
        state.setdefault("home_advantage", None)
        self.__dict__.update(state)
        if "_parts" not in state:
            self._set_parts()

    def components(self):
        """The part of the games every player belongs to: pandas Series by name, 0 the largest part.

        Players of different parts never meet, directly or through others, so the data say nothing
        about how they compare: scores are centred and ranked within parts, and :meth:`matrix` and
        :meth:`predict` give NaN between parts. With one part (the usual case) every entry is 0.
        """
        return pd.Series(self._parts, index=pd.Index(self.names, name="name"), name="component")

    def _apart(self, i, j):
        return self._parts[i] != self._parts[j]

    # ----- samples --------------------------------------------------------------------------------

    @property
    def fit_result(self):
        """The samples as a ``kelvarn.FitResult`` (built on first use, then kept)."""
        if self._fit_result is None:
            self._fit_result = _samples.to_fit_result(self._samples)
        return self._fit_result

    def _summaries(self):
        """A FitResult for one summary: the kept one if built, else a new one dropped after use."""
        return self._fit_result if self._fit_result is not None else _samples.to_fit_result(self._samples)

    @property
    def num_samples(self):
        """The number of samples kept, over all chains."""
        return _samples.num_samples(self._samples)

    @property
    def num_chains(self):
        """The number of chains that returned samples."""
        return len(np.unique(self._samples["chain_id"]))

    def arrays(self):
        """The samples as numpy arrays (the result's own; do not change them): ``partition`` and
        ``scores`` (samples × players) and one array per scalar field of a sample (``chain_id``,
        ``num_groups``, the hyper-parameters, the description-length terms, the flags, and
        ``home_advantage`` when the fit had one)."""
        if self.home_advantage is None:
            return self._samples
        return {**self._samples, "home_advantage": self.home_advantage}

    def centred_scores(self):
        """Scores measured from each sample's mean over all players (over the players of their part
        when the games fall apart, see :meth:`components`): an array samples × players."""
        centres, part = self._score_centres()
        return _centred(self.arrays()["scores"], centres, part)

    def _score_centres(self):
        """Every sample's mean score over the players of each part (samples × parts), and the part
        (a column of the first) of every player."""
        scores = self.arrays()["scores"]
        if len(self._members) <= 1:
            return scores.mean(axis=1, keepdims=True), np.zeros(len(self.names), dtype=np.intp)
        part = np.empty(len(self.names), dtype=np.intp)
        for k, members in enumerate(self._members):
            part[members] = k
        return np.stack([scores[:, members].mean(axis=1) for members in self._members], axis=1), part

    def description_length(self):
        """The description length of every sample in nats (as the extension defines it)."""
        a = self.arrays()
        return a["H_Adir_G_A_s_nu"] + a["H_A_b"] + a["H_s_G_b_depths"]

    def samples(self, centred=False):
        """The samples as a pandas DataFrame with named columns.

        Parameters
        ----------
        centred : bool
            True measures every score from its sample's mean over all players.

        Returns
        -------
        pandas.DataFrame
            One row per sample (chain after chain): ``<name>_group`` and ``<name>_score`` for every
            player, then ``num_groups``, the hyper-parameters, the description-length terms, the
            flags, ``chain_id``, ``beta``, ``description_length`` and ``home_advantage`` (when the fit
            had one). Groups are numbered in each sample as in :meth:`ratings`: 1 is the group with
            the highest mean centred score. Centred scores are measured within each part of the games
            (see :meth:`components`).
        """
        a = self._samples
        scores = self.centred_scores() if centred else a["scores"]
        parts = [pd.DataFrame(self._strength_labels(), columns=[f"{name}_group" for name in self.names]),
                 pd.DataFrame(scores, columns=[f"{name}_score" for name in self.names])]
        rest = {key: a[key] for key in ("num_groups", *PARAMETER_FIELDS, *TERM_FIELDS, "two_layer_mode",
                                        "weighted_SBM", "H_W", "chain_id", "beta")}
        rest["description_length"] = self.description_length()
        if self.home_advantage is not None:
            rest["home_advantage"] = self.home_advantage
        parts.append(pd.DataFrame(rest))
        return pd.concat(parts, axis=1)

    def _need_samples(self):
        if self.num_samples == 0:
            raise ValueError("the result holds no samples (the fit stopped before its first sample)")

    # ----- answers by name ------------------------------------------------------------------------

    def _cached(self, key, compute):
        """The summary ``key`` of the samples, computed by ``compute()`` on first use."""
        if key not in self._cache:
            self._cache[key] = compute()
        return self._cache[key]

    def _group_labels(self, mode):
        """Groups of the chosen point-estimate partition, numbered from 1 (strongest) down, and the
        mode used (a consensus partition costs a pass over every sample's pairs of group members, so
        it is computed once)."""
        return self._cached(("groups", mode), lambda: self._point_groups(mode))

    def _point_groups(self, mode):
        nodes = self._summaries().node_properties(mode)
        raw = np.asarray(nodes["group"])
        means = self.centred_scores().mean(axis=0)
        labels = np.unique(raw)
        strength = {label: means[raw == label].mean() for label in labels}
        order = sorted(labels, key=lambda label: -strength[label])
        number = {label: k + 1 for k, label in enumerate(order)}
        return np.array([number[label] for label in raw]), nodes["mode_used"]

    def _strength_labels(self):
        """Every sample's partition with its groups numbered 1 (highest mean centred score) up."""
        partition = self._samples["partition"]
        centred = self.centred_scores()
        out = np.empty(partition.shape, dtype=np.int32)
        for row, (labels, scores) in enumerate(zip(partition, centred)):
            sums = np.bincount(labels, weights=scores)
            counts = np.bincount(labels)
            used = np.flatnonzero(counts)
            order = used[np.argsort(-(sums[used] / counts[used]), kind="stable")]
            number = np.zeros(len(counts), dtype=np.int32)
            number[order] = np.arange(1, len(order) + 1)
            out[row] = number[labels]
        return out

    def _p_top_group(self):
        return (self._strength_labels() == 1).mean(axis=0)

    def _ranks(self, centred):
        """Rank of every score in every sample, 1 the best, within each part of the games."""
        ranks = np.empty(centred.shape, dtype=np.int32)
        for members in self._members:
            places = np.arange(1, len(members) + 1, dtype=np.int32)
            for where in _blocks(len(centred), centred.shape[1]):   # samples at a time
                block = -centred[where, members]
                order = block.argsort(axis=1)
                # Equal scores (rare) are ranked in player order, as a stable sort ranks them.
                tied = (np.diff(np.take_along_axis(block, order, axis=1), axis=1) == 0).any(axis=1)
                order[tied] = block[tied].argsort(axis=1, kind="stable")
                # The inverse of each row's order: the position of every player in it.
                inverse = np.empty(order.shape, dtype=np.int32)
                np.put_along_axis(inverse, order, np.broadcast_to(places, order.shape), axis=1)
                ranks[where, members] = inverse
        return ranks

    def _tier_labels(self, centred, prob):
        """Tiers of strength from the score samples: players in order of mean score, each part apart;
        a player opens a new tier when the posterior probability that the current tier's first
        (strongest) player scores higher is at least ``prob``, and joins the tier otherwise. Tiers
        are numbered from 1, part after part."""
        means = centred.mean(axis=0)
        tiers = np.zeros(centred.shape[1], dtype=np.int64)
        tier = 0
        for members in self._members:
            order = members[np.argsort(-means[members], kind="stable")]
            leader = None
            for i in order:
                if leader is None or np.mean(centred[:, leader] > centred[:, i]) >= prob:
                    tier += 1
                    leader = i
                tiers[i] = tier
        return tiers

    def ratings(self, prob=0.9, mode="auto"):
        """The ratings table, strongest first.

        Groups are not tiers of strength: the model puts players together who are alike in whom they
        play and how often as well as in strength, so a group can hold strong and weak players. The
        ``tier`` column gives tiers of strength from the scores alone (see :meth:`tiers`).

        On little data the posterior of a score has heavy tails (the prior of the score spread lets
        it reach far), which pull its mean outwards: ``score_median`` and the interval then say more
        than ``score``.

        Parameters
        ----------
        prob : float
            Probability mass of the highest-density intervals, in (0, 1].
        mode : {"auto", "consensus", "mdl"}
            Which partition supplies the groups: the consensus partition, the minimum-description-
            length sample's partition, or "auto" (consensus up to 3000 players, else MDL).

        Returns
        -------
        pandas.DataFrame
            Indexed by name: ``group`` (1 is the strongest group), ``tier`` (tier of strength at
            ``prob``, 1 the strongest; see :meth:`tiers`), ``score`` (posterior mean of the centred
            score), ``score_median`` (its posterior median), ``score_lo``/``score_hi`` (its
            highest-density interval), ``rank`` (posterior mean rank, 1 the best), ``rank_lo``/
            ``rank_hi`` (its interval), ``p_top_group`` (the probability of belonging to the group with
            the highest mean score) and ``games``. When the games fall apart into parts whose
            players never meet, a ``component`` column (0 the largest part) comes first, the table is
            ordered part by part, and scores, ranks and tiers are within each part.
        """
        prob = _check_prob(prob)
        _check_mode(mode)
        self._need_samples()
        return self._cached(("ratings", prob, mode), lambda: self._ratings(prob, mode)).copy()

    def _ratings(self, prob, mode):
        centred = self.centred_scores()
        lo, hi = hdi(centred, prob)
        ranks = self._ranks(centred)
        rank_lo, rank_hi = hdi(ranks, prob)
        groups, _ = self._group_labels(mode)
        table = pd.DataFrame({
            "group": groups,
            "tier": self._tier_labels(centred, prob),
            "score": centred.mean(axis=0),
            "score_median": _column_medians(centred),
            "score_lo": lo,
            "score_hi": hi,
            "rank": ranks.mean(axis=0),
            "rank_lo": rank_lo.astype(int),
            "rank_hi": rank_hi.astype(int),
            "p_top_group": self._p_top_group(),
            "games": _whole_if_possible(self.games.to_numpy()),
        }, index=pd.Index(self.names, name="name"))
        if len(self._members) > 1:
            table.insert(0, "component", self._parts)
            return table.sort_values(["component", "score", "group"], ascending=[True, False, True],
                                     kind="stable")
        return table.sort_values(["score", "group"], ascending=[False, True], kind="stable")

    def tiers(self, prob=0.9):
        """Tiers of strength from the score samples alone, strongest first.

        Players are taken in order of mean score; the strongest opens tier 1, and each next player
        opens a new tier when the posterior probability that the current tier's first player scores
        higher than them is at least ``prob``, and joins that tier otherwise. So every member of a
        tier is one that the samples cannot tell, at ``prob``, from the tier's strongest player.
        Unlike the groups, tiers do not depend on whom the players played. When the games fall apart
        into parts that never meet, each part has its own tiers, numbered part after part.

        Parameters
        ----------
        prob : float
            How sure the samples must be that a player is weaker than a tier's first player to open a
            new tier, in (0, 1].

        Returns
        -------
        pandas.DataFrame
            Indexed by tier (1 the strongest): ``size``, ``strongest`` and ``weakest`` (names),
            ``strongest_score`` and ``weakest_score`` (posterior median scores of those two) and, when
            the games fall apart, ``component``.
        """
        prob = _check_prob(prob)
        self._need_samples()
        centred = self.centred_scores()
        tiers = self._tier_labels(centred, prob)
        medians = _column_medians(centred)
        means = centred.mean(axis=0)
        rows = []
        for t in range(1, tiers.max() + 1):
            members = np.flatnonzero(tiers == t)
            members = members[np.argsort(-means[members], kind="stable")]
            row = {"tier": t, "size": len(members), "strongest": self.names[members[0]],
                   "weakest": self.names[members[-1]], "strongest_score": medians[members[0]],
                   "weakest_score": medians[members[-1]]}
            if len(self._members) > 1:
                row["component"] = int(self._parts[members[0]])
            rows.append(row)
        return pd.DataFrame(rows).set_index("tier")

    def groups(self, mode="auto"):
        """The groups of the chosen partition, strongest first.

        Groups follow who played whom as well as strength (see :meth:`ratings`); :meth:`tiers` gives
        tiers of strength alone.

        Parameters
        ----------
        mode : {"auto", "consensus", "mdl"}
            As in :meth:`ratings`.

        Returns
        -------
        pandas.DataFrame
            Indexed by group number (1 is the strongest): ``size``, ``score`` (mean centred score of the
            members) and ``members`` (the list of their names, strongest first; ``explode("members")``
            gives one row per member).
        """
        _check_mode(mode)
        self._need_samples()
        groups, _ = self._group_labels(mode)
        means = self.centred_scores().mean(axis=0)
        rows = []
        for g in range(1, groups.max() + 1):
            members = np.flatnonzero(groups == g)
            members = members[np.argsort(-means[members], kind="stable")]
            rows.append({"group": g, "size": len(members), "score": means[members].mean(),
                         "members": [self.names[i] for i in members]})
        return pd.DataFrame(rows).set_index("group")

    def _node(self, name, argument):
        try:
            return self._index[name]
        except (KeyError, TypeError):
            raise ValueError(f"{argument}: {shown(name)} is not a player of this result") from None

    def head_to_head(self, a, b):
        """Outcome probabilities of a game between two players at a neutral venue, averaged over the
        posterior (:meth:`predict` takes the home advantage into account).

        Parameters
        ----------
        a, b : str
            The two players' names.

        Returns
        -------
        pandas.Series
            ``win`` (a beats b), ``draw`` and ``loss`` (b beats a), named "a v b".

        Raises
        ------
        ValueError
            When a and b are in parts of the games that never meet (see :meth:`components`): the data
            say nothing about how they compare.
        """
        i, j = self._node(a, "a"), self._node(b, "b")
        if i == j:
            raise ValueError(f"a and b must be two different players, not {a!r} twice")
        if self._apart(i, j):
            raise ValueError(f"{a!r} and {b!r} never meet, directly or through others (they are in different "
                             "parts of the games): the data do not compare them")
        self._need_samples()
        p = self._summaries().direction_probabilities(i, j)
        return pd.Series(p, index=["win", "draw", "loss"], name=f"{a} v {b}")

    def matrix(self, names=None, outcome="win"):
        """Probabilities of one outcome for every ordered pair of the chosen players (at a neutral venue).

        Parameters
        ----------
        names : list of str or None
            The players, in the order wanted; None takes all, strongest first.
        outcome : {"win", "draw", "loss"}
            Entry (row, column) is the probability that the row player beats ("win"), draws with
            ("draw") or loses to ("loss") the column player.

        Returns
        -------
        pandas.DataFrame
            Square, indexed and labelled by name; the diagonal is NaN, and so is every entry between
            players of parts of the games that never meet (see :meth:`components`).
        """
        if outcome not in ("win", "draw", "loss"):
            raise ValueError(f'outcome must be "win", "draw" or "loss", not {outcome!r}')
        self._need_samples()
        if names is None:
            names = list(self.ratings().index)
        names = list(names)
        nodes = [self._node(name, "names") for name in names]
        if len(set(nodes)) != len(nodes):
            raise ValueError("names lists a player twice")
        column = ("win", "draw", "loss").index(outcome)
        out = np.full((len(nodes), len(nodes)), np.nan)
        fit_result = self._summaries()
        for r, i in enumerate(nodes):
            for c, j in enumerate(nodes):
                if i != j and not self._apart(i, j):
                    out[r, c] = fit_result.direction_probabilities(i, j)[column]
        return pd.DataFrame(out, index=pd.Index(names, name="name"), columns=pd.Index(names, name="opponent"))

    def predict(self, matches, home="home", away="away", neutral="neutral", csv_options=None):
        """Outcome probabilities for a table of future games.

        Read as leniently as :func:`~pykelvarn.read_comparisons` reads results: column names are
        found ignoring case and surrounding blanks, names are read as text, and a CSV file may use
        another separator through ``csv_options``. With a home advantage in the fit, the side in the
        ``home`` column plays at home (its score raised by the home advantage of each sample) unless
        the row is flagged neutral.

        Parameters
        ----------
        matches : pandas.DataFrame, str/path of a CSV file, or sequence of (home, away) pairs
            The games to predict, one per row.
        home, away : str
            The columns naming the two sides (for a sequence of pairs, the names of the output columns).
        neutral : str
            Column flagging games at a neutral venue (true/false, 1/0, yes/no). The default "neutral"
            is optional (used when present; otherwise every game has a home side); another name must
            exist.
        csv_options : dict or None
            Extra keyword arguments for :func:`pandas.read_csv` when ``matches`` is a file (for
            example ``{"sep": ";"}``).

        Returns
        -------
        pandas.DataFrame
            The input rows with ``p_win`` (the home side wins), ``p_draw`` and ``p_loss`` (the away
            side wins) added; NaN for a game between players of parts of the games that never met
            (see :meth:`components`).
        """
        if not isinstance(matches, (pd.DataFrame, str, os.PathLike)):
            if isinstance(matches, bytes) or not hasattr(matches, "__iter__"):
                raise TypeError(f"matches must be a DataFrame, a path to a CSV file or a sequence of (home, away) "
                                f"pairs, not {type(matches).__name__}")
            pairs = list(matches)
            if any(isinstance(p, (str, bytes)) or not hasattr(p, "__len__") or len(p) != 2 for p in pairs):
                raise ValueError("matches must hold (home, away) pairs")
            matches = pd.DataFrame(pairs, columns=[home, away])
        table = Table(matches, "matches", csv_options)
        frame = table.frame.copy()
        home_column, away_column = table.column(home, "home"), table.column(away, "away")
        a_names, b_names = table.names(home_column), table.names(away_column)
        neutral_column = table.column(neutral, "neutral", required=neutral != "neutral")
        at_home = (~_flags(table, neutral_column, "neutral flag") if neutral_column is not None
                   else np.ones(len(frame), bool))
        self._need_samples()
        fit_result = self._summaries()
        cache = {}
        out = np.empty((len(frame), 3))
        for row, (a, b) in enumerate(zip(a_names, b_names)):
            for name, column in ((a, home_column), (b, away_column)):
                if name not in self._index:
                    raise ValueError(f"{table.where(row)}: column {str(column)!r} names {name!r}, who is not a "
                                     "player of this result")
            if a == b:
                raise ValueError(f"{table.where(row)}: {a!r} plays against itself")
            key = (self._index[a], self._index[b], bool(at_home[row]))
            if key not in cache:
                cache[key] = (np.full(3, np.nan) if self._apart(*key[:2])
                              else self._outcome_probabilities(*key, fit_result=fit_result))
            out[row] = cache[key]
        frame["p_win"], frame["p_draw"], frame["p_loss"] = out[:, 0], out[:, 1], out[:, 2]
        return frame

    def _outcome_probabilities(self, i, j, at_home, fit_result=None):
        """Posterior mean of P(i wins), P(draw), P(j wins) with i at home (when ``at_home`` and the fit
        has a home advantage) or at a neutral venue; ``fit_result`` the FitResult to ask (default
        :meth:`_summaries`)."""
        if self.home_advantage is None or not at_home:
            return (fit_result if fit_result is not None else self._summaries()).direction_probabilities(i, j)
        a = self.arrays()
        return davidson_probabilities(a["scores"][:, i] + self.home_advantage, a["scores"][:, j],
                                      a["ties_parameter"]).mean(axis=1)

    def home_advantage_summary(self, prob=0.9):
        """The home advantage in numbers, or None when the fit had none.

        Parameters
        ----------
        prob : float
            Probability mass of the highest-density interval.

        Returns
        -------
        pandas.Series or None
            ``mean``, ``std``, ``hdi_lo``, ``hdi_hi`` of the home advantage (a log-strength added to the
            home side's score), and between two sides of equal score ``p_home_win`` (the posterior
            mean probability that the home side wins), ``p_neutral_win`` (that the first side wins at
            a neutral venue) and ``home_win_gain`` (their difference).
        """
        prob = _check_prob(prob)
        if self.home_advantage is None:
            return None
        self._need_samples()
        eta = self.home_advantage
        nu = self.arrays()["ties_parameter"]
        zero = np.zeros_like(eta)
        home = davidson_probabilities(eta, zero, nu)[0].mean()
        neutral = davidson_probabilities(zero, zero, nu)[0].mean()
        lo, hi = hdi(eta[:, None], prob)
        return pd.Series({"mean": eta.mean(), "std": eta.std(ddof=1) if len(eta) > 1 else np.nan,
                          "hdi_lo": lo[0], "hdi_hi": hi[0], "p_home_win": home, "p_neutral_win": neutral,
                          "home_win_gain": home - neutral}, name="home_advantage")

    def describe_home_advantage(self, prob=0.9):
        """The home advantage in one line of plain words (None when the fit had none), e.g.
        "home advantage: +0.31 (0.22 to 0.40), a home win 8 points more likely between equal sides"."""
        summary = self.home_advantage_summary(prob)
        if summary is None:
            return None
        gain = 100 * summary["home_win_gain"]
        more = "more" if gain >= 0 else "less"
        return (f"home advantage: {summary['mean']:+.2f} ({summary['hdi_lo']:.2f} to {summary['hdi_hi']:.2f}, "
                f"{prob:.0%} interval), a home win {abs(gain):.0f} points {more} likely between equal sides "
                f"({summary['p_home_win']:.0%} against {summary['p_neutral_win']:.0%} at a neutral venue)")

    def parameters(self, prob=0.9):
        """The hyper-parameters and the number of groups: mean, standard deviation and interval.

        Parameters
        ----------
        prob : float
            Probability mass of the highest-density intervals.

        Returns
        -------
        pandas.DataFrame
            Indexed by parameter: ``mean``, ``std``, ``hdi_lo``, ``hdi_hi``; with a home advantage in
            the fit, its row ``home_advantage`` last.
        """
        prob = _check_prob(prob)
        table = pd.DataFrame(self._summaries().network_properties(prob)).set_index("parameter")
        summary = self.home_advantage_summary(prob) if self.num_samples else None
        if summary is not None:
            table.loc["home_advantage"] = summary[["mean", "std", "hdi_lo", "hdi_hi"]].to_numpy(float)
        return table

    # ----- diagnostics ----------------------------------------------------------------------------

    def diagnostics(self, warn=True):
        """Whether the chains agree: split R-hat and effective sample size across chains.

        Computed for every player's centred score, the number of groups and the description length;
        :meth:`verdict` judges the three parts (scores, groups, description length) apart.

        Parameters
        ----------
        warn : bool
            Issue a :class:`FitWarning` when the chains disagree or hold too few independent draws.

        Returns
        -------
        pandas.DataFrame
            Indexed by quantity (``score[<name>]``, ``num_groups``, ``description_length`` and
            ``home_advantage`` when the fit had one): ``mean``,
            ``sd``, ``r_hat`` (near 1 when the chains agree; above 1.05 they do not) and ``ess`` (how
            many independent draws the samples are worth).
        """
        table = self._cached("diagnostics", self._diagnostics_table).copy()
        if warn:
            text, ok = _diag.verdict(table)
            if not ok:
                warnings.warn(text, FitWarning, stacklevel=2)
        return table

    def _diagnostics_table(self, rows=None, give_up=None, quantities=None):
        """The table of :meth:`diagnostics` over the samples ``rows`` (indices; None: all), judged a
        block of players at a time (never a second array of every score); None as soon as
        ``give_up`` says so (see :func:`pykelvarn.diagnostics.table`). ``quantities``: positions of
        the table's rows to judge, in increasing order (None: all)."""
        a = self.arrays()
        rows = np.arange(self.num_samples) if rows is None else np.asarray(rows)
        labels = [f"score[{name}]" for name in self.names] + ["num_groups", "description_length"]
        others = [a["num_groups"].astype(float), self.description_length()]
        if self.home_advantage is not None:
            labels.append("home_advantage")
            others.append(self.home_advantage)
        others = np.column_stack(others)[rows]
        centres, part = self._score_centres()
        centres = centres[rows]
        scores, n = a["scores"], len(self.names)
        which = np.arange(len(labels)) if quantities is None else np.asarray(quantities, dtype=np.intp)

        def columns(begin, end):
            picked = which[begin:end]
            players = picked[picked < n]
            block = _centred(scores[np.ix_(rows, players)], centres, part[players])
            if len(players) < len(picked):
                block = np.column_stack([block, others[:, picked[picked >= n] - n]])
            return block

        return _diag.table(columns, [labels[k] for k in which], a["chain_id"][rows], give_up)

    def _know_diagnostics(self, table):
        """Keeps ``table`` as :meth:`diagnostics` of these samples (a table judged from them)."""
        self._cache["diagnostics"] = table

    def verdict(self):
        """One plain sentence on whether to trust the run (from :meth:`diagnostics`), saying for the
        scores, the groups (their number) and the description length whether the chains agree; for a
        fit that ran until convergence and stopped short of it, also what it did not reach."""
        text = _diag.verdict(self.diagnostics(warn=False))[0]
        s = self.settings
        if s.get("until") == "converged" and not s.get("converged", True):
            why = "the time limit" if s.get("stopped_by") == "time" else "the budget"
            text += f"; {why} ended the run before convergence ({'; '.join(s.get('shortfalls') or ['not judged'])})"
        return text

    # ----- files ----------------------------------------------------------------------------------

    def save(self, path):
        """Saves the result with its names and settings in one file (numpy ``.npz``; no pickle).

        Parameters
        ----------
        path : str or path
            The file to write; load it again with :func:`pykelvarn.load`.
        """
        a = self.arrays()
        meta = {"format": FORMAT, "version": FORMAT_VERSION, "num_nodes": len(self.names),
                "settings": self.settings}
        arrays = {"names": np.array(self.names, dtype=str), "games": self.games.to_numpy(float),
                  "meta": np.array(json.dumps(meta)), **a}
        with open(path, "wb") as f, zipfile.ZipFile(f, "w", allowZip64=True) as archive:
            for key, value in arrays.items():
                value = np.asanyarray(value)
                # Deflated (fast level) except the per-player scores: sampled reals hardly compress
                # (4 % on a league of 1 000 players) and took most of the time of saving (7 s of
                # 7.3 s for 21 500 samples), where the partition shrank five-fold.
                stored = key in _samples.PER_PLAYER and value.dtype.kind == "f"
                info = zipfile.ZipInfo(f"{key}.npy", date_time=(1980, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
                info.compress_level = None if stored else 1
                with archive.open(info, "w", force_zip64=True) as member:
                    npy.write_array(member, value, allow_pickle=False)

    # ----- display --------------------------------------------------------------------------------

    def _headline(self):
        s = self.settings
        asked = s.get("num_chains", 0) * s.get("samples_per_chain", 0)
        return (f"{len(self.names)} players, {self.num_samples} samples "
                f"({s.get('num_chains', '?')} chains, {asked} asked), engine {s.get('engine', '?')!r}, "
                f"seed {s.get('seed', '?')}")

    def __repr__(self):
        text = f"<pykelvarn.Result: {self._headline()}"
        if self.num_samples:
            summary = self._summaries().summary()
            text += (f"; {summary['mean_num_groups']:.1f} groups on average, mean description length "
                     f"{summary['mean_description_length']:.1f} nats")
        return text + ">"

    def _repr_html_(self):
        head = f"<p><b>pykelvarn.Result</b>: {self._headline()}</p>"
        if not self.num_samples:
            return head
        note = f"<p><i>{GROUPS_NOTE}.</i></p>"
        return head + self.ratings().to_html(float_format=lambda x: f"{x:.3f}", max_rows=60) + note

    # ----- plots ----------------------------------------------------------------------------------

    def plot_ratings(self, ax=None, prob=0.9, mode="auto"):
        """Ratings with intervals coloured by group; see :func:`pykelvarn.plots.plot_ratings`."""
        from .plots import plot_ratings
        return plot_ratings(self, ax=ax, prob=prob, mode=mode)

    def plot_coincidence(self, ax=None, mode="auto"):
        """The coincidence matrix ordered by group; see :func:`pykelvarn.plots.plot_coincidence`."""
        from .plots import plot_coincidence
        return plot_coincidence(self, ax=ax, mode=mode)

    def plot_trace(self, axes=None):
        """Description length and number of groups per chain; see :func:`pykelvarn.plots.plot_trace`."""
        from .plots import plot_trace
        return plot_trace(self, axes=axes)


def davidson_probabilities(a, b, nu):
    """Probabilities of a win of the side with score ``a``, a draw, and a win of the side with score
    ``b`` under Davidson's rule with ties parameter ``nu`` (arrays broadcast together): an array of
    shape (3, ...)."""
    a, b, nu = np.broadcast_arrays(np.asarray(a, float), np.asarray(b, float), np.asarray(nu, float))
    mixed = np.log(nu) + (a + b) / 2
    norm = np.logaddexp(np.logaddexp(a, b), mixed)
    return np.exp(np.stack([a - norm, mixed - norm, b - norm]))


def _whole_if_possible(values):
    return values.astype(np.int64) if np.all(values == np.round(values)) else values


def _check_mode(mode):
    if mode not in ("auto", "consensus", "mdl"):
        raise ValueError(f'mode must be "auto", "consensus" or "mdl", not {mode!r}')


def load(path):
    """Loads a result saved with :meth:`Result.save`.

    Parameters
    ----------
    path : str or path

    Returns
    -------
    Result

    Raises
    ------
    ValueError
        When the file is not a saved result, is damaged or is inconsistent (the message names the
        file and what is wrong). Loading never unpickles anything, and every array's size is checked
        against the file before it is read.
    FileNotFoundError
        When there is no such file.
    """
    from .saved_file import SavedArrays, check_kind, finite, whole_in

    with SavedArrays(path) as saved:
        saved.require(["meta", "names", "games", *_samples.COLUMNS])
        # Shapes and types first, from the headers alone.
        if saved.shape("meta") != () or saved.dtype("meta").kind != "U":
            saved.fail("'meta' is not one text")
        if len(saved.shape("names")) != 1:
            saved.fail("'names' is not a list")
        check_kind(saved, "names", "U", "names")
        n = saved.shape("names")[0]
        if len(saved.shape("partition")) != 2:
            saved.fail("'partition' is not a table of samples × players")
        s = saved.shape("partition")[0]
        for key in _samples.COLUMNS:
            want = (s, n) if key in _samples.PER_PLAYER else (s,)
            if saved.shape(key) != want:
                saved.fail(f"{key!r} has shape {saved.shape(key)} where {s} samples of {n} players need {want}")
        if saved.shape("games") != (n,):
            saved.fail(f"'games' has shape {saved.shape('games')}, not one value per player ({n})")
        for key, dtype in _samples.COLUMNS.items():
            if dtype.kind == "i":
                check_kind(saved, key, "iu", "whole numbers")
            elif dtype.kind == "b":
                check_kind(saved, key, "b", "true/false flags")
            else:
                check_kind(saved, key, "fiu", "numbers")
        check_kind(saved, "games", "fiu", "numbers")

        text = saved.read("meta")
        try:
            meta = json.loads(str(text))
        except ValueError as error:
            saved.fail(f"'meta' is not JSON ({error})")
        if not isinstance(meta, dict) or meta.get("format") != FORMAT:
            saved.fail("it has no pykelvarn format tag")
        if meta.get("version") != FORMAT_VERSION:
            saved.fail(f"format version {meta.get('version')!r} is not readable by this version")
        if meta.get("num_nodes") != n:
            saved.fail(f"the header counts {meta.get('num_nodes')!r} players but {n} names are stored")
        if not isinstance(meta.get("settings"), dict):
            saved.fail("'meta' holds no settings")

        names = saved.read("names").tolist()
        if len(set(names)) != len(names):
            seen = set()
            twice = next(name for name in names if name in seen or seen.add(name))
            saved.fail(f"the name {twice!r} appears twice")
        if any(not name.strip() for name in names):
            saved.fail("a name is empty")
        games = finite(saved, "games", saved.read("games").astype(float))
        whole_in(saved, "games", games, 0, np.inf)

        columns = {}
        for key, dtype in _samples.COLUMNS.items():
            values = saved.read(key)
            if dtype.kind == "i":
                high = n - 1 if key == "partition" else np.iinfo(np.int32).max
                whole_in(saved, key, values, 0 if key != "num_groups" else 1, high)
            elif dtype.kind == "f":
                finite(saved, key, values)
            columns[key] = values.astype(dtype, copy=False)
        if s and n:
            ordered = np.sort(columns["partition"], axis=1)
            distinct = 1 + np.count_nonzero(ordered[:, 1:] != ordered[:, :-1], axis=1)
            del ordered
            wrong = np.flatnonzero(distinct != columns["num_groups"])
            if wrong.size:
                k = wrong[0]
                saved.fail(f"sample {k} counts {columns['num_groups'][k]} groups but its partition has "
                           f"{distinct[k]}")
        if s and (columns["beta"] <= 0).any():
            saved.fail("'beta' holds a value that is not positive")
        # Files written before the home advantage existed have no such member.
        home = None
        if "home_advantage" in saved.headers:
            home = finite(saved, "home_advantage", saved.read("home_advantage").astype(float))
            if home.shape != (s,):
                saved.fail("'home_advantage' does not hold one value per sample")
    return Result(columns, names, games, meta["settings"], home_advantage=home)
