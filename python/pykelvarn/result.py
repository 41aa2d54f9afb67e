"""The outcome of a fit as named pandas tables: ratings, groups, predictions, diagnostics, samples.

A :class:`Result` wraps a ``kelvarn.FitResult`` with the players' names and the fit's settings.
Summaries that the FitResult computes (groups, outcome probabilities, hyper-parameter tables) come
from it; statistics of centred scores and ranks are computed from the samples.

Scores are reported centred: in every sample each score is measured from that sample's mean over
all players. Only differences between scores are determined by the data; the shift that all scores
share in a sample carries no information and would otherwise dominate every spread.
"""
from __future__ import annotations

import json
import warnings

import numpy as np
import pandas as pd

from . import diagnostics as _diag
from .engine import result_from_state

PARAMETER_FIELDS = ("density_in", "density_out", "variation_in", "variation_out", "degree_correction",
                    "individual_depth", "group_depth", "ties_parameter")
TERM_FIELDS = ("H_A_b", "H_b", "H_M", "H_k", "H_A_G_k_M_b", "H_A_G_b", "H_Adir_G_A_s_nu", "H_s_G_b_depths")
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
        The engine's result (every summary of the extension applies to it, by player index).
    names : list of str
        The players, in index order.
    games : pandas.Series
        The weighted number of games each player took part in, by name.
    settings : dict
        How the fit was run: engine, chains, samples asked for, sweeps, seed, time limit, elapsed
        seconds and every other engine argument.
    """

    def __init__(self, fit_result, names, games, settings):
        self.fit_result = fit_result
        self.names = list(names)
        self.games = pd.Series(games, index=self.names, name="games", dtype=float)
        self.settings = dict(settings)
        self._index = {name: i for i, name in enumerate(self.names)}
        self._arrays = None

    # ----- samples --------------------------------------------------------------------------------

    @property
    def num_samples(self):
        """The number of samples kept, over all chains."""
        return self.fit_result.num_samples

    @property
    def num_chains(self):
        """The number of chains that returned samples."""
        return len(np.unique(self.arrays()["chain_id"]))

    def arrays(self):
        """The samples as numpy arrays: ``partition`` and ``scores`` (samples × players) and one array
        per scalar field of a sample (``chain_id``, ``num_groups``, the hyper-parameters, the terms)."""
        if self._arrays is None:
            n, samples = self.fit_result.__getstate__()
            s = len(samples)
            arrays = {
                "partition": np.array([x["partition"] for x in samples], dtype=np.int32).reshape(s, n),
                "scores": np.array([x["scores"] for x in samples], dtype=float).reshape(s, n),
                "chain_id": np.array([x["chain_id"] for x in samples], dtype=np.int32),
                "beta": np.array([x["beta"] for x in samples], dtype=float),
                "num_groups": np.array([x["num_groups"] for x in samples], dtype=np.int32),
                "two_layer_mode": np.array([x.get("two_layer_mode", False) for x in samples], dtype=bool),
                "weighted_SBM": np.array([x.get("weighted_SBM", False) for x in samples], dtype=bool),
                "H_W": np.array([x.get("H_W", 0.0) for x in samples], dtype=float),
            }
            for key in PARAMETER_FIELDS + TERM_FIELDS:
                arrays[key] = np.array([x[key] for x in samples], dtype=float)
            self._arrays = arrays
        return self._arrays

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
            flags, ``chain_id``, ``beta`` and ``description_length``.
        """
        frame = self.fit_result.samples_df()
        rename = {f"{i}_group": f"{name}_group" for i, name in enumerate(self.names)}
        rename.update({f"{i}_score": f"{name}_score" for i, name in enumerate(self.names)})
        frame = frame.rename(columns=rename)
        if centred and len(frame):
            frame[[f"{name}_score" for name in self.names]] = self.centred_scores()
        frame["description_length"] = self.description_length()
        return frame

    def _need_samples(self):
        if self.num_samples == 0:
            raise ValueError("the result holds no samples (the fit stopped before its first sample)")

    # ----- answers by name ------------------------------------------------------------------------

    def _group_labels(self, mode):
        """Groups of the chosen point-estimate partition, numbered from 1 (strongest) down."""
        nodes = self.fit_result.node_properties(mode)
        raw = np.asarray(nodes["group"])
        means = self.centred_scores().mean(axis=0)
        labels = np.unique(raw)
        strength = {label: means[raw == label].mean() for label in labels}
        order = sorted(labels, key=lambda label: -strength[label])
        number = {label: k + 1 for k, label in enumerate(order)}
        return np.array([number[label] for label in raw]), nodes["mode_used"]

    def _p_top_group(self):
        partition = self.arrays()["partition"]
        centred = self.centred_scores()
        top = np.zeros(len(self.names))
        for labels, scores in zip(partition, centred):
            sums = np.bincount(labels, weights=scores)
            counts = np.bincount(labels)
            used = counts > 0
            means = np.full(len(sums), -np.inf)
            means[used] = sums[used] / counts[used]
            top += labels == int(np.argmax(means))
        return top / len(partition)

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
            members) and ``members`` (their names, strongest first, comma-separated).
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
                         "members": ", ".join(self.names[i] for i in members)})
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
        p = self.fit_result.direction_probabilities(i, j)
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
        for r, i in enumerate(nodes):
            for c, j in enumerate(nodes):
                if i != j:
                    out[r, c] = self.fit_result.direction_probabilities(i, j)[column]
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
                cache[key] = self.fit_result.direction_probabilities(*key)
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
        table = self.fit_result.network_properties(prob)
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
        table = self._diagnostics_table()
        if warn:
            text, ok = _diag.verdict(table)
            if not ok:
                warnings.warn(text, FitWarning, stacklevel=2)
        return table

    def _diagnostics_table(self, rows=None):
        """The table of :meth:`diagnostics` over the samples ``rows`` (indices; None: all)."""
        a = self.arrays()
        labels = [f"score[{name}]" for name in self.names] + ["num_groups", "description_length"]
        values = np.column_stack([self.centred_scores(), a["num_groups"].astype(float), self.description_length()])
        chain_id = a["chain_id"]
        if rows is not None:
            values, chain_id = values[rows], chain_id[rows]
        return _diag.table(values, labels, chain_id)

    def verdict(self):
        """One plain sentence on whether to trust the run (from :meth:`diagnostics`); for a fit that
        ran until convergence and stopped short of it, also what it did not reach."""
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
            summary = self.fit_result.summary()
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
        When the file is not a saved result or is inconsistent. Loading never unpickles anything.
    """
    try:
        with np.load(path, allow_pickle=False) as f:
            data = {key: f[key] for key in f.files}
    except (OSError, ValueError, EOFError) as error:
        if isinstance(error, FileNotFoundError):
            raise
        raise ValueError(f"{path!s} is not a saved pykelvarn result ({error})") from None
    try:
        meta = json.loads(str(data["meta"]))
        if meta.get("format") != FORMAT:
            raise ValueError("wrong format tag")
        if meta.get("version") != FORMAT_VERSION:
            raise ValueError(f"format version {meta.get('version')!r} is not readable by this version")
        names = [str(x) for x in data["names"].tolist()]
        n = len(names)
        partition = data["partition"]
        scores = data["scores"]
        s = partition.shape[0]
        if partition.shape != (s, n) or scores.shape != (s, n) or data["games"].shape != (n,):
            raise ValueError("arrays do not match the number of players")
        if s and partition.min() < 0:
            raise ValueError("a group label is negative")
        fields = ["chain_id", "beta", "num_groups", *PARAMETER_FIELDS, *TERM_FIELDS, "two_layer_mode",
                  "weighted_SBM", "H_W"]
        for key in fields:
            if data[key].shape != (s,):
                raise ValueError(f"field {key} does not hold one value per sample")
        samples = []
        for k in range(s):
            sample = {"chain_id": int(data["chain_id"][k]), "beta": float(data["beta"][k]),
                      "partition": partition[k].astype(int).tolist(), "scores": scores[k].astype(float).tolist(),
                      "num_groups": int(data["num_groups"][k])}
            for key in PARAMETER_FIELDS + TERM_FIELDS:
                sample[key] = float(data[key][k])
            sample["two_layer_mode"] = bool(data["two_layer_mode"][k])
            sample["weighted_SBM"] = bool(data["weighted_SBM"][k])
            sample["H_W"] = float(data["H_W"][k])
            samples.append(sample)
    except (KeyError, TypeError, ValueError, json.JSONDecodeError) as error:
        raise ValueError(f"{path!s} is not a readable pykelvarn result ({error})") from None
    return Result(result_from_state(n, samples), names, data["games"].astype(float), meta["settings"])
