// What the keeper of a child's process tree costs a run: a trivial program
// started, read to its end and collected the way a run does it (no
// threads, one read loop), as a plain child and as one with die_with_parent
// (its keeper in between), the two in alternating order:
//
//   build/src/platform/process_keeper_bench [rounds] [open descriptors]
//
// The second figure opens that many more descriptors first (a console with
// many connections), which the keeper's clone copies and closes. Medians
// and 95th percentiles per run, in microseconds, and the difference.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

double runOnce(const std::string& program, bool die) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.env = {"PATH=/usr/bin:/bin"};
  spec.stdin_data = "{}";
  spec.no_threads = true;
  spec.die_with_parent = die;
  auto t = std::chrono::steady_clock::now();
  auto p = platform::Process::Start(spec);
  if (!p) {
    fmt::print(stderr, "{}\n", p.error().message());
    std::exit(1);
  }
  (*p)->ReadOutputs([](int, std::string_view) {});
  if (!(*p)->Wait()) std::exit(1);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count();
}

struct Figures {
  double median, p95;
};

Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 95 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  int fds = argc > 2 ? std::atoi(argv[2]) : 0;
  for (int i = 0; i < fds; i++) {
    if (::open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) return 1;
  }
  const std::string program = "/bin/true";
  std::vector<double> plain, kept;
  plain.reserve(rounds);
  kept.reserve(rounds);
  for (int i = 0; i < rounds; i++) {
    bool kept_first = i % 2 == 0;
    (kept_first ? kept : plain).push_back(runOnce(program, kept_first));
    (kept_first ? plain : kept).push_back(runOnce(program, !kept_first));
  }
  auto a = figures(plain), b = figures(kept);
  fmt::print("{} runs of {} each way, {} more descriptors open\n", rounds, program, fds);
  fmt::print("{:<44} median {:7.1f} us   p95 {:7.1f} us\n", "a plain child", a.median, a.p95);
  fmt::print("{:<44} median {:7.1f} us   p95 {:7.1f} us\n", "die_with_parent: under a keeper", b.median, b.p95);
  fmt::print("{:<44} median {:+7.1f} us\n", "the keeper's cost", b.median - a.median);
  return 0;
}
