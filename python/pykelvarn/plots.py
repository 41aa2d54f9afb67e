"""Plots of a result with matplotlib: each call draws one figure and returns it (never shows it).

Every function takes an optional ``ax`` (or ``axes``) to draw into; without one it makes a new figure.
"""
from __future__ import annotations

import numpy as np

MAX_MATRIX_PLAYERS = 2000
# The command line draws the ratings chart (one row per player) up to this many players: at 10 000
# it is a 15 MB picture 2 200 inches tall, whose drawing took 150 s of CPU.
MAX_RATINGS_PLAYERS = 2000


def _figure(ax, **kwargs):
    if ax is not None:
        return ax.figure, ax
    from matplotlib.figure import Figure

    fig = Figure(**kwargs)
    return fig, fig.add_subplot()


def _group_colours(groups):
    from matplotlib import colormaps

    cmap = colormaps["tab10" if groups.max() <= 10 else "tab20"]
    return [cmap((g - 1) % cmap.N) for g in groups]


def plot_ratings(result, ax=None, prob=0.9, mode="auto"):
    """Every player's centred score (posterior median, which the tails of the posterior do not pull
    outwards on little data) with its highest-density interval, coloured by group.

    Groups follow who played whom as well as strength, so the colours are not tiers of strength (the
    title says so; see :meth:`Result.tiers` for those).

    Parameters
    ----------
    result : Result
    ax : matplotlib.axes.Axes or None
        Where to draw; None makes a new figure sized to the number of players.
    prob : float
        Probability mass of the intervals.
    mode : {"auto", "consensus", "mdl"}
        Which partition supplies the groups (see :meth:`Result.ratings`).

    Returns
    -------
    matplotlib.figure.Figure
    """
    table = result.ratings(prob=prob, mode=mode).iloc[::-1]
    n = len(table)
    fig, ax = _figure(ax, figsize=(7, max(3.0, 0.22 * n + 1.2)), layout="constrained")
    y = np.arange(n)
    colours = _group_colours(table["group"].to_numpy())
    ax.hlines(y, table["score_lo"], table["score_hi"], colors=colours, linewidth=2)
    ax.scatter(table["score_median"], y, c=colours, s=18, zorder=3)
    ax.set_yticks(y, table.index.astype(str), fontsize=8 if n > 40 else 9)
    ax.axvline(0, color="0.7", linewidth=0.8, zorder=0)
    ax.set_xlabel(f"score (from each sample's mean): median and {prob:.0%} interval")
    ax.set_title("Ratings, coloured by group\n(groups follow who played whom as well as strength)", fontsize=10)
    from matplotlib.lines import Line2D

    groups = sorted(table["group"].unique())
    handles = [Line2D([], [], color=c, marker="o", linewidth=2)
               for c in _group_colours(np.array(groups))]
    ax.legend(handles, [f"group {g}" for g in groups], loc="lower right", fontsize=8, frameon=False)
    ax.set_ylim(-0.7, n - 0.3)
    return fig


def plot_coincidence(result, ax=None, mode="auto"):
    """How often two players share a group, with the players ordered by group and score.

    Parameters
    ----------
    result : Result
    ax : matplotlib.axes.Axes or None
    mode : {"auto", "consensus", "mdl"}
        Which partition orders the players (see :meth:`Result.ratings`).

    Returns
    -------
    matplotlib.figure.Figure
    """
    n = len(result.names)
    if n > MAX_MATRIX_PLAYERS:
        raise ValueError(f"the coincidence matrix of {n} players is too large to plot "
                         f"(at most {MAX_MATRIX_PLAYERS})")
    table = result.ratings(mode=mode).sort_values(["group", "score"], ascending=[True, False], kind="stable")
    order = [result.names.index(name) for name in table.index]
    matrix = result._summaries().coincidence_matrix()[np.ix_(order, order)]
    size = min(12.0, max(4.0, 0.2 * n + 2))
    fig, ax = _figure(ax, figsize=(size + 1, size), layout="constrained")
    image = ax.imshow(matrix, vmin=0, vmax=1, cmap="Blues", interpolation="nearest")
    if n <= 80:
        ax.set_xticks(range(n), table.index.astype(str), rotation=90, fontsize=7)
        ax.set_yticks(range(n), table.index.astype(str), fontsize=7)
    groups = table["group"].to_numpy()
    for edge in np.flatnonzero(np.diff(groups)) + 0.5:
        ax.axhline(edge, color="0.3", linewidth=0.6)
        ax.axvline(edge, color="0.3", linewidth=0.6)
    fig.colorbar(image, ax=ax, shrink=0.8, label="probability of sharing a group")
    ax.set_title("Coincidence matrix, ordered by group")
    return fig


def plot_trace(result, axes=None):
    """Description length and number of groups over the samples, one line per chain.

    Parameters
    ----------
    result : Result
    axes : pair of matplotlib.axes.Axes or None
        Where to draw the two panels; None makes a new figure.

    Returns
    -------
    matplotlib.figure.Figure
    """
    if axes is None:
        from matplotlib.figure import Figure

        fig = Figure(figsize=(8, 5), layout="constrained")
        axes = fig.subplots(2, 1, sharex=True)
    else:
        if len(axes) != 2:
            raise ValueError("axes must hold two Axes: one for the description length, one for the groups")
        fig = axes[0].figure
    a = result.arrays()
    dl = result.description_length()
    for chain in np.unique(a["chain_id"]):
        mask = a["chain_id"] == chain
        x = np.arange(mask.sum())
        axes[0].plot(x, dl[mask], linewidth=0.8, label=f"chain {chain}")
        axes[1].step(x, a["num_groups"][mask], where="post", linewidth=0.8)
    axes[0].set_ylabel("description length (nats)")
    axes[1].set_ylabel("number of groups")
    from matplotlib.ticker import MaxNLocator

    axes[1].yaxis.set_major_locator(MaxNLocator(integer=True))
    axes[1].set_xlabel("sample")
    axes[0].set_title("Chains over the samples")
    if len(np.unique(a["chain_id"])) <= 10:
        axes[0].legend(fontsize=8, frameon=False)
    return fig
