// Test helpers of the vault's tests: a fixed vault key, a clock and random
// source that give the same bytes on every run, stored entries sealed under
// the fixed key, and python3 with a script. Included by the tests alone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/timefmt.h"
#include "platform/process.h"
#include "qel/vault/sealing_internal.h"
#include "qel/vault/vault_internal.h"
#include "testsupport/files_testing.h"

namespace qel::testing {

// The key 00 01 02 ... 1f.
inline vaultKey TestKey() {
  vaultKey k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i);
  return k;
}

inline std::string KeyBytes(const vaultKey& k) {
  return std::string(reinterpret_cast<const char*>(k.data()), k.size());
}

// Writes TestKey() to vault.key in `home`.
inline void WriteTestKey(const std::string& home) {
  ASSERT_TRUE(base::MkdirAll(home, 0700).has_value());
  ASSERT_TRUE(base::WriteFile(base::JoinPath(home, "vault.key"), base::Base64Encode(KeyBytes(TestKey())), 0600));
}

inline base::SysTime At(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(base::SysTime{});
}

// A clock that gives `times` one after another (the last one again when
// they run out), and random bytes counted up from 0xa0 so every nonce
// differs and every run gives the same.
struct FixedDeps {
  explicit FixedDeps(std::vector<std::string> times) {
    auto list = std::make_shared<std::vector<base::SysTime>>();
    for (const auto& t : times) list->push_back(At(t));
    auto next = std::make_shared<size_t>(0);
    auto counter = std::make_shared<uint8_t>(0xa0);
    deps.now = [list, next] {
      size_t i = std::min(*next, list->size() - 1);
      ++*next;
      return (*list)[i];
    };
    deps.random = [counter](size_t n) {
      std::string out(n, '\0');
      for (auto& c : out) c = static_cast<char>((*counter)++);
      return out;
    };
  }
  vaultDeps deps;
};

// What a stored entry holds, its secret in plain text; sealed under
// TestKey() by Stored().
struct Plain {
  std::string kind, label, provider, purpose, endpoint, model, key_var, secret;
  std::string created = "2026-01-01T00:00:00Z";
};

inline storedEntry Stored(const Plain& p) {
  storedEntry e;
  e.Kind = p.kind;
  e.Label = p.label;
  e.Provider = p.provider;
  e.Purpose = p.purpose;
  e.Endpoint = p.endpoint;
  e.Model = p.model;
  e.KeyVar = p.key_var;
  e.CreatedAt = At(p.created);
  if (!p.secret.empty()) {
    auto sealed = vaultSeal(p.secret, TestKey());
    EXPECT_TRUE(sealed.has_value());
    if (sealed) {
      e.Nonce = base::Base64Encode(sealed->nonce);
      e.Ciphertext = base::Base64Encode(sealed->ciphertext);
    }
  }
  return e;
}

// Writes vault.json with `entries` sealed under TestKey() and that key to
// vault.key.
inline void WriteVault(const std::string& home, const std::vector<Plain>& entries) {
  WriteTestKey(home);
  std::vector<storedEntry> stored;
  for (const auto& p : entries) stored.push_back(Stored(p));
  ASSERT_TRUE(writeVaultFile(stored).has_value());
}

// Runs python3 with `code`, `input` on its standard input; returns standard
// output and error, with the exit status appended on failure.
inline std::string Python(const std::string& code, const std::string& input = "") {
  auto py = platform::LookPath("python3");
  if (!py) return "no python3";
  platform::ProcessSpec spec;
  spec.program = *py;
  spec.args = {"-c", code};
  spec.env = platform::CurrentEnviron();
  spec.env.push_back("PYTHONDONTWRITEBYTECODE=1");
  spec.stdin_data = input;
  spec.stderr_to_stdout = true;
  auto p = platform::Process::Start(spec);
  if (!p) return p.error().message();
  std::string out = testsupport::ReadStream((*p)->stdout_fd());
  auto st = (*p)->Wait();
  if (!st) out += "\n" + st.error().message();
  return out;
}

}  // namespace qel::testing
