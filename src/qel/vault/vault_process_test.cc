/*
 * Forks child processes that add to one vault from several threads at once, then checks in the
 * parent what reached the disk. A pipe holds the children back until both are forked, so that
 * their first adds meet while nothing exists yet. The children answer only through their exit
 * status, since a failed expectation in a child would not reach the parent's test result. After
 * both have ended, the parent reads the file back and opens the secrets through the vault's public
 * calls.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "qel/vault/endpoints.h"
#include "qel/vault/vault.h"
#include "qel/vault/vault_internal.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"

namespace qel {
namespace {

// Two processes of four threads each, adding 25 entries per thread at the
// same moment into a home folder that does not exist yet: no add is lost,
// one key is made, and every entry opens with it.
TEST(VaultProcesses, ConcurrentAddsLoseNothing) {
  constexpr int kProcs = 2, kThreads = 4, kEach = 25;
  testsupport::TempHome home("home");
  auto label = [](int p, int t, int i) {
    return "K_" + std::to_string(p) + "_" + std::to_string(t) + "_" + std::to_string(i);
  };
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      // End of file arrives only when the last copy of the write end is closed, so each child must
      // close its own first or it would wait for itself for good.
      if (::read(go[0], &c, 1) != 0) ::_exit(2);  // the start: the pipe's close
      std::atomic<bool> ok{true};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
          for (int i = 0; i < kEach; i++) {
            std::string l = label(p, t, i);
            // Of the 25 indexes, 0, 5, 10, 15 and 20 add endpoints and the other 20 add keys.
            bool endpoint = i % 5 == 0;
            auto s = endpoint ? VaultAddEndpoint(l, "", "http://h/v1", "", "secret-" + l, "", "", "")
                              : VaultAdd(l, "openai", "secret-" + l, "", i % 2 ? "chat" : "", "");
            if (!s) ok = false;
          }
        });
      for (auto& th : threads) th.join();
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // Both children have been waited for, so this read can do without the vault lock.
  auto entries = readVaultFile();
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  std::vector<std::string> got, want, keys;
  for (const auto& e : *entries) got.push_back(e.Label);
  for (int p = 0; p < kProcs; p++)
    for (int t = 0; t < kThreads; t++)
      for (int i = 0; i < kEach; i++) {
        want.push_back(label(p, t, i));
        if (i % 5 != 0) keys.push_back(label(p, t, i));
      }
  // The order in the file depends on how the adds interleaved. Sorted lists, unlike sets, would
  // also show a label stored twice.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(testsupport::Entries(home.path()), (std::vector<std::string>{".vault.lock", "vault.json", "vault.key"}));
  auto secrets = VaultResolve(keys);
  ASSERT_TRUE(secrets.has_value()) << secrets.error().message();
  ASSERT_EQ(secrets->size(), keys.size());
  for (const auto& k : keys) EXPECT_EQ(secrets->at(k), "secret-" + k);
  auto env = VaultRunEnv();
  ASSERT_TRUE(env.has_value()) << env.error().message();
  // 2 * 4 * 5 = 40 endpoint variables and one more make 41; the 160 key entries add none.
  EXPECT_EQ(env->size(), static_cast<size_t>(kProcs * kThreads * (kEach / 5) + 1));  // + the shared key variable
}

}  // namespace
}  // namespace qel
