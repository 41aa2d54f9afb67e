// SizeCounts: how many groups have each size, with the list of the sizes in use.
#pragma once

#include <cstdint>
#include <vector>

#include "model/listed_keys.h"

namespace kelvarn {

// groups_of_size[n] counts the groups of n nodes (n >= 1); `sizes` lists every n with a
// nonzero count, in no particular order, and slot_of[n] is n's position there (-1 if absent).
// The summands of group pairs without edges depend only on the two sizes, so their sum over
// the other groups of a group costs one term per size in use instead of one per group.
struct SizeCounts {
  std::vector<int32_t> groups_of_size;
  std::vector<int32_t> sizes;
  std::vector<int32_t> slot_of;

  void reset(int32_t max_size) {
    groups_of_size.assign(static_cast<size_t>(max_size) + 1, 0);
    slot_of.assign(static_cast<size_t>(max_size) + 1, -1);
    sizes.clear();
  }

  void add(int32_t n) {
    if (n <= 0) return;
    if (groups_of_size[n]++ == 0) list_key(sizes, slot_of, n);
  }

  void remove(int32_t n) {
    if (n <= 0) return;
    if (--groups_of_size[n] == 0) unlist_key(sizes, slot_of, n);
  }

  // A group of n nodes becomes a group of m nodes.
  void resize(int32_t n, int32_t m) {
    remove(n);
    add(m);
  }
};

}  // namespace kelvarn
