"""Where chains stall: the modes the tuned engine's chains sit in on a tiered league.

Runs the tuned engine's chains (dispersed starts, the defaults' burn-in) on a tiered league of
--size players for --samples blocks of --sweeps sweeps, and prints per chain the number of groups
and the description length over each tenth of the samples. Then compares the last states of
the chains: the groups of each against the league's tiers and against the other chain's groups
(which groups of one chain a group of the other is split into: a split/merge of one tier, or a
node-level difference), the description-length gap, and, for each chain's last state, the
acceptance of the merge, split and merge-split moves over --probe sweeps of the standard move
mixture from that state (kelvarn.MCMC, the same moves as the engine's).

What it showed on the tiered league of 1 000 players (seeds 1 and 2, 200 blocks of 10 sweeps
after the defaults' 50, before the group moves followed the games):

- a chain that starts with too few groups keeps groups that join whole tiers: seed 1 chain 0
  sat at 8 groups, one of 282 players holding tiers 3, 6 and 7, 300 to 600 nats of description
  length above the other chain (a chain that cannot leave a worse mode, not multimodality).
  Splitting tier 3 off lowers the energy by 346 nats, yet its scores had collapsed onto one
  value (0.25 for all three tiers): only the games tell the tiers apart. A split of that group
  was drawn about once per 250 sweeps (group moves are about one per ten sweeps at N = 1 000,
  a third of them splits, one in eight of the groups) and accepted in about half the draws from
  random launches (12 of 200 split proposals split it) and in nearly all from launches along
  the games (26 of 200);
- a chain that starts with many groups (dispersed starts draw up to 2 sqrt(N)) keeps parts of
  tiers apart: seed 2 chain 0 at 25 to 28 groups, 400 nats above the other chain. Merging the
  best pairs lowers the energy by 34 to 47 nats, but among 378 pairs a uniform draw finds one
  about once per 400 merges; drawn along the games (f = -4.0 against -5.9 for a uniform pair)
  they come about seven times as often, and are accepted when the reverse split's probability
  (h = -27 to -64) allows. Merging two halves of one tier (energy change about -5) stays out of
  reach of any pair choice: the reverse split's probability of arbitrary halves is about
  exp(-70), so such states drain by node moves only;
- after that, chains that agree on 10 groups still differ in a few players' groups and the
  description length by 30 to 50 nats, which gives the worst split R-hat of the centred scores
  (1.8 to 1.9 with a minimum bulk ESS of about 3 at 10 000 sweeps per chain, before and after).

Usage: KELVARN_BUILD_DIR=build/dev /work/venv-bench/bin/python bench/modes.py [--size 1000]
       [--seed 1] [--chains 2] [--samples 300] [--sweeps 10] [--probe 20] [--override k=v ...]
"""
import argparse
import pathlib
import random
import time
from collections import Counter

import numpy as np

from common import import_front_end, import_kelvarn, scheduled_games  # noqa: E402  bench/common.py
from mixing import frame_of

kelvarn = import_kelvarn()
pykelvarn = import_front_end()
from pykelvarn import _tuned  # noqa: E402


def tiered_with_tiers(n, seed, tiers=10, spacing=0.5, games_per_player=10, inside=0.7):
    """bench/mixing.py's tiered league (the same draws) with each player's tier."""
    rng = random.Random(seed * 7919 + n)
    tier = [rng.randrange(tiers) for _ in range(n)]
    strength = [spacing * (t - 0.5 * (tiers - 1)) + rng.gauss(0, 0.2) for t in tier]
    return frame_of(*scheduled_games(rng, tier, strength, n * games_per_player // 2, inside)), tier


def overlap(a, b):
    """For each group of partition a (largest first): its size and the groups of b holding its
    members, as (group, count) pairs, largest first."""
    out = []
    for g, size in Counter(a).most_common():
        parts = Counter(b[i] for i in range(len(a)) if a[i] == g).most_common()
        out.append((g, size, parts))
    return out


def describe(a, b, label_a, label_b, limit=4):
    for g, size, parts in overlap(a, b):
        shown = ", ".join(f"{label_b}{h}:{c}" for h, c in parts[:limit])
        more = f" +{len(parts) - limit} more" if len(parts) > limit else ""
        print(f"    {label_a}{g} ({size}): {shown}{more}")


def probe(comparisons, row, sweeps, seed):
    """Acceptance of the group moves over `sweeps` standard sweeps from the state `row`."""
    m = kelvarn.MCMC(
        comparisons.wins(), comparisons.ties(), partition=[int(x) for x in row["partition"]],
        scores=[float(x) for x in row["scores"]], num_groups=int(row["num_groups"]),
        variation_in=row["variation_in"], variation_out=row["variation_out"],
        degree_correction=row["degree_correction"], individual_depth=row["individual_depth"],
        group_depth=row["group_depth"], ties_parameter=row["ties_parameter"], seed=seed,
        density_in=row["density_in"], density_out=row["density_out"])
    t0 = time.process_time()
    m.MCMC_sweep(num_sweeps=sweeps)
    cpu = time.process_time() - t0
    return (f"merge {m.accepted_merge_proposals}/{m.merge_proposals}  split "
            f"{m.accepted_split_proposals}/{m.split_proposals}  merge-split "
            f"{m.accepted_merge_split_proposals}/{m.merge_split_proposals}  groups after "
            f"{m.num_groups} ({cpu:.1f} s CPU)")


def state_text(comparisons, row):
    """The state `row` and the data in bench/native/group_move_probe's input format."""
    wins, ties = comparisons.wins(), comparisons.ties()
    n = len(wins)
    lines = [f"{n} {int(row['num_groups'])}", " ".join(str(int(x)) for x in row["partition"]),
             " ".join(repr(float(x)) for x in row["scores"]),
             " ".join(repr(float(row[k])) for k in ("variation_in", "variation_out", "degree_correction",
                                                   "individual_depth", "group_depth", "ties_parameter",
                                                   "density_in", "density_out"))]
    w = [(i, j, x) for i in range(n) for j, x in wins[i].items()]
    t = [(i, j, x) for i in range(n) for j, x in ties[i].items() if i < j]
    lines += [str(len(w))] + [f"{i} {j} {x!r}" for i, j, x in w]
    lines += [str(len(t))] + [f"{i} {j} {x!r}" for i, j, x in t]
    return "\n".join(lines) + "\n"


def native_probe(comparisons, row, trials, settings):
    """Acceptance of each group move over `trials` proposals from the state `row`, and the groups
    that the accepted ones changed (bench/native/group_move_probe)."""
    import os
    import subprocess

    program = pathlib.Path(os.environ.get("KELVARN_BUILD_DIR", "build/dev")) / "group_move_probe"
    out = subprocess.run([str(program), str(trials), str(settings.opponent_launch_share),
                          str(settings.opponent_pair_share)], input=state_text(comparisons, row),
                         capture_output=True, text=True, check=True).stdout.splitlines()
    lines = []
    for kind in ("merge", "split", "merge_split"):
        rows = [o.split() for o in out if o.split()[0] == kind]
        accepted = [r for r in rows if r[1] == "1"]
        what = Counter(" ".join(r[2:-2]) + " -> " + r[-1] for r in accepted).most_common(4)
        lines.append(f"{kind} {len(accepted)}/{len(rows)}" + ("  (" + "; ".join(f"{w} x{c}" for w, c in what) + ")"
                                                               if what else ""))
    return lines


def energy(comparisons, row, partition):
    """The energy the group moves compare (block-model likelihood, score prior given the groups,
    partition prior) of `row` with `partition` instead of its own."""
    labels = {g: k for k, g in enumerate(dict.fromkeys(int(x) for x in partition))}
    m = kelvarn.MCMC(
        comparisons.wins(), comparisons.ties(), partition=[labels[int(x)] for x in partition],
        scores=[float(x) for x in row["scores"]], num_groups=len(labels),
        variation_in=row["variation_in"], variation_out=row["variation_out"],
        degree_correction=row["degree_correction"], individual_depth=row["individual_depth"],
        group_depth=row["group_depth"], ties_parameter=row["ties_parameter"],
        density_in=row["density_in"], density_out=row["density_out"])
    return m.H_A_G_b + m.H_s_G_b_depths + m.H_b


def merge_gains(comparisons, row, limit=6):
    """The energy change of merging each pair of groups of `row`, the most favourable first."""
    part = np.asarray(row["partition"])
    e0 = energy(comparisons, row, part)
    groups = sorted(set(part.tolist()))
    out = []
    for a in range(len(groups)):
        for b in range(a + 1, len(groups)):
            merged = np.where(part == groups[b], groups[a], part)
            out.append((energy(comparisons, row, merged) - e0, groups[a], groups[b]))
    out.sort()
    return ", ".join(f"g{r}+g{s} {d:+.1f}" for d, r, s in out[:limit])


def tier_split_gains(comparisons, row, tier):
    """For each group holding more than one tier: the energy change of splitting it by tier."""
    part = np.asarray(row["partition"])
    tier = np.asarray(tier)
    e0 = energy(comparisons, row, part)
    out = []
    for g in sorted(set(part.tolist())):
        inside = part == g
        counts = Counter(tier[inside].tolist()).most_common()
        if len(counts) > 1 and counts[1][1] > 5:
            split = part.copy()
            big = counts[0][0]
            split[inside & (tier != big)] = part.max() + 1
            out.append(f"g{g}: tier {big} apart {energy(comparisons, row, split) - e0:+.1f}")
    return ", ".join(out) or "none"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--chains", type=int, default=2)
    parser.add_argument("--samples", type=int, default=300)
    parser.add_argument("--sweeps", type=int, default=10)
    parser.add_argument("--burn", type=int, default=None, help="default: the defaults' burn-in")
    parser.add_argument("--probe", type=int, default=0, help="standard sweeps (kelvarn.MCMC) to probe")
    parser.add_argument("--trials", type=int, default=200, help="proposals of each group move")
    parser.add_argument("--save-states", default=None, help="directory for each chain's last state "
                        "(bench/native/group_move_probe's input)")
    parser.add_argument("--override", nargs="*", default=[], help="tuned settings as name=value")
    args = parser.parse_args()

    frame, tier = tiered_with_tiers(args.size, args.seed)
    comparisons = pykelvarn.read_comparisons(frame)
    n = comparisons.num_players
    # read_comparisons orders players by name: p00000, p00001, ... is the generator's order.
    import sys
    burn = args.burn if args.burn is not None else \
        sys.modules["pykelvarn.fit"].default_until(n, args.sweeps)["burn_sweeps"]
    overrides = {}
    for item in args.override:
        k, v = item.split("=")
        overrides[k] = float(v) if "." in v or "e" in v else int(v)
    settings = _tuned.tuned_settings(n, **overrides)
    t0 = time.process_time()
    cols = _tuned.tuned_samples(comparisons.wins(), comparisons.ties(), num_chains=args.chains,
                                samples_per_chain=args.samples, sweeps_per_sample=args.sweeps,
                                burn_sweeps=burn, seed=args.seed, dispersed_start=True, settings=settings)
    cpu = time.process_time() - t0
    print(f"tiered N={n} seed {args.seed}: {args.chains} chains, {args.samples}x{args.sweeps} after "
          f"{burn} blocks, {cpu:.1f} s CPU; overrides {overrides}")
    dl = cols["H_Adir_G_A_s_nu"] + cols["H_A_b"] + cols["H_s_G_b_depths"]
    last = {}
    for c in range(args.chains):
        rows = np.flatnonzero(cols["chain_id"] == c)
        parts = np.array_split(rows, 10)
        print(f"  chain {c}: groups " + " ".join(f"{cols['num_groups'][p].mean():5.1f}" for p in parts))
        print(f"  chain {c}: DL     " + " ".join(f"{dl[p].mean():8.1f}" for p in parts))
        r = rows[-1]
        last[c] = {k: cols[k][r] for k in cols}
        last[c]["dl"] = dl[r]
        last[c]["dl_mean_last_fifth"] = dl[rows[-len(rows) // 5:]].mean()
    for c in range(args.chains):
        print(f"  chain {c} last state: {last[c]['num_groups']} groups, DL {last[c]['dl']:.1f} "
              f"(mean of its last fifth {last[c]['dl_mean_last_fifth']:.1f})")
        print(f"  chain {c} against the tiers:")
        describe(list(last[c]["partition"]), tier, "g", "tier ")
    for c in range(1, args.chains):
        print(f"  chain 0 against chain {c}:")
        describe(list(last[0]["partition"]), list(last[c]["partition"]), "g", f"c{c}:g")
    for c in range(args.chains):
        if args.save_states:
            pathlib.Path(args.save_states, f"chain{c}.txt").write_text(state_text(comparisons, last[c]))
        if args.probe:
            print(f"  chain {c} group moves over {args.probe} standard sweeps: "
                  + probe(comparisons, last[c], args.probe, args.seed + c))
        print(f"  chain {c} best merges (energy change): {merge_gains(comparisons, last[c])}")
        print(f"  chain {c} splits by tier (energy change): {tier_split_gains(comparisons, last[c], tier)}")
        for line in native_probe(comparisons, last[c], args.trials, settings):
            print(f"  chain {c} from its last state: {line}")


if __name__ == "__main__":
    main()
