// RowSummary: a large group's row of edge counts totalled by neighbour size and by count.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "model/listed_keys.h"

namespace kelvarn {

// Integer totals per non-negative key: densely below kDense, with the list of the keys
// whose total is nonzero (in no particular order) and each listed key's position in it;
// larger keys (edge counts between large groups, few) as (key, total) pairs searched in turn,
// so that a row's storage does not follow the size of its largest count.
struct KeyedTotals {
  static constexpr int32_t kDense = 1024;
  std::vector<int64_t> total;
  std::vector<int32_t> keys;
  std::vector<int32_t> slot;
  std::vector<std::pair<int32_t, int64_t>> large;

  void add(int32_t key, int64_t delta) {
    if (delta == 0) return;
    if (key >= kDense) {
      add_large(key, delta);
      return;
    }
    if (static_cast<size_t>(key) >= total.size()) {
      const size_t size = std::min<size_t>(2 * static_cast<size_t>(key) + 8, kDense);
      total.resize(size, 0);
      slot.resize(size, -1);
    }
    if (total[key] == 0) list_key(keys, slot, key);
    total[key] += delta;
    if (total[key] == 0) unlist_key(keys, slot, key);
  }

  // Calls f(key, total) for every key with a nonzero total.
  template <class F>
  void for_each(F&& f) const {
    for (int32_t key : keys) f(key, total[key]);
    for (const auto& [key, value] : large) f(key, value);
  }

  size_t distinct() const { return keys.size() + large.size(); }

  // The total of a key (0 when absent).
  int64_t operator[](int32_t key) const {
    if (key < kDense) return static_cast<size_t>(key) < total.size() ? total[key] : 0;
    for (const auto& [k, value] : large)
      if (k == key) return value;
    return 0;
  }

  void clear() {
    for (int32_t key : keys) {
      total[key] = 0;
      slot[key] = -1;
    }
    keys.clear();
    large.clear();
  }

 private:
  void add_large(int32_t key, int64_t delta) {
    for (size_t i = 0; i < large.size(); ++i) {
      if (large[i].first != key) continue;
      large[i].second += delta;
      if (large[i].second == 0) {
        large[i] = large.back();
        large.pop_back();
      }
      return;
    }
    large.emplace_back(key, delta);
  }
};

// For a large group r (one whose row has reached kLargeRow cells, until it falls below
// kSmallRow): by_count counts the cells of r's row with each edge count, the diagonal apart;
// by_size totals the edge counts e_rs with the small groups s by the size of s. The edge-count
// term's summands of r's pairs with small groups depend on e_rs and n_s only through these
// totals, so r's part costs one term per distinct count and per distinct small size plus one
// per large group, however many groups r has edges with. Large groups' pairs with each other
// are read from the rows, so a large group's size change touches no total, and a small group's
// touches at most its own (short) row's cells.
struct RowSummary {
  static constexpr int32_t kLargeRow = 256;
  static constexpr int32_t kSmallRow = 128;
  KeyedTotals by_count;
  KeyedTotals by_size;

  void clear() {
    by_count.clear();
    by_size.clear();
  }
};

}  // namespace kelvarn
