// StateWriter / StateReader: a chain's state as a flat byte string (native layout, checked reads).
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kelvarn {

// FNV-1a over a byte string: the check sum that ends a saved state.
inline uint64_t state_check_sum(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}

// Appends plain values, vectors of them and random engines to a byte string. The bytes are
// read back by the same build on a machine of the same byte order (the workers of a cluster
// run the same version).
class StateWriter {
 public:
  std::string bytes;

  template <class T>
  void put(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(T));
  }
  template <class T>
  void put_vector(const std::vector<T>& values) {
    static_assert(std::is_trivially_copyable_v<T>);
    put(static_cast<uint64_t>(values.size()));
    bytes.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
  }
  void put_flags(const std::vector<bool>& values) {
    put(static_cast<uint64_t>(values.size()));
    for (bool b : values) put(static_cast<uint8_t>(b));
  }
  void put_string(std::string_view text) {
    put(static_cast<uint64_t>(text.size()));
    bytes.append(text);
  }
  // A random engine's whole state, in the text form the standard library defines.
  template <class Engine>
  void put_engine(const Engine& engine) {
    std::ostringstream out;
    out << engine;
    put_string(out.str());
  }
};

// Reads what a StateWriter wrote, in the same order; a read past the end or a length that
// cannot be right throws std::invalid_argument (a damaged state never reads out of bounds).
class StateReader {
 public:
  explicit StateReader(std::string_view bytes_in) : bytes(bytes_in) {}

  std::string_view bytes;
  size_t position = 0;

  template <class T>
  T get() {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, take(sizeof(T)), sizeof(T));
    return value;
  }
  template <class T>
  void get(T& value) {
    value = get<T>();
  }
  template <class T>
  void get_vector(std::vector<T>& values, uint64_t max_size = UINT64_MAX) {
    static_assert(std::is_trivially_copyable_v<T>);
    const uint64_t n = length(sizeof(T), max_size);
    values.resize(n);
    if (n) std::memcpy(values.data(), take(n * sizeof(T)), n * sizeof(T));
  }
  void get_flags(std::vector<bool>& values) {
    const uint64_t n = length(1, UINT64_MAX);
    values.resize(n);
    for (uint64_t i = 0; i < n; ++i) values[i] = get<uint8_t>() != 0;
  }
  std::string_view get_string() {
    const uint64_t n = length(1, UINT64_MAX);
    return std::string_view(take(n), n);
  }
  template <class Engine>
  void get_engine(Engine& engine) {
    std::istringstream in{std::string(get_string())};
    in >> engine;
    if (in.fail()) fail("a random engine's state is damaged");
  }
  bool at_end() const { return position == bytes.size(); }
  [[noreturn]] static void fail(const std::string& what) {
    throw std::invalid_argument("chain state: " + what);
  }

 private:
  const char* take(size_t n) {
    if (n > bytes.size() - position) fail("the bytes end too early");
    const char* at = bytes.data() + position;
    position += n;
    return at;
  }
  uint64_t length(size_t item, uint64_t max_size) {
    const uint64_t n = get<uint64_t>();
    if (n > max_size || n > (bytes.size() - position) / item) fail("a length is out of range");
    return n;
  }
};

}  // namespace kelvarn
