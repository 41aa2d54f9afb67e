"""Pure-Python computation of every description-length term from the raw model inputs.

Written independently of the compiled module, straight from the definitions of the
terms, so that tests can compare a model's stored terms with it at any time (right
after construction, or after sweeps and parameter changes).

Main entry points:

- ``reference_terms(inputs)``: every term (and the derived quantities the terms use)
  for an inputs dict with the keys of ``DEFAULTS`` (the ``MCMC`` constructor's
  argument names; ``wins``, ``ties``, ``partition`` and ``scores`` are required).
- ``model_inputs(model, inputs)``: the inputs dict describing the model's current
  state: the data and flags of ``inputs`` with the partition, scores, hyper-parameters
  and densities read off the ``MCMC`` object.
- ``terms(inputs, state)``: the same for a state given as a mapping of those values (for
  example a JSON dump of a model's properties taken in a subprocess).
- ``stored_terms(model)``: the terms an ``MCMC`` object currently stores.
- ``assert_terms_match(model, inputs)``: compares the two.
"""
import math

TERM_NAMES = (
    "H_b", "H_M", "H_k", "H_A_G_k_M_b", "H_W", "H_A_G_b", "H_A_b", "H_Adir_G_A_s_nu", "H_s_G_b_depths",
)

PARAMETER_NAMES = (
    "variation_in", "variation_out", "degree_correction", "individual_depth", "group_depth",
    "ties_parameter", "density_in", "density_out",
)

DEFAULTS = {
    "group_adj": [],
    "assortative": True,
    "variation_in": 1.0,
    "variation_out": 1.0,
    "degree_correction": 1.0,
    "individual_depth": 1.0,
    "group_depth": 1.0,
    "ties_parameter": 1.0,
    "density_in": -1.0,
    "density_out": -1.0,
    "weighted_SBM": False,
}

INF = math.inf
NAN = math.nan


# ---------------------------------------------------------------- IEEE-style elementary functions
# The math module raises where C returns infinities or NaN; these follow C.

def lgamma(x):
    if math.isnan(x):
        return NAN
    if x == INF:
        return INF
    if x == -INF:
        return INF
    try:
        return math.lgamma(x)
    except ValueError:  # pole at a non-positive integer
        return INF


def log(x):
    if math.isnan(x) or x < 0:
        return NAN
    if x == 0:
        return -INF
    return math.log(x)


def exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return INF


def trunc(w):
    return int(w)


def round_half_away(w):
    return int(math.floor(abs(w) + 0.5)) * (1 if w >= 0 else -1)


def log_factorial(n):
    return lgamma(n + 1)


class OddDoubleFactorial(ValueError):
    """The model ends the process here (log of the double factorial of an odd number)."""


def log_factorial2(n):
    if n % 2:
        raise OddDoubleFactorial(n)
    h = n // 2
    return h * math.log(2.0) + lgamma(h + 1)


def log_binomial(a, b):
    if b == 0:
        return 0.0
    return lgamma(a + 1) - lgamma(b + 1) - lgamma(a - b + 1)


def log_negative_binomial(m, mean, k):
    if m < 0:
        return -INF
    if mean <= 0:
        return 0.0 if m == 0 else -INF
    k = max(k, 1e-12)
    if k > 1e12:
        return m * log(mean) - mean - lgamma(m + 1)
    # ln Gamma(m + k) - ln Gamma(k) - ln m!, without recomputing k from m + k - 1
    binomial = 0.0 if m == 0 else lgamma(m + k) - lgamma(m + 1) - lgamma(k)
    return binomial + k * log(k) + m * log(mean) - (m + k) * log(k + mean)


def log_sum_exp(values):
    if not values:
        return -INF
    top = max(values)
    return top + log(sum(exp(x - top) for x in values))


def variation_of_concentration(c):
    """Gamma(c + 1/2) / (Gamma(1/2) Gamma(c + 1)): 1 at c = 0, 1/2 at c = 1, towards 0 as c grows."""
    if c < 0:
        raise ValueError("negative concentration")
    if c == 0:
        return 1.0
    if c == INF:
        return 0.0
    return exp(lgamma(c + 0.5) - lgamma(0.5) - lgamma(c + 1))


def variation_to_concentration(v, tol=1e-8, max_iter=100):
    """The concentration whose variation is v, by doubling a bracket and bisecting it."""
    if v == 0:
        return INF
    if v == 1:
        return 0.0
    if v < 0 or v > 1:
        raise ValueError("variation outside [0, 1]")
    g = variation_of_concentration
    lo, hi = 1e-12, 1.0
    f_lo, f_hi = g(lo) - v, g(hi) - v
    for _ in range(200):
        if not f_hi > 0:
            break
        hi *= 2
        f_hi = g(hi) - v
        if hi > 1e12:
            break
    if f_hi * f_lo > 0:
        return 1.0
    for _ in range(max_iter):
        mid = (hi + lo) / 2
        f = g(mid) - v
        if abs(f) <= tol:
            return mid
        if f * f_lo > 0:
            lo, f_lo = mid, f
        else:
            hi = mid
    return (hi + lo) / 2


# ---------------------------------------------------------------- graph layers

def layers(wins, ties, group_adj, n, weighted_SBM):
    """neighbors, adjacency, degrees, num_edges and total_edge_weight of the model."""
    neighbors = [{} for _ in range(n)]
    for i in range(n):
        for j, w in wins[i].items():
            neighbors[i][j] = neighbors[i].get(j, 0.0) + w
            neighbors[j][i] = neighbors[j].get(i, 0.0) + w
    for i in range(n):
        for j, t in ties[i].items():
            neighbors[i][j] = neighbors[i].get(j, 0.0) + t
    two_layer = len(group_adj) > 0
    adjacency = [dict(group_adj[i]) for i in range(n)] if two_layer else [dict(x) for x in neighbors]
    total = sum(w for row in adjacency for w in row.values())
    if weighted_SBM or two_layer:
        degrees = [len(row) for row in adjacency]
        num_edges = round_half_away(sum(degrees) / 2)
    else:
        degrees = [sum(round_half_away(w) for w in row.values()) for row in adjacency]
        num_edges = round_half_away(total / 2)
    return {
        "neighbors": neighbors,
        "adjacency": adjacency,
        "degrees": degrees,
        "num_edges": num_edges,
        "total_edge_weight": total / 2 if weighted_SBM else 0.0,
        "two_layer_mode": two_layer,
    }


def group_tables(adjacency, partition, num_groups, count_entries):
    """Edge counts e_rs (entries or truncated weights) and summed weights w_rs between groups."""
    counts = [[0] * num_groups for _ in range(num_groups)]
    weights = [[0.0] * num_groups for _ in range(num_groups)]
    for i, row in enumerate(adjacency):
        r = partition[i]
        for j, w in row.items():
            s = partition[j]
            counts[r][s] += 1 if count_entries else trunc(w)
            weights[r][s] += w
    return counts, weights


# ---------------------------------------------------------------- the terms

def _with_defaults(inputs):
    full = dict(DEFAULTS)
    full.update(inputs)
    return full


def reference_terms(inputs):
    """Every description-length term for the given inputs, plus the quantities derived on the way.

    Raises OddDoubleFactorial where the model would end the process in log_factorial2.
    """
    x = _with_defaults(inputs)
    partition = list(x["partition"])
    scores = list(x["scores"])
    n = len(partition)
    weighted = bool(x["weighted_SBM"])
    lay = layers(x["wins"], x["ties"], x["group_adj"], n, weighted)
    adjacency, degrees = lay["adjacency"], lay["degrees"]
    B = max(partition) + 1
    sizes = [partition.count(r) for r in range(B)]
    e, w = group_tables(adjacency, partition, B, weighted or lay["two_layer_mode"])
    e_sum = [sum(row) for row in e]

    rho_in, rho_out = x["density_in"], x["density_out"]
    if rho_out < 0:
        rho_out = rho_in
    if rho_in < 0:
        rho_in = rho_out = lay["num_edges"] / (n * n / 2)
    if not x["assortative"] and B > 1:
        rho_out = rho_in
    kappa_in = variation_to_concentration(x["variation_in"])
    kappa_out = variation_to_concentration(x["variation_out"])
    kappa = variation_to_concentration(x["degree_correction"])

    # Partition.
    H_b = log_binomial(n - 1, B - 1) + log(n) + log_factorial(n) - sum(log_factorial(c) for c in sizes)

    # Edge counts between and inside groups.
    H_M = 0.0
    for r in range(B):
        for s in range(r, B):
            if r == s:
                H_M -= log_negative_binomial(int(e[r][r] * 0.5), sizes[r] * rho_in * sizes[r] * 0.5, kappa_in)
            else:
                H_M -= log_negative_binomial(e[r][s], sizes[r] * rho_out * sizes[s], kappa_out)

    # Degrees within groups.
    if kappa < 1e8:
        H_k = sum(log_binomial(e_sum[r] + sizes[r] * kappa - 1, sizes[r] * kappa - 1) for r in range(B))
        H_k -= sum(log_binomial(k + kappa - 1, kappa - 1) for k in degrees)
    else:
        H_k = sum(e_sum[r] * log(sizes[r]) - log_factorial(e_sum[r]) for r in range(B))
        H_k += sum(log_factorial(k) for k in degrees)

    # Adjacency given degrees, edge counts and partition.
    H_A = 0.0
    if not weighted:
        for i, row in enumerate(adjacency):
            for j, a in row.items():
                H_A += log_factorial2(trunc(a)) if j == i else log_factorial(trunc(a))
    H_A -= sum(log_factorial(k) for k in degrees)
    for r in range(B):
        H_A -= log_factorial2(e[r][r])
        H_A -= sum(log_factorial(e[r][s]) for s in range(r + 1, B))
        H_A += log_factorial(e_sum[r])

    # Edge weights.
    H_W = 0.0
    if weighted:
        for r in range(B):
            m = e[r][r] // 2
            if m > 0:
                H_W += (m - 1) * log(w[r][r] / 2) - log_factorial(m - 1)
            for s in range(r + 1, B):
                if e[r][s] > 0:
                    H_W += (e[r][s] - 1) * log(w[r][s]) - log_factorial(e[r][s] - 1)
        pairs = B * (B + 1) // 2 - 1
        total = lay["total_edge_weight"]
        if total > 0 and pairs > 0:
            H_W += pairs * log(total) - log_factorial(pairs)

    # Directions and ties (Davidson model), from the comparison layers.
    log_nu = log(x["ties_parameter"])
    H_dir = 0.0
    for i in range(n):
        s_i = scores[i]
        for j, wij in x["wins"][i].items():
            s_j = scores[j]
            norm = log_sum_exp([s_i, s_j, log_nu + s_i / 2 + s_j / 2])
            H_dir += log_factorial(trunc(wij)) - wij * (s_i - norm)
        for j, t in x["ties"][i].items():
            if j > i:
                s_j = scores[j]
                tie = log_nu + s_i / 2 + s_j / 2
                H_dir += log_factorial(trunc(t)) - t * (tie - log_sum_exp([s_i, s_j, tie]))
        for j, a in lay["neighbors"][i].items():
            if j > i:
                H_dir -= log_factorial(trunc(a))

    # Scores given groups and depths.
    d, g = x["individual_depth"], x["group_depth"]
    scaled = [s / d for s in scores]
    sums = [0.0] * B
    for i, r in enumerate(partition):
        sums[r] += scaled[i]
    H_s = sum(v * v + 0.5 * math.log(math.pi) for v in scaled)
    for r in range(B):
        c = sizes[r] * g * g / (d * d) + 1
        m = 1 / math.sqrt(c)
        H_s -= log(m) + m * m * g * g * sums[r] ** 2 / (d * d)

    H_A_G_b = H_A + H_k + H_M + H_W
    return {
        "H_b": H_b,
        "H_M": H_M,
        "H_k": H_k,
        "H_A_G_k_M_b": H_A,
        "H_W": H_W,
        "H_A_G_b": H_A_G_b,
        "H_A_b": H_A_G_b + H_b,
        "H_Adir_G_A_s_nu": H_dir,
        "H_s_G_b_depths": H_s,
        # derived quantities
        "num_groups": B,
        "node_counts": sizes,
        "edge_counts": e,
        "edge_weights": w,
        "degrees": degrees,
        "num_edges": lay["num_edges"],
        "density_in": rho_in,
        "density_out": rho_out,
        "concentrations": (kappa_in, kappa_out, kappa),
        "group_scaled_score_sums": sums,
    }


# ---------------------------------------------------------------- reading a model

def state_inputs(inputs, state):
    """The inputs dict of a state: data and flags from `inputs`; partition, scores,
    hyper-parameters and densities from the mapping `state` wherever it has them."""
    full = _with_defaults(inputs)
    for name in ("partition", "scores") + PARAMETER_NAMES:
        if name in state:
            full[name] = list(state[name]) if name in ("partition", "scores") else state[name]
    return full


def model_inputs(model, inputs):
    """The inputs dict of the model's current state: data and flags from `inputs`, the rest from `model`."""
    names = ("partition", "scores") + PARAMETER_NAMES
    return state_inputs(inputs, {name: getattr(model, name) for name in names})


def terms(inputs, state):
    """reference_terms of a state given as a mapping (for example read back as JSON from a
    subprocess that ran sweeps), on the data and flags of the constructor arguments `inputs`."""
    return reference_terms(state_inputs(inputs, state))


def stored_terms(model):
    return {name: getattr(model, name) for name in TERM_NAMES}


def close(a, b, rel=1e-9, abs_tol=1e-8):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if math.isinf(a) or math.isinf(b):
        return a == b
    return math.isclose(a, b, rel_tol=rel, abs_tol=abs_tol)


def mismatched_terms(model, inputs, rel=1e-9, abs_tol=1e-8):
    """Names of the stored terms that differ from the reference for the model's current state."""
    expected = reference_terms(model_inputs(model, inputs))
    stored = stored_terms(model)
    return [name for name in TERM_NAMES if not close(stored[name], expected[name], rel, abs_tol)]


def assert_terms_match(model, inputs, rel=1e-9, abs_tol=1e-8):
    expected = reference_terms(model_inputs(model, inputs))
    stored = stored_terms(model)
    bad = {name: (stored[name], expected[name]) for name in TERM_NAMES
           if not close(stored[name], expected[name], rel, abs_tol)}
    assert not bad, f"stored vs reference terms differ: {bad}"


# ---------------------------------------------------------------- random test instances

def random_instance(seed, n=8, groups=3, weights="integer", self_wins=False, ties=True,
                    zero_weights=False, group_adj=False, **overrides):
    """A random inputs dict for a model of n nodes.

    weights: "integer" or "fractional" weights of wins, ties and group_adj entries.
    self_wins: some nodes beat themselves (whole weights, so self-loops stay even; not
        with weighted_SBM without group_adj, for the reason given under ties).
    ties: symmetric draws, with an even self-draw unless weighted_SBM is set (a self-loop
        entry counts once towards e_rr in weighted mode, which makes e_rr odd).
    zero_weights: some wins entries have weight 0.
    group_adj: a separate symmetric layer without self-loops.
    overrides: any other constructor argument (hyper-parameters, flags).
    """
    import random

    rng = random.Random(seed)

    def weight():
        if weights == "fractional":
            return rng.choice([0.3, 0.5, 1.0, 1.7, 2.5, 3.2])
        return float(rng.randint(1, 4))

    wins = [{} for _ in range(n)]
    tie_layer = [{} for _ in range(n)]
    for i in range(n):
        for j in range(n):
            if i != j and rng.random() < 0.35:
                wins[i][j] = 0.0 if zero_weights and rng.random() < 0.3 else weight()
    if self_wins:
        for i in rng.sample(range(n), max(1, n // 3)):
            wins[i][i] = float(rng.randint(1, 3))
    if ties:
        for i in range(n):
            for j in range(i + 1, n):
                if rng.random() < 0.2:
                    tie_layer[i][j] = tie_layer[j][i] = weight()
        if not overrides.get("weighted_SBM") or group_adj:
            k = rng.randrange(n)
            tie_layer[k][k] = 2.0
    layer = []
    if group_adj:
        layer = [{} for _ in range(n)]
        for i in range(n):
            for j in range(i + 1, n):
                if rng.random() < 0.4:
                    layer[i][j] = layer[j][i] = weight()
    labels = list(range(groups)) + [rng.randrange(groups) for _ in range(n - groups)]
    rng.shuffle(labels)
    inputs = {
        "wins": wins,
        "ties": tie_layer,
        "group_adj": layer,
        "partition": labels,
        "scores": [rng.gauss(0.0, 1.0) for _ in range(n)],
        "num_groups": groups,
        "variation_in": rng.uniform(0.05, 0.95),
        "variation_out": rng.uniform(0.05, 0.95),
        "degree_correction": rng.uniform(0.05, 0.95),
        "individual_depth": rng.uniform(0.5, 2.0),
        "group_depth": rng.uniform(0.2, 2.0),
        "ties_parameter": rng.uniform(0.1, 2.0),
        "seed": seed,
    }
    inputs.update(overrides)
    return inputs
