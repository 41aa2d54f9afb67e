"""Times every FitResult summary on a synthetic result restored through __setstate__.

Usage: python bench/summaries.py [--nodes 3000] [--samples 1000] [--groups 10] [--seed 0]
(with the module importable, e.g. PYTHONPATH=build/dev, or KELVARN_BUILD_DIR set). `run()` returns the timings for reuse
by other benchmarks.
"""
import argparse
import pickle
import random
import time

from common import import_kelvarn  # bench/common.py, next to this file

kelvarn = import_kelvarn()


def synthetic_state(num_nodes, num_samples, num_groups, seed=0):
    """A state of `num_samples` samples whose partitions wander around a base partition of
    `num_groups` groups, as a chain near equilibrium would produce."""
    rng = random.Random(seed)
    base = [rng.randrange(num_groups) for _ in range(num_nodes)]
    strengths = [rng.gauss(0.0, 1.0) for _ in range(num_nodes)]
    partition = list(base)
    samples = []
    for s in range(num_samples):
        for _ in range(max(1, num_nodes // 50)):
            partition[rng.randrange(num_nodes)] = rng.randrange(num_groups)
        labels = {}
        relabelled = [labels.setdefault(g, len(labels)) for g in partition]
        samples.append({
            "chain_id": s * 4 // num_samples,
            "beta": 1.0,
            "partition": relabelled,
            "scores": [x + rng.gauss(0.0, 0.3) for x in strengths],
            "num_groups": len(labels),
            "density_in": rng.uniform(0.1, 0.2),
            "density_out": rng.uniform(0.01, 0.02),
            "variation_in": rng.uniform(0.5, 2.0),
            "variation_out": rng.uniform(0.5, 2.0),
            "degree_correction": rng.uniform(0.5, 2.0),
            "individual_depth": rng.uniform(0.5, 1.5),
            "group_depth": rng.uniform(0.0, 1.0),
            "ties_parameter": rng.uniform(0.1, 1.0),
            "H_A_b": rng.uniform(1e4, 2e4),
            "H_b": rng.uniform(100, 200),
            "H_M": rng.uniform(100, 200),
            "H_k": rng.uniform(100, 200),
            "H_A_G_k_M_b": rng.uniform(1e4, 2e4),
            "H_A_G_b": rng.uniform(1e4, 2e4),
            "H_Adir_G_A_s_nu": rng.uniform(1e3, 2e3),
            "H_s_G_b_depths": rng.uniform(1e3, 2e3),
            "two_layer_mode": False,
            "weighted_SBM": False,
            "H_W": 0.0,
        })
    return (num_nodes, samples)


def restore(state):
    result = kelvarn.FitResult.__new__(kelvarn.FitResult)
    result.__setstate__(state)
    return result


def run(num_nodes=3000, num_samples=1000, num_groups=10, seed=0):
    """Returns [(name, seconds)] for every summary, in call order."""
    state = synthetic_state(num_nodes, num_samples, num_groups, seed)
    timings = []

    def timed(name, call):
        start = time.perf_counter()
        value = call()
        timings.append((name, time.perf_counter() - start))
        return value

    result = timed("__setstate__", lambda: restore(state))
    timed("num_samples", lambda: result.num_samples)
    timed("mdl_value", lambda: result.mdl_value)
    timed("mdl_partition", result.mdl_partition)
    timed("consensus_partition", result.consensus_partition)
    timed("coincidence_matrix", result.coincidence_matrix)
    timed("score_means", result.score_means)
    timed("score_stds", result.score_stds)
    timed("parameter_means", result.parameter_means)
    timed("parameter_stds", result.parameter_stds)
    timed("direction_probabilities", lambda: result.direction_probabilities(0, 1))
    timed("network_properties", result.network_properties)
    timed("node_properties(auto)", result.node_properties)
    timed("node_properties(mdl)", lambda: result.node_properties(mode="mdl"))
    timed("samples_df", result.samples_df)
    timed("summary", result.summary)
    timed("__getstate__", result.__getstate__)
    timed("pickle round trip", lambda: pickle.loads(pickle.dumps(result)))
    return timings


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=3000)
    parser.add_argument("--samples", type=int, default=1000)
    parser.add_argument("--groups", type=int, default=10)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()
    print(f"N = {args.nodes}, S = {args.samples}, about {args.groups} groups per sample")
    for name, seconds in run(args.nodes, args.samples, args.groups, args.seed):
        print(f"{name:28s} {seconds:9.4f} s")


if __name__ == "__main__":
    main()
