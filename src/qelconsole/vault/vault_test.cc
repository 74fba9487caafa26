// The Vault page's key and endpoint forms over real HTTP: with the vault
// faked in their topics for the tables, and over the real vault in a temporary
// home folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "httpserver/form.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/vault/vault_internal.h"
#include "qelconsole/vault/vault_testing.h"
#include "testsupport/home_testing.h"

namespace qelconsole {
namespace {

// Pins which of the two vault calls the delete route makes. A purpose that is not blank leads to
// delete-entry, which removes that one pairing; a blank or absent one leads to delete, by label
// alone. "++" decodes to two spaces and so counts as blank.
TEST(VaultDelete, Table) {
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string said;  // the flash (303) or the plain body (400)
    // Compared as a whole, so an empty list requires that the vault was not called.
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"/vault/OPENAI_API_KEY/delete",
       "purpose=chat",
       303,
       "removed OPENAI_API_KEY",
       {"delete-entry OPENAI_API_KEY|chat"}},
      {"/vault/OPENAI_API_KEY/delete", "purpose=++", 303, "removed OPENAI_API_KEY", {"delete OPENAI_API_KEY"}},
      {"/vault/OPENAI_API_KEY/delete", "", 303, "removed OPENAI_API_KEY", {"delete OPENAI_API_KEY"}},
      // A label with a slash travels as one escaped segment.
      {"/vault/a%2Fb/delete", "purpose=any", 303, "removed a/b", {"delete-entry a/b|any"}},
      {"/vault/%20%20/delete", "purpose=chat", 400, "label is required\n", {}},
      // A form that does not parse deletes nothing (it may have named a
      // purpose).
      {"/vault/OPENAI_API_KEY/delete", "purpose=%zz", 400, "", {}},
      {"/vault/OPENAI_API_KEY/delete", "purpose=chat;x", 400, "", {}},
  };
  for (const Case& k : cases) {
    // A fresh fake for each case keeps one case's calls out of the next one's log. It is declared
    // before the console because the functions from deps() hold a pointer to it.
    FakeVault v;
    ServedConsole c{v.deps()};
    auto res = c.fetch("POST", k.target, kForm, k.body);
    EXPECT_EQ(res.status, k.status) << k.target << " " << k.body;
    // A 303 carries its message in the flash, a 400 in its plain body. An empty said on a 400
    // stands for a form that does not parse: only the start of the message is pinned, not the
    // parser's detail.
    if (k.status == 303) {
      EXPECT_EQ(flashOf(res, "/vault").ok, k.said);
    } else if (!k.said.empty()) {
      EXPECT_EQ(res.body, k.said);
    } else {
      EXPECT_TRUE(res.body.starts_with("bad form: ")) << res.body;
    }
    EXPECT_EQ(v.log, k.log) << k.target << " " << k.body;
  }
}

// The fake logs a call before it answers with err, so the test sees both what reached the vault
// and what the page makes of the refusal.
TEST(VaultAdd, RefusedAddKeepsTheFormButNoSecret) {
  FakeVault v;
  // The known error is wrapped, so the page has to recognise it through the wrapping to give its
  // own sentence about an existing key.
  v.err = base::Wrap(qel::ErrVaultEntryExists, "qel: add");
  ServedConsole c{v.deps()};
  auto res = c.fetch("POST", "/vault", kForm,
                     "label=+GROQ_API_KEY+&provider=groq&value=gsk_SECRETVALUE&note=NOTE-TEXT&purpose=chat&model=m1");
  EXPECT_EQ(res.status, 422);
  // "+GROQ_API_KEY+" decodes to the name with a space on each side; the log shows that the label
  // was trimmed before the vault got it.
  EXPECT_EQ(v.log, std::vector<std::string>{"add GROQ_API_KEY|groq|gsk_SECRETVALUE|NOTE-TEXT|chat|m1"});
  EXPECT_NE(res.body.find("a key labeled GROQ_API_KEY already exists for that purpose in your vault"),
            std::string::npos);
  EXPECT_NE(res.body.find("value=\"GROQ_API_KEY\""), std::string::npos);
  EXPECT_NE(res.body.find("<option value=\"groq\" data-base-url=\"https://api.groq.com/openai/v1\""),
            std::string::npos);
  EXPECT_NE(res.body.find("value=\"m1\""), std::string::npos);
  // The secret and the note did reach the vault, as the log shows, yet neither may come back in
  // the refused form. Searching for a part of the value also catches a page that shows it cut
  // short.
  EXPECT_EQ(res.body.find("SECRETVALUE"), std::string::npos);
  EXPECT_EQ(res.body.find("NOTE-TEXT"), std::string::npos);

  // The running console sees the new error, since the fake's functions read err at the time of the
  // call. An error that is not the known one is shown in its own words.
  v.err = base::Error::New("qel: a value is required");
  auto other = c.fetch("POST", "/vault", kForm, "label=X&value=");
  EXPECT_EQ(other.status, 422);
  EXPECT_NE(other.body.find("qel: a value is required"), std::string::npos);

  // "%zz" is no valid escape, so the form fails before any field is read: 400 instead of the 422
  // of a refused add.
  auto bad = c.fetch("POST", "/vault", kForm, "label=%zz");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.body.starts_with("bad form: "));
}

// The label is sent empty, so the message has to name the variable that is used in its place,
// OPENAI_BASE_URL, and not a blank.
TEST(VaultAddEndpoint, RefusedAddNamesTheDefaultVariable) {
  FakeVault v;
  v.err = base::Wrap(qel::ErrVaultEntryExists, "qel: add");
  ServedConsole c{v.deps()};
  auto res = c.fetch("POST", "/vault/local", kForm,
                     "label=&runtime=ollama&endpoint=+http://127.0.0.1:11434/v1+&key_var=MY_KEY&api_key=sk-HIDDEN"
                     "&model=llama3&purpose=chat");
  EXPECT_EQ(res.status, 422);
  EXPECT_NE(res.body.find("a vault entry named OPENAI_BASE_URL already exists for that purpose \u2014 remove it "
                          "first, pick another variable name, or choose a different purpose"),
            std::string::npos);
  // The endpoint was sent with a space on each side and comes back trimmed.
  EXPECT_NE(res.body.find("value=\"http://127.0.0.1:11434/v1\""), std::string::npos);
  EXPECT_NE(res.body.find("value=\"MY_KEY\""), std::string::npos);
  EXPECT_NE(res.body.find("<details open>"), std::string::npos);  // the advanced group with its values
  EXPECT_EQ(res.body.find("sk-HIDDEN"), std::string::npos);

  // An empty error makes the fake answer with success. This post leaves out the label and the key
  // fields, so it also shows that an endpoint alone is enough, and the flash names it trimmed.
  v.err = {};
  auto ok = c.fetch("POST", "/vault/local", kForm, "endpoint=+http://127.0.0.1:8000/v1&runtime=vllm");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(flashOf(ok, "/vault").ok, "connected http://127.0.0.1:8000/v1 \u2014 agents now run on your local model");
}

// Covers an endpoint that cannot be reached, one that lists models and one that answers with an
// empty list, which counts as reachable but gets its own advice.
TEST(VaultTestEndpoint, Outcomes) {
  struct Case {
    base::Result<std::vector<std::string>> models;
    std::string shown;
  };
  const Case cases[] = {
      {base::Fail(base::Error::New("qel: couldn't reach http://x/models")),
       "Couldn't connect: qel: couldn't reach http://x/models"},
      {std::vector<std::string>{"llama3", "qwen"}, "Reachable \u2014 serving llama3, qwen"},
      {std::vector<std::string>{},
       "Reachable \u2014 but the server listed no models. Pull or serve a model, then your agents can use it."},
  };
  for (const Case& k : cases) {
    FakeVault v;
    auto d = v.deps();
    std::string gotKey;
    // FakeVault does not fill this function, so the test supplies it. It captures by reference;
    // gotKey is declared before the console and thus outlives it.
    d.TestEndpoint = [&](const base::Context&, const std::string&, const std::string& key) {
      gotKey = key;
      return k.models;
    };
    ServedConsole c{d};
    auto res = c.fetch("POST", "/vault/local/test", kForm, "endpoint=http://x&api_key=+sk-KEEP+&runtime=vllm");
    // A failed connection is still a 200: the test itself ran, and its outcome is part of the
    // page.
    EXPECT_EQ(res.status, 200);
    // The expected text is escaped first because the page holds the apostrophe of "Couldn't" in
    // its escaped form.
    EXPECT_NE(res.body.find(html::Escape(k.shown)), std::string::npos) << k.shown;
    EXPECT_EQ(gotKey, " sk-KEEP ");  // the key is not trimmed
    EXPECT_EQ(res.body.find("sk-KEEP"), std::string::npos);
    // The chosen runtime stays selected, so the same form can go on to be saved.
    EXPECT_NE(res.body.find("<option value=\"vllm\" data-base-url=\"http://localhost:8000/v1\" selected>"),
              std::string::npos);
    // Testing an endpoint must not store it.
    EXPECT_TRUE(v.log.empty());
  }
}

// Calls fillVaultEntries directly, without HTTP, to check the row values themselves and not their
// markup.
TEST(VaultRows, ProvidersModelsAndPurposes) {
  FakeVault v;
  // One minute before midnight UTC: a date formed in a zone east of UTC would read 2025-03-08, so
  // the check on CreatedAt below also pins the zone.
  auto at = *base::ParseRFC3339("2025-03-07T23:59:00Z");
  // The rows pair a known provider, an unknown one and one without a base URL with the purposes
  // "chat", "any" and "weird". The fourth is of the other kind and has to land in Endpoints.
  v.entries = {
      {"key", "GROQ_API_KEY", "groq", "chat", "", "", "", "", at},
      {"key", "ODD_KEY", "nowhere", "any", "n", "", "own-model", "", at},
      {"key", "COMPAT_KEY", "openai-compatible", "weird", "", "", "", "", at},
      {"endpoint", "OPENAI_BASE_URL", "ollama", "stt", "", "http://127.0.0.1:11434/v1", "", "OPENAI_API_KEY", at},
  };
  vaultData d = newVaultData();
  auto deps = v.deps();
  // The fake's deps object joins the topics, so the same object serves for both arguments.
  fillVaultEntries(deps, deps, d);
  // These two must stop the test on failure, because the lines below index into the lists.
  ASSERT_EQ(d.Entries.size(), 3u);
  ASSERT_EQ(d.Endpoints.size(), 1u);
  EXPECT_EQ(d.Entries[0].Endpoint, "https://api.groq.com/openai/v1");
  EXPECT_FALSE(d.Entries[0].Model.empty());  // the provider's default model
  EXPECT_EQ(d.Entries[0].PurposeLabel, purposeBadge("chat"));
  // An unknown provider offers no endpoint, but the model stored with the key is still shown.
  EXPECT_EQ(d.Entries[1].Endpoint, "");
  EXPECT_EQ(d.Entries[1].Model, "own-model");
  // The purpose "any" gets no badge, while one that is not known, "weird" below, is shown as it
  // is.
  EXPECT_EQ(d.Entries[1].PurposeLabel, "");
  EXPECT_EQ(d.Entries[2].Endpoint, "");  // the provider row has no base URL
  EXPECT_EQ(d.Entries[2].Model, "");
  EXPECT_EQ(d.Entries[2].PurposeLabel, "weird");
  EXPECT_EQ(d.Entries[0].CreatedAt, "2025-03-07");
  EXPECT_EQ(d.Endpoints[0].KeyVar, "OPENAI_API_KEY");

  // A listing that fails extends the banner and fills no rows at all.
  deps.VaultList = [] {
    return base::Result<std::vector<VaultEntry>>(base::Fail(base::Error::New("qel: read vault: x")));
  };
  vaultData e = newVaultData();
  // An earlier message has to survive: the new one is added after it with a space between.
  e.FlashErr = "earlier";
  fillVaultEntries(deps, deps, e);
  EXPECT_EQ(e.FlashErr, "earlier qel: read vault: x");
  EXPECT_TRUE(e.Entries.empty() && e.Endpoints.empty() && e.MCPServers.empty());
}

TEST(VaultPage, LabelQueryFillsTheKeyForm) {
  FakeVault v;
  ServedConsole c{v.deps()};
  auto res = c.fetch("GET", "/vault?label=+GROQ_API_KEY+");
  EXPECT_EQ(res.status, 200);
  // The search text spans several attributes, so the value is tied to the key form's label input
  // and cannot match elsewhere. It also shows that the label from the query is trimmed.
  EXPECT_NE(res.body.find("id=\"key-label\" name=\"label\" type=\"text\" placeholder=\"OPENAI_API_KEY\" "
                          "value=\"GROQ_API_KEY\""),
            std::string::npos);
  EXPECT_NE(res.body.find("No keys yet"), std::string::npos);
}

TEST(VaultAdd, SuccessArmsTheSyncOnlyWhenSyncIsOn) {
  for (bool on : {false, true}) {
    FakeVault v;
    v.syncOn = on;
    ServedConsole c{v.deps()};
    // A minute is far longer than the test takes, so an armed sync is still waiting when pending()
    // is read instead of having run already.
    ServerPeer::setSyncDelay(*c.console, std::chrono::milliseconds(60000));
    auto res = c.fetch("POST", "/vault", kForm, "label=K&value=v");
    EXPECT_EQ(res.status, 303);
    EXPECT_EQ(flashOf(res, "/vault").ok, "saved K to your vault");
    EXPECT_EQ(ServerPeer::syncer(*c.console).pending(), on);
    // Drops the sync armed by the add. Without this, the last check would find that one still
    // pending when sync is on.
    ServerPeer::syncer(*c.console).stop();
    // The test of an endpoint never asks for a sync.
    auto d = v.deps();
    (void)c.fetch("POST", "/vault/local/test", kForm, "endpoint=http://127.0.0.1:1/v1");
    EXPECT_FALSE(ServerPeer::syncer(*c.console).pending());
  }
}

// The page over the real vault: what was added is listed, its secret is in
// no page.
TEST(VaultRealVault, AddListDeleteWithoutSecrets) {
  // Declared before the console, so the temporary home is in place for as long as the console
  // exists.
  testsupport::TempHome home;
  ServedConsole c;
  auto add =
      c.fetch("POST", "/vault", kForm, "label=GROQ_API_KEY&provider=groq&value=gsk_abcdefSECRET123&purpose=chat");
  ASSERT_EQ(add.status, 303) << add.body;
  // Same label and purpose with another secret: the second add is refused and does not replace the
  // first.
  auto dup =
      c.fetch("POST", "/vault", kForm, "label=GROQ_API_KEY&provider=groq&value=gsk_abcdefSECRET456&purpose=chat");
  EXPECT_EQ(dup.status, 422);
  EXPECT_NE(dup.body.find("a key labeled GROQ_API_KEY already exists"), std::string::npos);
  auto ep = c.fetch("POST", "/vault/local", kForm,
                    "runtime=ollama&endpoint=http://127.0.0.1:11434/v1&api_key=sk-LOCALSECRET&purpose=any");
  ASSERT_EQ(ep.status, 303) << ep.body;
  auto page = c.fetch("GET", "/vault");
  EXPECT_NE(page.body.find("GROQ_API_KEY"), std::string::npos);
  EXPECT_NE(page.body.find("Connected local models"), std::string::npos);
  // The secrets posted above all contain this word, so one search covers the stored key, the
  // refused one and the endpoint's key.
  EXPECT_EQ(page.body.find("SECRET"), std::string::npos);
  // The key was stored for "chat". On delete, "any" is a purpose like the others and not a
  // wildcard, so nothing matches and the key stays for the next delete.
  auto del = c.fetch("POST", "/vault/GROQ_API_KEY/delete", kForm, "purpose=any");
  EXPECT_EQ(flashOf(del, "/vault").err, "qel: no vault key with that label");
  del = c.fetch("POST", "/vault/GROQ_API_KEY/delete", kForm, "purpose=chat");
  EXPECT_EQ(flashOf(del, "/vault").ok, "removed GROQ_API_KEY");
  page = c.fetch("GET", "/vault");
  EXPECT_EQ(page.body.find("GROQ_API_KEY"), std::string::npos);
}

// A lost vault.key is said at the top of the page as soon as the page is
// opened, while sealed values remain; a new key is not made behind the
// person's back.
TEST(VaultRealVault, MissingKeyIsSaidOnThePage) {
  testsupport::TempHome home;
  ServedConsole c;
  ASSERT_EQ(c.fetch("POST", "/vault", kForm, "label=GROQ_API_KEY&provider=groq&value=gsk_abcdef123").status, 303);
  auto before = c.fetch("GET", "/vault");
  // Checked before the key is removed, so that the message found later can only come from its
  // loss.
  EXPECT_EQ(before.body.find("is missing"), std::string::npos);
  const std::string key = base::JoinPath(home.path(), "vault.key");
  ASSERT_TRUE(base::RemoveAll(key));
  auto page = c.fetch("GET", "/vault");
  EXPECT_EQ(page.status, 200);
  // A search that finds nothing gives npos, the largest size_t, so the comparison with said also
  // fails when there is no banner.
  size_t banner = page.body.find("class=\"flash err\"");
  size_t said = page.body.find("vault key at " + key + " is missing");
  ASSERT_NE(said, std::string::npos) << page.body;
  EXPECT_LT(banner, said);
  EXPECT_LT(said, page.body.find("<h1>Vault</h1>"));
  // The label is still listed although the sealed value can no longer be opened.
  EXPECT_NE(page.body.find("GROQ_API_KEY"), std::string::npos);
  EXPECT_FALSE(base::PathExists(key));
}

// Values that no variable or header can carry are refused by the forms
// over the real vault and registry, shown as typed (or as near as a page
// can show them), and nothing is stored: a label with "=" could never be
// set, and one in invalid UTF-8 would be stored changed while the page
// said it was saved.
TEST(VaultRealVault, ValuesNoVariableOrHeaderCanCarryAreRefused) {
  testsupport::TempHome home;
  ServedConsole c;
  // Written as it stands in the page, with quotes and apostrophe escaped. The messages for the
  // key's label and for both endpoint variables end in this same text.
  const std::string label =
      "can&#39;t contain &#34;=&#34;, a NUL character or invalid UTF-8 \u2014 use the exact variable name the agent "
      "reads";
  struct Case {
    std::string route, body, said;
  };
  // Once decoded, %3D is "=", %FF is a byte that UTF-8 never uses, %00 is NUL and %C3 opens a
  // two-byte character that does not follow. %0D%0A is a line break, which in a header value would
  // begin a further header.
  const Case cases[] = {
      {"/vault", "label=A%3DB&provider=openai&value=sk-1", "qel: the label " + label},
      {"/vault", "label=%3DB&provider=openai&value=sk-1", "qel: the label " + label},
      {"/vault", "label=A%FFB&provider=openai&value=sk-1", "qel: the label " + label},
      {"/vault", "label=A%00B&provider=openai&value=sk-1", "qel: the label " + label},
      {"/vault/local", "label=URL%3DX&endpoint=http://127.0.0.1:11434/v1", "qel: the base-URL variable " + label},
      {"/vault/local", "key_var=K%C3&endpoint=http://127.0.0.1:11434/v1", "qel: the api-key variable " + label},
      {"/vault/mcp", "label=t&base_url=http://127.0.0.1:7&auth_kind=bearer&secret=tok%0D%0AX-Evil:+1",
       "qel: the secret holds a control character and cannot be sent"},
      {"/vault/mcp", "label=t&base_url=http://127.0.0.1:7&auth_kind=header&auth_header_name=X+Key&secret=s",
       "qel: header name &#34;X Key&#34; can&#39;t be sent over HTTP \u2014 use letters, digits and - (for example "
       "X-API-Key)"},
  };
  for (const Case& k : cases) {
    auto res = c.fetch("POST", k.route, kForm, k.body);
    EXPECT_EQ(res.status, 422) << k.body;
    EXPECT_NE(res.body.find(k.said), std::string::npos) << k.body;
    // Only the bearer secret holds this text, so finding it would mean that a refused secret was
    // written back into the page.
    EXPECT_EQ(res.body.find("X-Evil"), std::string::npos) << k.body;
  }
  // Looked at once after all the posts, as they share one home. The lock files are in the list
  // too, so the refusals have to come before the stores are even locked.
  for (std::string name : {"vault.json", "vault.key", "mcp-servers.json", ".vault.lock", ".mcp-servers.lock"}) {
    EXPECT_FALSE(base::PathExists(base::JoinPath(home.path(), name))) << name;
  }
}

}  // namespace
}  // namespace qelconsole
