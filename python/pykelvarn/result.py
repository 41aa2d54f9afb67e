"""The outcome of a fit as named pandas tables: ratings, groups, predictions, diagnostics, samples.

A :class:`Result` holds a fit's samples as numpy arrays (see :mod:`pykelvarn.samples`) with the
players' names and the fit's settings. Summaries that ``kelvarn.FitResult`` computes (groups,
outcome probabilities, hyper-parameter tables) come from a FitResult built from the arrays when
one is needed; statistics of centred scores and ranks are computed from the arrays.

Scores are reported centred: in every sample each score is measured from that sample's mean over
all players. Only differences between scores are determined by the data; the shift that all scores
share in a sample carries no information and would otherwise dominate every spread.
"""
from __future__ import annotations

import json
import warnings

import numpy as np
import pandas as pd

import kelvarn

from . import diagnostics as _diag
from . import samples as _samples
from .samples import PARAMETER_FIELDS, TERM_FIELDS  # noqa: F401  (kept importable from here)

FORMAT = "pykelvarn-result"
FORMAT_VERSION = 1


class FitWarning(UserWarning):
    """A fit came back with fewer samples than asked, or its chains disagree."""


def hdi(values, prob):
    """Highest-density intervals of each column of ``values`` (samples along axis 0).

    The narrowest window holding floor(n·prob) + 1 sorted values; among equal widths the first. This
    is the same rule as ``kelvarn.FitResult.network_properties``. Returns (lo, hi) arrays.
    """
    values = np.sort(np.asarray(values, dtype=float), axis=0)
    n = values.shape[0]
    w = int(np.floor(n * prob))
    if w >= n:
        return values[0], values[-1]
    widths = values[w:] - values[:n - w]
    start = np.argmin(widths, axis=0)
    columns = np.arange(values.shape[1])
    return values[start, columns], values[start + w, columns]


def _check_prob(prob):
    if isinstance(prob, bool) or not isinstance(prob, (int, float, np.floating)) or not 0 < prob <= 1:
        raise ValueError(f"prob must be a probability in (0, 1], not {prob!r}")
    return float(prob)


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
        seconds and every other engine argument.
    """

    def __init__(self, samples, names, games, settings):
        if isinstance(samples, kelvarn.FitResult):
            samples = _samples.from_fit_result(samples)
        self._samples = samples
        self._fit_result = None
        self.names = list(names)
        self.games = pd.Series(games, index=self.names, name="games", dtype=float)
        self.settings = dict(settings)
        self._index = {name: i for i, name in enumerate(self.names)}
        if _samples.num_nodes(samples) != len(self.names):
            raise ValueError(f"the samples cover {_samples.num_nodes(samples)} players but {len(self.names)} "
                             "names are given")

    def __getstate__(self):
        state = dict(self.__dict__)
        state["_fit_result"] = None   # rebuilt from the arrays when needed
        return state

    def __setstate__(self, state):
        state = dict(state)
        if "fit_result" in state:   # pickled by a version that kept the FitResult instead of arrays
            state["_samples"] = _samples.from_fit_result(state.pop("fit_result"))
            state.pop("_arrays", None)
        state.setdefault("_fit_result", None)
        self.__dict__.update(state)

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
        ``num_groups``, the hyper-parameters, the description-length terms, the flags)."""
        return self._samples

    def centred_scores(self):
        """Scores measured from each sample's mean over all players: an array samples × players."""
        scores = self.arrays()["scores"]
        return scores - scores.mean(axis=1, keepdims=True)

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
            flags, ``chain_id``, ``beta`` and ``description_length``. Groups are numbered in each
            sample as in :meth:`ratings`: 1 is the group with the highest mean centred score.
        """
        a = self._samples
        scores = self.centred_scores() if centred else a["scores"]
        parts = [pd.DataFrame(self._strength_labels(), columns=[f"{name}_group" for name in self.names]),
                 pd.DataFrame(scores, columns=[f"{name}_score" for name in self.names])]
        rest = {key: a[key] for key in ("num_groups", *PARAMETER_FIELDS, *TERM_FIELDS, "two_layer_mode",
                                        "weighted_SBM", "H_W", "chain_id", "beta")}
        rest["description_length"] = self.description_length()
        parts.append(pd.DataFrame(rest))
        return pd.concat(parts, axis=1)

    def _need_samples(self):
        if self.num_samples == 0:
            raise ValueError("the result holds no samples (the fit stopped before its first sample)")

    # ----- answers by name ------------------------------------------------------------------------

    def _group_labels(self, mode):
        """Groups of the chosen point-estimate partition, numbered from 1 (strongest) down."""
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

    def ratings(self, prob=0.9, mode="auto"):
        """The ratings table, strongest first.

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
            Indexed by name: ``group`` (1 is the strongest group), ``score`` (posterior mean of the
            centred score), ``score_lo``/``score_hi`` (its highest-density interval), ``rank``
            (posterior mean rank, 1 the best), ``rank_lo``/``rank_hi`` (its interval), ``p_top_group``
            (the probability of belonging to the group with the highest mean score) and ``games``.
        """
        prob = _check_prob(prob)
        _check_mode(mode)
        self._need_samples()
        centred = self.centred_scores()
        lo, hi = hdi(centred, prob)
        ranks = (-centred).argsort(axis=1, kind="stable").argsort(axis=1, kind="stable") + 1
        rank_lo, rank_hi = hdi(ranks, prob)
        groups, _ = self._group_labels(mode)
        table = pd.DataFrame({
            "group": groups,
            "score": centred.mean(axis=0),
            "score_lo": lo,
            "score_hi": hi,
            "rank": ranks.mean(axis=0),
            "rank_lo": rank_lo.astype(int),
            "rank_hi": rank_hi.astype(int),
            "p_top_group": self._p_top_group(),
            "games": _whole_if_possible(self.games.to_numpy()),
        }, index=pd.Index(self.names, name="name"))
        return table.sort_values(["score", "group"], ascending=[False, True], kind="stable")

    def groups(self, mode="auto"):
        """The groups of the chosen partition, strongest first.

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
            raise ValueError(f"{argument}: {name!r} is not a player of this result") from None

    def head_to_head(self, a, b):
        """Outcome probabilities of a game between two players, averaged over the posterior.

        Parameters
        ----------
        a, b : str
            The two players' names.

        Returns
        -------
        pandas.Series
            ``win`` (a beats b), ``draw`` and ``loss`` (b beats a), named "a v b".
        """
        i, j = self._node(a, "a"), self._node(b, "b")
        if i == j:
            raise ValueError(f"a and b must be two different players, not {a!r} twice")
        self._need_samples()
        p = self._summaries().direction_probabilities(i, j)
        return pd.Series(p, index=["win", "draw", "loss"], name=f"{a} v {b}")

    def matrix(self, names=None, outcome="win"):
        """Probabilities of one outcome for every ordered pair of the chosen players.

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
            Square, indexed and labelled by name; the diagonal is NaN.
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
                if i != j:
                    out[r, c] = fit_result.direction_probabilities(i, j)[column]
        return pd.DataFrame(out, index=pd.Index(names, name="name"), columns=pd.Index(names, name="opponent"))

    def predict(self, matches, home="home", away="away"):
        """Outcome probabilities for a table of future games.

        Parameters
        ----------
        matches : pandas.DataFrame, str/path of a CSV file, or sequence of (home, away) pairs
            The games to predict, one per row.
        home, away : str
            The columns naming the two sides (for a sequence of pairs, the names of the output columns).

        Returns
        -------
        pandas.DataFrame
            The input rows with ``p_win`` (the home side wins), ``p_draw`` and ``p_loss`` (the away
            side wins) added.
        """
        if isinstance(matches, pd.DataFrame):
            frame = matches.copy()
        elif isinstance(matches, (str, bytes)) or hasattr(matches, "__fspath__"):
            frame = pd.read_csv(matches)
        else:
            frame = pd.DataFrame(list(matches), columns=[home, away])
        for column, argument in ((home, "home"), (away, "away")):
            if column not in frame.columns:
                raise ValueError(f"matches has no column {column!r} ({argument}); its columns are "
                                 f"{', '.join(map(repr, map(str, frame.columns)))}")
        self._need_samples()
        fit_result = self._summaries()
        cache = {}
        out = np.empty((len(frame), 3))
        for row, (label, a, b) in enumerate(zip(frame.index, frame[home], frame[away])):
            a, b = str(a).strip(), str(b).strip()
            for name, column in ((a, home), (b, away)):
                if name not in self._index:
                    raise ValueError(f"row {label!r}: column {column!r} names {name!r}, who is not a player "
                                     "of this result")
            if a == b:
                raise ValueError(f"row {label!r}: {a!r} plays against itself")
            key = (self._index[a], self._index[b])
            if key not in cache:
                cache[key] = fit_result.direction_probabilities(*key)
            out[row] = cache[key]
        frame["p_win"], frame["p_draw"], frame["p_loss"] = out[:, 0], out[:, 1], out[:, 2]
        return frame

    def parameters(self, prob=0.9):
        """The hyper-parameters and the number of groups: mean, standard deviation and interval.

        Parameters
        ----------
        prob : float
            Probability mass of the highest-density intervals.

        Returns
        -------
        pandas.DataFrame
            Indexed by parameter: ``mean``, ``std``, ``hdi_lo``, ``hdi_hi``.
        """
        prob = _check_prob(prob)
        table = self._summaries().network_properties(prob)
        return pd.DataFrame(table).set_index("parameter")

    # ----- diagnostics ----------------------------------------------------------------------------

    def diagnostics(self, warn=True):
        """Whether the chains agree: split R-hat and effective sample size across chains.

        Computed for every player's centred score, the number of groups and the description length.

        Parameters
        ----------
        warn : bool
            Issue a :class:`FitWarning` when the chains disagree or hold too few independent draws.

        Returns
        -------
        pandas.DataFrame
            Indexed by quantity (``score[<name>]``, ``num_groups``, ``description_length``): ``mean``,
            ``sd``, ``r_hat`` (near 1 when the chains agree; above 1.05 they do not) and ``ess`` (how
            many independent draws the samples are worth).
        """
        a = self.arrays()
        scores = a["scores"]
        sample_means = scores.mean(axis=1) if scores.shape[1] else np.zeros(len(scores))

        def quantities():
            # One centred score column at a time: no second samples × players array.
            for i, name in enumerate(self.names):
                yield f"score[{name}]", scores[:, i] - sample_means
            yield "num_groups", a["num_groups"].astype(float)
            yield "description_length", self.description_length()

        rows = {}
        for label, values in quantities():
            chains = _diag.chains_of(values, a["chain_id"])
            rows[label] = {
                "mean": float(np.mean(values)) if len(values) else np.nan,
                "sd": float(np.std(values, ddof=1)) if len(values) > 1 else np.nan,
                "r_hat": _diag.split_rhat(chains),
                "ess": _diag.ess(chains),
            }
        table = pd.DataFrame.from_dict(rows, orient="index")
        table.index.name = "quantity"
        if warn:
            text, ok = _diag.verdict(table)
            if not ok:
                warnings.warn(text, FitWarning, stacklevel=2)
        return table

    def verdict(self):
        """One plain sentence on whether to trust the run (from :meth:`diagnostics`)."""
        return _diag.verdict(self.diagnostics(warn=False))[0]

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
        with open(path, "wb") as f:
            np.savez_compressed(f, names=np.array(self.names, dtype=str), games=self.games.to_numpy(float),
                                meta=np.array(json.dumps(meta)), **a)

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
        return head + self.ratings().to_html(float_format=lambda x: f"{x:.3f}", max_rows=60)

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
    return Result(columns, names, games, meta["settings"])
