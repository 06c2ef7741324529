// The open files this process and the programs it starts may have, lowered
// for the object's life. The hard limit goes down too, since trovana-cli
// raises its own allowance as far as that limit lets it; without the right
// to raise it again, this process keeps it lowered.
#pragma once

#include <sys/resource.h>

#include <algorithm>

namespace trovana::test {

class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t files) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    struct rlimit lowered = saved_;
    lowered.rlim_cur = std::min(saved_.rlim_cur, files);
    lowered.rlim_max = std::min(saved_.rlim_max, files);
    changed_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~OpenFileLimit() {
    if (changed_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;
  bool changed() const { return changed_; }

 private:
  struct rlimit saved_ {};
  bool changed_ = false;
};

}  // namespace trovana::test
