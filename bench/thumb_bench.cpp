// thumb_bench: what the card view costs, measured in one process as the
// window would spend it: the card planned, then the thumbnails of its groups
// made in the view's order by a few worker threads through the disk cache,
// each from the group's files in the window's order (thumbnail_candidates,
// the next one tried when a file gives none) at the size the page asks.
//
//   thumb_bench CARD LIBRARY CACHE_DIR [THREADS] [FIRST_SCREEN] [SIZE]
//
// SIZE is the tile's width in device pixels (160 by default), rounded up to
// a step as the window's server rounds it (thumbnail_step).
//
// Prints one line of figures (seconds, counts, KiB):
//   plan=S first=S all=S groups=N made=N none=N peak_kib=K cpu=S size=N
// `first` is when the first FIRST_SCREEN (40) thumbnails were all ready,
// counted from the start (planning included); `all` when every one was;
// `cpu` the processor time of the whole run (user and system), which a busy
// machine changes less than the wall-clock figures.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plan/config.h"
#include "plan/scan.h"
#include "thumbnails/thumbnail_cache.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: thumb_bench CARD LIBRARY CACHE_DIR [THREADS] [FIRST_SCREEN] [SIZE]\n",
               stderr);
    return 2;
  }
  const unsigned threads = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 2;
  const size_t first_screen = argc > 5 ? static_cast<size_t>(std::atoi(argv[5])) : 40;
  const int size = trovana::thumbnail_step(argc > 6 ? std::atoi(argv[6]) : 160);
  const auto start = Clock::now();

  trovana::Config config;
  config.source = argv[1];
  config.destination = argv[2];
  auto plan = trovana::plan_import(config);
  if (!plan.has_value()) {
    std::fprintf(stderr, "thumb_bench: %s\n", plan.error().message.c_str());
    return 1;
  }
  const double plan_s = seconds_since(start);
  std::vector<std::vector<std::string>> primaries;
  for (const auto& group : plan.value().groups) {
    std::vector<std::string> members;
    for (const auto& member : group.group.members) members.push_back(member.path);
    primaries.push_back(trovana::thumbnail_candidates(members));
  }
  plan.value() = {};

  const trovana::ThumbnailCache cache{std::filesystem::path(argv[3])};
  std::atomic<size_t> next{0};
  std::atomic<size_t> made{0}, none{0};
  // Done flags in view order: the first screen is ready when its prefix is.
  std::vector<std::atomic<bool>> done(primaries.size());
  std::mutex mutex;
  double first_s = primaries.empty() ? plan_s : -1;
  size_t ready_prefix = 0;
  const size_t wanted = std::min(first_screen, primaries.size());

  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < primaries.size(); i = next.fetch_add(1)) {
      const auto thumbnail = cache.get_first(primaries[i], size);
      ++(thumbnail.has_value() ? made : none);
      done[i].store(true);
      std::lock_guard lock(mutex);
      while (ready_prefix < wanted && done[ready_prefix].load()) ++ready_prefix;
      if (first_s < 0 && ready_prefix == wanted) first_s = seconds_since(start);
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < std::max(1u, threads); ++t) pool.emplace_back(work);
  for (auto& thread : pool) thread.join();
  const double all_s = seconds_since(start);

  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
  };
  std::printf(
      "plan=%.3f first=%.3f all=%.3f groups=%zu made=%zu none=%zu peak_kib=%ld cpu=%.3f size=%d\n",
      plan_s, first_s, all_s, primaries.size(), made.load(), none.load(), usage.ru_maxrss,
      seconds(usage.ru_utime) + seconds(usage.ru_stime), size);
  return 0;
}
