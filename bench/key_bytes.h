// The bytes a terminal got for each key typed, as a benchmark's counters: the mean and the most
// for one key. Used by term_bench and command_window_bench.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <string>

namespace bench {

struct KeyBytes {
  std::size_t bytes = 0;
  std::size_t most = 0;
  std::size_t keys = 0;

  void add(std::size_t n) {
    bytes += n;
    most = std::max(most, n);
    ++keys;
  }
  // Counters bytes_per_<key> and most_bytes_per_<key>.
  void report(benchmark::State& state, const std::string& key) const {
    state.counters["bytes_per_" + key] = static_cast<double>(bytes) / static_cast<double>(keys);
    state.counters["most_bytes_per_" + key] = static_cast<double>(most);
  }
};

}  // namespace bench
