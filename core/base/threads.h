// Work shared among a few threads started for it.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace trovana {

// Runs `work` on the calling thread and on up to `threads - 1` more, started
// here and joined before the return. Without more threads to be had, fewer
// do the work: `work` takes its share of it from a counter of its own.
template <typename Work>
void run_on_threads(size_t threads, const Work& work) {
  std::vector<std::jthread> helpers;
  for (size_t i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
}

}  // namespace trovana
