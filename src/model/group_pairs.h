// PairRow: the nonzero edge counts (and weights) of one group with the other groups, sparse.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "model/row_summary.h"

namespace kelvarn {

// The cells (group s, e_rs) of one group r with e_rs != 0, in no particular order, with an
// open-addressing index from a group label to its cell. A count that reaches zero removes its
// cell (and its weight), so storage follows the edges, not the number of groups. Reading an
// absent group gives 0. The storage is kept when cells go, so a row that has grown allocates
// nothing more until it outgrows its largest size.
struct PairRow {
  struct Cell {
    int32_t group;
    int32_t count;
  };
  std::vector<Cell> cells;
  std::vector<double> weights;  // parallel to cells in weighted mode, empty otherwise
  std::vector<int32_t> slots;   // index: cell position per slot, -1 for a free slot
  // The row's totals while its group is large (kept by the reassignment engine, empty otherwise).
  RowSummary summary;

  int32_t size() const { return static_cast<int32_t>(cells.size()); }

  // Position of the cell of group g, or -1.
  int32_t find(int32_t g) const {
    if (slots.empty()) return -1;
    const uint32_t mask = static_cast<uint32_t>(slots.size()) - 1;
    for (uint32_t h = hash(g) & mask;; h = (h + 1) & mask) {
      const int32_t c = slots[h];
      if (c < 0) return -1;
      if (cells[c].group == g) return c;
    }
  }

  int32_t operator[](int32_t g) const {
    const int32_t c = find(g);
    return c < 0 ? 0 : cells[c].count;
  }

  double weight(int32_t g) const {
    const int32_t c = find(g);
    return c < 0 || weights.empty() ? 0.0 : weights[c];
  }

  // e_rg += k (and its weight += w when `weighted`); a cell whose count reaches zero goes.
  // Returns the new e_rg.
  int32_t add(int32_t g, int32_t k, double w, bool weighted) {
    int32_t c = find(g);
    if (c < 0) {
      if (k == 0 && !weighted) return 0;
      c = insert(g);
      if (weighted) weights.push_back(0.0);
    }
    const int32_t count = cells[c].count += k;
    if (weighted) weights[c] += w;
    if (count == 0) erase(c);
    return count;
  }

  // Gives the cell of group `from` the label `to` (which has no cell).
  void rename(int32_t from, int32_t to) {
    const int32_t c = find(from);
    if (c < 0) return;
    unindex(c);
    cells[c].group = to;
    index(c);
  }

  void clear() {
    cells.clear();
    weights.clear();
    summary.clear();
    std::fill(slots.begin(), slots.end(), -1);
  }

  bool operator==(const PairRow& other) const {
    if (cells.size() != other.cells.size()) return false;
    for (size_t c = 0; c < cells.size(); ++c) {
      if (other[cells[c].group] != cells[c].count) return false;
      if (!weights.empty() && other.weight(cells[c].group) != weights[c]) return false;
    }
    return true;
  }

 private:
  static uint32_t hash(int32_t g) {
    const uint32_t x = static_cast<uint32_t>(g) * 0x9E3779B1u;
    return x ^ (x >> 16);
  }

  int32_t insert(int32_t g) {
    if ((cells.size() + 1) * 2 > slots.size()) grow();
    cells.push_back({g, 0});
    const int32_t c = static_cast<int32_t>(cells.size()) - 1;
    index(c);
    return c;
  }

  void erase(int32_t c) {
    unindex(c);
    const int32_t last = static_cast<int32_t>(cells.size()) - 1;
    if (c != last) {
      unindex(last);
      cells[c] = cells[last];
      if (!weights.empty()) weights[c] = weights[last];
      index(c);
    }
    cells.pop_back();
    if (!weights.empty()) weights.pop_back();
  }

  void index(int32_t c) {
    const uint32_t mask = static_cast<uint32_t>(slots.size()) - 1;
    uint32_t h = hash(cells[c].group) & mask;
    while (slots[h] >= 0) h = (h + 1) & mask;
    slots[h] = c;
  }

  // Removes the slot of cell c, shifting later entries of its probe run back.
  void unindex(int32_t c) {
    const uint32_t mask = static_cast<uint32_t>(slots.size()) - 1;
    uint32_t h = hash(cells[c].group) & mask;
    while (slots[h] != c) h = (h + 1) & mask;
    uint32_t hole = h;
    for (uint32_t j = (hole + 1) & mask; slots[j] >= 0; j = (j + 1) & mask) {
      const uint32_t home = hash(cells[slots[j]].group) & mask;
      // Move the entry at j into the hole unless its home lies cyclically in (hole, j].
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!stays) {
        slots[hole] = slots[j];
        hole = j;
      }
    }
    slots[hole] = -1;
  }

  void grow() {
    const size_t capacity = slots.empty() ? 8 : slots.size() * 2;
    slots.assign(capacity, -1);
    for (int32_t c = 0; c < static_cast<int32_t>(cells.size()); ++c) index(c);
  }
};

}  // namespace kelvarn
