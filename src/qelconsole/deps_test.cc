// New's defaults of the dependency record.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qelconsole/console.h"
#include "qelconsole/console_testing.h"
#include "qelconsole_generated/deps_fields.h"

namespace qelconsole {
namespace {

// Every field of every topic, as the build reads them from the topic
// headers (scripts/list_deps_fields.py). The listed fields' sizes add up to
// each topic's, and the topics' to the whole record's, so a field the
// listing missed fails here instead of going unchecked.
template <typename Topic>
constexpr size_t listedBytes() {
  size_t n = 0;
#define ORVEL_ADD_FIELD(T, F) \
  if constexpr (std::is_same_v<Topic, T>) n += sizeof(T::F);
  ORVEL_DEPS_FUNCTIONS(ORVEL_ADD_FIELD)
  ORVEL_DEPS_VALUES(ORVEL_ADD_FIELD)
#undef ORVEL_ADD_FIELD
  return n;
}
#define ORVEL_CHECK_TOPIC(T) static_assert(sizeof(T) == listedBytes<T>(), #T " has a field the listing misses");
ORVEL_DEPS_TOPICS(ORVEL_CHECK_TOPIC)
#undef ORVEL_CHECK_TOPIC
#define ORVEL_ADD_TOPIC(T) +sizeof(T)
static_assert(sizeof(Deps) == 0 ORVEL_DEPS_TOPICS(ORVEL_ADD_TOPIC), "Deps has a topic or field the listing misses");
#undef ORVEL_ADD_TOPIC

// Whether a field holds something: a function, a text or a browser session.
// (A lambda, not a function: a call of it looks up nothing in the fields'
// types, some of which the topic headers only declare.)
constexpr auto filled = []<typename T>(const T& field) -> bool {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, BrowserSession>) {
    return !field.empty();
  } else {
    return bool(field);
  }
};

TEST(Deps, EachTopicIsDefaultedAndGivenFieldsStay) {
  Deps given;
  int envCalls = 0;
  given.VaultEnvForPurpose = [&](const std::string& purpose) -> base::Result<std::map<std::string, std::string>> {
    envCalls++;
    EXPECT_EQ(purpose, "chat");
    return base::Fail(base::Error::New("vault locked"));
  };
  given.ServerURL = [] { return std::string("http://given"); };
  given.LaunchSecret = "key";
  auto s = New(given);
  const Deps& d = ServerPeer::deps(*s);
  // The fields New leaves as they were given: the shell's own. Every other
  // field, given or not, is set afterwards; field by field, so that a
  // topic's defaults file that forgets one is named.
  const std::set<std::string> shells = {"Session",      "SignInStart",    "SignInVerify",   "SignOut",
                                        "OpenURL",      "Opened",         "RequestRestart", "CurrentVersion",
                                        "LaunchSecret", "KeylessForTests"};
  std::set<std::string> listed;
#define ORVEL_CHECK_FIELD(T, F)                                                                       \
  listed.insert(#F);                                                                                  \
  if (shells.contains(#F)) {                                                                          \
    EXPECT_EQ(filled(d.T::F), filled(given.T::F)) << #T "::" #F " is the shell's and has no default"; \
  } else {                                                                                            \
    EXPECT_TRUE(filled(d.T::F)) << #T "::" #F " has no default";                                      \
  }
  ORVEL_DEPS_FUNCTIONS(ORVEL_CHECK_FIELD)
  ORVEL_DEPS_VALUES(ORVEL_CHECK_FIELD)
#undef ORVEL_CHECK_FIELD
  for (const auto& name : shells) EXPECT_TRUE(listed.contains(name)) << name << " is no field of any topic";
  EXPECT_EQ(d.ServerURL(), "http://given");
  // The model call uses the VaultEnvForPurpose it was given, and its error.
  auto reply = d.MasterLLM(base::Context::Background(), {}, {}, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(), "vault locked");
  EXPECT_EQ(envCalls, 1);
  // Dictation is the models' own transcription.
  auto heard = d.Transcribe(base::Context::Background(), "", {});
  ASSERT_FALSE(heard);
  EXPECT_EQ(heard.error().message(), "orvel master STT: no audio to transcribe");
  EXPECT_TRUE(d.VaultResolve({}));  // nothing to look up
}

// The test library's record (console_testing.h): the topics a test set
// arrive whole, through a helper's record of fewer topics as well; a
// stand-in fills only what they left empty; New defaults the rest.
TEST(Deps, TheTestLibraryKeepsWhatATestSetAndStandInsFillOnlyTheRest) {
  using Env = std::map<std::string, std::string>;
  DepsOf<RunDeps, NoVault> helper;
  helper.Resolve = [](const std::string&) -> base::Result<qel::InstalledAgent> {
    return base::Fail(base::Error::New("from the helper"));
  };
  DepsOf<RunDeps, VaultDeps, NoVault, NoMCPServers> given = helper;
  given.VaultResolve = [](const std::vector<std::string>&) { return base::Result<Env>(Env{{"K", "given"}}); };
  auto s = newConsole(given);
  const Deps& d = ServerPeer::deps(*s);
  EXPECT_EQ(d.Resolve("x").error().message(), "from the helper");
  auto resolved = d.VaultResolve({"K"});
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (Env{{"K", "given"}}));
  EXPECT_EQ(d.VaultRunEnv().value(), Env{});
  EXPECT_TRUE(d.VaultList().value().empty());
  EXPECT_TRUE(d.MCPServers().value().empty());
  EXPECT_TRUE(d.RunFolder && d.ServerURL);  // New's defaults
  ServerPeer::close(*s);
}

}  // namespace
}  // namespace qelconsole
