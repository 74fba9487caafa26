// What it costs a run to have its wrapper, the way runs get it now and the
// ways they might:
//
//   build/src/qel/run/wrapper_check_bench [rounds]
//
// 1. StagedWrapper::Hold on a sound copy: the folder and the file opened
//    without following links, their owner and mode checked, the file held
//    and read whole and compared with the program's own bytes.
// 2. The same open and read with a SHA-256 of what was read (by hand, as a
//    small file is hashed) compared with the wrapper's digest instead.
// 3. Writing the wrapper into a folder of its own and removing it again,
//    as every run did when each run folder had its own copy.
// Medians and 95th percentiles per run, in microseconds.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "agentrun/wrapper.h"
#include "base/crypto.h"
#include "base/files.h"
#include "qel/run/wrapper_stage.h"

namespace {

void report(const char* what, int rounds, const std::function<void()>& once) {
  std::vector<double> us;
  us.reserve(rounds);
  for (int i = 0; i < rounds; i++) {
    auto t = std::chrono::steady_clock::now();
    once();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
  }
  std::sort(us.begin(), us.end());
  fmt::print("{:<58} median {:7.1f} us   p95 {:7.1f} us\n", what, us[us.size() / 2], us[us.size() * 95 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
  char tmpl[] = "/tmp/wrapper-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string home = tmpl;
  {
    auto first = qel::StagedWrapper::Hold(home);
    if (!first) {
      fmt::print(stderr, "{}\n", first.error().message());
      return 1;
    }
  }
  report("kept copy: checked against the program's bytes (now)", rounds, [&] {
    auto held = qel::StagedWrapper::Hold(home);
    if (!held || held->written()) std::abort();
  });
  const std::string path = base::JoinPath(base::JoinPath(home, qel::kWrapperDir), qel::stagedWrapperName());
  report("kept copy: read and checked by its SHA-256", rounds, [&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    std::string buf(agentrun::WrapperSource.size() + 1, '\0');
    ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
    ::close(fd);
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    if (base::Sha256Hex(buf) != agentrun::WrapperSourceSha256) std::abort();
  });
  const std::string run = base::JoinPath(home, "run");
  if (!base::MkdirAll(run, 0700)) return 1;
  const std::string copy = base::JoinPath(run, "wrapper.py");
  report("a copy per run folder: written, then removed (before)", rounds, [&] {
    if (!base::WriteFile(copy, agentrun::WrapperSource, 0600)) std::abort();
    ::unlink(copy.c_str());
  });
  (void)base::RemoveAll(home);
  return 0;
}
