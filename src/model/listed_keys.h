// Listing and unlisting keys in an unordered list with each listed key's position kept.
#pragma once

#include <cstdint>
#include <vector>

namespace kelvarn {

// Appends `key` to `keys` and records its position in slot[key].
inline void list_key(std::vector<int32_t>& keys, std::vector<int32_t>& slot, int32_t key) {
  slot[key] = static_cast<int32_t>(keys.size());
  keys.push_back(key);
}

// Removes a listed `key`: the last key fills its place; slot[key] becomes -1.
inline void unlist_key(std::vector<int32_t>& keys, std::vector<int32_t>& slot, int32_t key) {
  const int32_t at = slot[key];
  const int32_t last = keys.back();
  keys[at] = last;
  slot[last] = at;
  keys.pop_back();
  slot[key] = -1;
}

}  // namespace kelvarn
