// The MCP server forms of the Vault page and the OAuth routes, with the
// registry and the connection functions faked in their topic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "httpserver/form.h"
#include "qel/mcp/damaged_testing.h"
#include "qelconsole/console_testing.h"
#include "qelconsole/vault/vault_internal.h"
#include "qelconsole/vault/vault_testing.h"
#include "testsupport/files_testing.h"
#include "testsupport/home_testing.h"

namespace qelconsole {
namespace {

// The MCP forms are tried with sync on: what changes the registry arms the
// debounced sync, nothing else may.
struct FakeMCP : FakeVault {
  // With sync switched on in the fake, a pending syncer tells that the handler called syncSoon.
  // The checks below that nothing is pending depend on it.
  FakeMCP() { syncOn = true; }
};

// Each case sends one callback to a fresh console and compares the flash of the redirect and the
// calls that the fake recorded. The log matters as much as the text: it shows whether the handler
// asked the connection functions at all.
TEST(OAuthCallback, Table) {
  struct Case {
    std::string query;
    // The flag sets the fake's error, which MCPConnectRefused returns too: the forged case carries
    // an error in its query, sets the flag and expects only "refused forged" in the log.
    bool fails;  // MCPConnectComplete fails
    std::string ok, err;
    // The expected calls, "refused STATE" or "complete STATE|CODE". An empty list means the
    // handler answered by itself, because the state or the code was blank after trimming.
    std::vector<std::string> log;
  };
  // A plus sign in a query decodes to a space and the handler trims its fields. So "+++" is an
  // empty description and adds no ": " to the reason, "state=+" counts as missing, and "+s1+"
  // reaches MCPConnectComplete as "s1".
  const Case cases[] = {
      {"error=access_denied&error_description=user+said+no&state=s1",
       false,
       "",
       "the authorization was refused (access_denied: user said no)",
       {"refused s1"}},
      {"error=access_denied&error_description=+++&state=s1",
       false,
       "",
       "the authorization was refused (access_denied)",
       {"refused s1"}},
      // An error wins over a code that came with it.
      {"error=server_error&state=s&code=c", false, "", "the authorization was refused (server_error)", {"refused s"}},
      // The authorization server's words are shown only for an attempt
      // this console started: anyone can send a browser to the callback.
      {"error=access_denied&error_description=call+0800+to+restore+your+account",
       false,
       "",
       "the authorization response was incomplete",
       {}},
      {"error=access_denied&error_description=call+0800&state=forged",
       true,
       "",
       "qel: this authorization link is no longer valid \u2014 start again",
       {"refused forged"}},
      {"code=c", false, "", "the authorization response was incomplete", {}},
      {"state=s", false, "", "the authorization response was incomplete", {}},
      {"state=+&code=c", false, "", "the authorization response was incomplete", {}},
      {"", false, "", "the authorization response was incomplete", {}},
      {"state=+s1+&code=+c1+", false, "connected your account for my tools", "", {"complete s1|c1"}},
      {"state=s1&code=c1",
       true,
       "",
       "qel: this authorization link is no longer valid \u2014 start again",
       {"complete s1|c1"}},
  };
  for (const Case& k : cases) {
    FakeMCP m;
    if (k.fails) m.err = base::Error::New("qel: this authorization link is no longer valid \u2014 start again");
    ServedConsole c{m.deps()};
    // The delay of a minute keeps an armed sync pending for as long as the case runs. With a short
    // delay it could fire before the check below and go unnoticed.
    ServerPeer::setSyncDelay(*c.console, std::chrono::milliseconds(60000));
    auto res = c.fetch("GET", "/vault/mcp/oauth/callback?" + k.query);
    EXPECT_EQ(res.status, 303) << k.query;
    Flash f = flashOf(res, "/vault");
    EXPECT_EQ(f.ok, k.ok) << k.query;
    EXPECT_EQ(f.err, k.err) << k.query;
    EXPECT_EQ(m.log, k.log) << k.query;
    // The callback never calls syncSoon, not even after a completed connection, so this holds for
    // the successful case as well as for the refused ones.
    EXPECT_FALSE(ServerPeer::syncer(*c.console).pending());
  }
}

// Covers the step of testMCP that turns the params text into an object. Blank text and a JSON null
// both become an empty object; other JSON that is no object, and text that does not parse, must
// stop the handler before it calls the tool.
TEST(VaultTestMCP, ParamsTable) {
  struct Case {
    std::string params;  // form-escaped
    bool called;
    // Only the start of the message is compared, since the rest is the parser's own error or the
    // name of the JSON type found.
    std::string errPrefix;
    // Compared only when the tool is called; the null in the refused cases is just a filler.
    base::Json sent;
  };
  const Case cases[] = {
      {"", true, "", base::Json::object()},
      {"null", true, "", base::Json::object()},
      {"+{%22a%22:+1}+", true, "", base::Json{{"a", 1}}},
      {"[1,2]", false, "Call failed: params must be a JSON object: ", nullptr},
      {"%22text%22", false, "Call failed: params must be a JSON object: ", nullptr},
      {"{bad", false, "Call failed: params must be a JSON object: ", nullptr},
  };
  for (const Case& k : cases) {
    FakeMCP m;
    m.servers = {{.Label = "tools", .BaseURL = "http://127.0.0.1:1"}};
    ServedConsole c{m.deps()};
    auto res = c.fetch("POST", "/vault/mcp/test", kForm, "server=tools&toolset=ts&tool_name=echo&params=" + k.params);
    EXPECT_EQ(res.status, 200) << k.params;
    // Rendering the answer page lists the servers as well, but the log counts just the tool call:
    // one entry when the params are accepted, none when they are refused.
    EXPECT_EQ(m.log.size(), k.called ? 1u : 0u) << k.params;
    if (k.called) {
      EXPECT_EQ(m.lastParams, k.sent) << k.params;
      EXPECT_NE(res.body.find("id=\"mcp-test-ok\""), std::string::npos) << k.params;
    } else {
      EXPECT_NE(res.body.find(html::Escape(k.errPrefix)), std::string::npos) << k.params;
    }
  }
}

// Tells apart the three ways a call can end: a failed Result, whose message is shown; a pair with
// false, where the tool's text is shown or a fixed sentence if it is empty; and a pair with true,
// whose text goes through prettyJSON.
TEST(VaultTestMCP, Outcomes) {
  struct Case {
    base::Result<std::pair<bool, std::string>> answer;
    std::string shown;
    // Whether the output block is on the page. A success with empty text shows "Success" and no
    // block, and a failure has no block either.
    bool output;
  };
  const Case cases[] = {
      {std::pair<bool, std::string>{true, ""}, "Success", false},
      {std::pair<bool, std::string>{true, "{\"b\":1,\"a\":12345678901234567}"},
       "{\n  \"a\": 12345678901234567,\n  \"b\": 1\n}", true},
      {std::pair<bool, std::string>{false, ""}, "Call failed: the tool call did not succeed", false},
      {std::pair<bool, std::string>{false, "no such tool"}, "Call failed: no such tool", false},
      {base::Fail(base::Error::New("qel: no MCP server labeled \"x\"")),
       "Call failed: qel: no MCP server labeled \"x\"", false},
  };
  for (const Case& k : cases) {
    FakeMCP m;
    m.servers = {{.Label = "x", .BaseURL = "http://127.0.0.1:1"}};
    m.toolAnswer = k.answer;
    ServedConsole c{m.deps()};
    ServerPeer::setSyncDelay(*c.console, std::chrono::milliseconds(60000));
    auto res = c.fetch("POST", "/vault/mcp/test", kForm, "server=x&toolset=t&tool_name=n");
    // A failed tool call still answers 200, because the outcome is part of the page that testMCP
    // renders and not a redirect or an error status.
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find(html::Escape(k.shown)), std::string::npos) << k.shown;
    EXPECT_EQ(res.body.find("id=\"mcp-test-output\"") != std::string::npos, k.output) << k.shown;
    EXPECT_FALSE(ServerPeer::syncer(*c.console).pending());
  }
}

// Text that does not parse comes back untouched, while blank text becomes empty. The two long
// integers are the ends of the 64-bit range, 2^64-1 and -2^63. The number of 30 digits is decoded
// as a float of about 1.2e29, which holdsLossyInteger catches at its limit of 9.2e18, so the whole
// input is returned without indentation.
TEST(PrettyJSON, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"  \n", ""},
      {"not json", "not json"},
      {"{\"b\":1,\"a\":[true,null]}", "{\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1\n}"},
      // Integers stay exact, beyond what a double holds.
      {"{\"n\":9007199254740993}", "{\n  \"n\": 9007199254740993\n}"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      // Too large for 64 bits: shown as it came.
      {"{\"n\":123456789012345678901234567890}", "{\"n\":123456789012345678901234567890}"},
      {"1.5", "1.5"},
      {"\"<b>&\"", "\"\\u003cb\\u003e\\u0026\""},
  };
  for (const Case& k : cases) EXPECT_EQ(prettyJSON(k.in), k.want) << k.in;
}

// The steps share one fake and one console, so their order counts. Each armed sync is stopped
// before the next step; otherwise a later check that nothing is pending would see the earlier
// sync.
TEST(VaultMCP, RegisterRemoveConnectDisconnect) {
  FakeMCP m;
  ServedConsole c{m.deps()};
  ServerPeer::setSyncDelay(*c.console, std::chrono::milliseconds(60000));
  auto& syncer = ServerPeer::syncer(*c.console);

  // A refused register keeps the form, never the secret.
  m.err = base::Error::New("qel: bearer auth requires a token");
  auto refused = c.fetch("POST", "/vault/mcp", kForm,
                         "label=+mine+&base_url=http://127.0.0.1:7&call_path=/call&auth_kind=bearer"
                         "&auth_header_name=X-Key&secret=TOKEN-SECRET");
  EXPECT_EQ(refused.status, 422);
  EXPECT_NE(refused.body.find("qel: bearer auth requires a token"), std::string::npos);
  EXPECT_NE(refused.body.find("value=\"mine\""), std::string::npos);
  EXPECT_NE(refused.body.find("<option value=\"bearer\" selected>"), std::string::npos);
  EXPECT_NE(refused.body.find("value=\"X-Key\""), std::string::npos);
  // addMCP hands the secret straight to MCPServerAdd, and vaultData has no field for it, so the
  // form rendered again with status 422 cannot carry it. A new field for it in the record would
  // put this at risk.
  EXPECT_EQ(refused.body.find("TOKEN-SECRET"), std::string::npos);
  // syncSoon runs only in the branch where MCPServerAdd succeeded.
  EXPECT_FALSE(syncer.pending());
  m.err = {};

  auto added = c.fetch("POST", "/vault/mcp", kForm, "label=mine&base_url=http://127.0.0.1:7");
  EXPECT_EQ(flashOf(added, "/vault").ok, "registered MCP server mine");
  EXPECT_TRUE(syncer.pending());
  syncer.stop();

  // The label travels escaped; the redirect address is the console's own.
  auto connect = c.fetch("POST", "/vault/mcp/my%20tools%2F1/connect");
  EXPECT_EQ(connect.status, 303);
  EXPECT_EQ(connect.header("Location"), "http://127.0.0.1:9/authorize?state=s1");
  // The log entry is the label and the redirect address joined by a bar. The escaped slash, %2F,
  // stays inside one path segment while the route is matched and is decoded afterwards, so the
  // handler gets "my tools/1" whole.
  EXPECT_EQ(m.log.back(), "connect my tools/1|http://" + c.host() + "/vault/mcp/oauth/callback");

  // Whatever loopback name and port the Host header gives, the callback is
  // on the address the console listens on.
  for (std::string host : {"localhost:1", "127.0.0.2", "[::1]:8"}) {
    // This helper takes a Host header of its own. oauthRedirectURI prefers the address and port of
    // the accepting socket, so none of the three values may show up in the callback.
    auto other = httpserver::testing::Fetch(c.port, "POST", "/vault/mcp/mine/connect", {}, "", host);
    EXPECT_EQ(other.status, 303) << host;
    EXPECT_EQ(m.log.back(), "connect mine|http://" + c.host() + "/vault/mcp/oauth/callback") << host;
  }

  auto disc = c.fetch("POST", "/vault/mcp/my%20tools/disconnect");
  EXPECT_EQ(flashOf(disc, "/vault").ok, "disconnected my tools");
  EXPECT_FALSE(syncer.pending());  // disconnecting asks for no sync

  auto removed = c.fetch("POST", "/vault/mcp/mine/delete");
  EXPECT_EQ(flashOf(removed, "/vault").ok, "removed MCP server mine");
  EXPECT_TRUE(syncer.pending());
  syncer.stop();

  m.err = base::Error::New("qel: no MCP server labeled \"gone\"");
  for (std::string action : {"connect", "disconnect", "delete"}) {
    auto res = c.fetch("POST", "/vault/mcp/gone/" + action);
    EXPECT_EQ(flashOf(res, "/vault").err, "qel: no MCP server labeled \"gone\"") << action;
    // The path segment %20 decodes to a space and is trimmed to nothing. The handlers then answer
    // 400 before they reach the registry, so the error set in the fake does not appear here.
    auto blank = c.fetch("POST", "/vault/mcp/%20/" + action);
    EXPECT_EQ(blank.status, 400) << action;
    EXPECT_EQ(blank.body, "label is required\n");
  }
  EXPECT_FALSE(syncer.pending());
}

// An authorized server offers only to disconnect. The other rows offer to connect, whether the
// state is empty, required or a failed discovery; for the failed one the stored error text goes
// into the title and the cell shows a fixed phrase.
TEST(VaultMCP, RowsOfferConnectAgainAfterAnOAuthError) {
  FakeMCP m;
  m.servers = {
      {.Label = "ok", .AuthKind = "none", .AuthState = "authorized"},
      {.Label = "plain", .AuthKind = "bearer", .AuthState = ""},
      {.Label = "broken", .AuthKind = "none", .AuthState = "discovery_failed", .OAuthLastError = "no metadata"},
      {.Label = "a b/c", .AuthKind = "header", .AuthHeaderName = "X-K", .AuthState = "required"},
  };
  ServedConsole c{m.deps()};
  auto page = c.fetch("GET", "/vault");
  const std::string& b = page.body;
  EXPECT_NE(b.find("action=\"/vault/mcp/ok/disconnect\""), std::string::npos);
  EXPECT_EQ(b.find("action=\"/vault/mcp/ok/connect\""), std::string::npos);
  EXPECT_NE(b.find("action=\"/vault/mcp/plain/connect\""), std::string::npos);
  EXPECT_NE(b.find("title=\"no metadata\">needs the operator"), std::string::npos);
  EXPECT_NE(b.find("action=\"/vault/mcp/broken/connect\""), std::string::npos);
  EXPECT_NE(b.find("action=\"/vault/mcp/a%20b%2Fc/connect\""), std::string::npos);
  EXPECT_NE(b.find("action=\"/vault/mcp/a%20b%2Fc/delete\""), std::string::npos);
  EXPECT_NE(b.find("header (X-K)"), std::string::npos);
}

// The defaults of New reach the registry in the home folder and make real
// tool calls; a refused call gives its error text, not an error.
TEST(VaultMCPDefaults, RegistryAndToolCalls) {
  // The temporary home has to be in place before newConsole and the first registry call, since the
  // real registry keeps its file in the home folder.
  testsupport::TempHome home;
  auto l = httpserver::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  // The two trailing slashes are there on purpose: registration must strip both, which the
  // comparison with the address less two characters checks below.
  const std::string base = "http://127.0.0.1:" + std::to_string((*l)->port()) + "//";
  httpserver::Server tools([](httpserver::ResponseWriter& w, httpserver::Request& r) {
    auto req = base::Parse(r.body);
    w.header().Set("Content-Type", "application/json");
    if (r.path == "/mcp") return w.Write(R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
    if (r.path != "/v1/tools/call" || !req) return w.Write(R"({"success":false,"error":"bad request"})");
    if ((*req)["tool_name"] == "missing") return w.Write(R"({"success":false,"error":"no such tool"})");
    w.Write(R"({"success":true,"data":{"n":9007199254740993,"got":)" + base::Marshal((*req)["params"]) + "}}");
  });
  tools.Start(std::move(*l));
  auto s = newConsole();
  const MCPDeps& d = *ServerPeer::runtime(*s)->mcpDeps;

  ASSERT_TRUE(d.MCPServerAdd(" Tools ", base, "", "", "", "ignored"));
  auto list = d.MCPServers();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Label, "Tools");
  EXPECT_EQ((*list)[0].BaseURL, base.substr(0, base.size() - 2));
  EXPECT_EQ((*list)[0].CallPath, "/v1/tools/call");
  EXPECT_EQ((*list)[0].AuthKind, "none");
  // The label was stored as "Tools" after trimming. Labels are matched without regard to case, so
  // "tools" is a duplicate here, and "TOOLS" removes the same server at the end.
  EXPECT_EQ(d.MCPServerAdd("tools", base, "", "", "", "").error().message(),
            "qel: an MCP server labeled \"tools\" already exists");

  struct Case {
    std::string server, tool;
    // The first flag says that MCPTestTool returns an error instead of a pair, the second is the
    // pair's success value. A blank server name is an error, whereas an unknown one is an ordinary
    // unsuccessful answer.
    bool err, ok;
    std::string text;
  };
  const Case cases[] = {
      {"tools", "echo", false, true, R"({"n":9007199254740993,"got":{"k":"v"}})"},
      {"tools", "missing", false, false, "no such tool"},
      {"nope", "echo", false, false, "mcp server \"nope\" not found"},
      {" ", "echo", true, false, "qel: name a registered MCP server"},
  };
  for (const Case& k : cases) {
    auto res = d.MCPTestTool(base::Context::Background(), k.server, "ts", k.tool, base::Json{{"k", "v"}});
    ASSERT_EQ(!res, k.err) << k.tool;
    if (!res) {
      EXPECT_EQ(res.error().message(), k.text);
      continue;
    }
    EXPECT_EQ(res->first, k.ok) << k.server << " " << k.tool;
    EXPECT_EQ(res->second, k.text);
  }

  // Connecting a server that asks for no authorization changes nothing.
  auto start = d.MCPConnectStart(base::Context::Background(), "tools", "http://127.0.0.1:1/vault/mcp/oauth/callback");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(),
            "qel: \"Tools\" does not ask for authorization \u2014 it may already work, or use a static key");
  EXPECT_EQ(d.MCPServers()->at(0).AuthState, "");
  for (auto st : {d.MCPDisconnect("nope"), d.MCPServerDelete("nope")}) {
    EXPECT_EQ(st.error().message(), "qel: no MCP server labeled \"nope\"");
  }
  auto complete = d.MCPConnectComplete(base::Context::Background(), "never-issued", "code");
  ASSERT_FALSE(complete);
  EXPECT_EQ(complete.error().message(), "qel: this authorization link is no longer valid \u2014 start again");
  EXPECT_TRUE(d.MCPServerDelete("TOOLS"));
  EXPECT_TRUE(d.MCPServers()->empty());
  (void)tools.Shutdown(std::chrono::milliseconds(5000));
  ServerPeer::close(*s);
}

// Counts the places where the needle starts, overlapping ones included, because the search goes on
// one character further: "aa" is found twice in "aaa".
size_t count(const std::string& hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
  return n;
}

// Each way mcp-servers.json is found damaged, through the defaults of New:
// the MCP section says what is wrong and what to do, once, where its table
// would be; the forms that need the file are refused with the same words;
// the rest of the page works and the file is left as it was.
TEST(VaultMCPDefaults, ADamagedRegistryIsSaidOnThePage) {
  testsupport::TempHome home;
  ASSERT_TRUE(base::MkdirAll(home.path(), 0700));
  const std::string file = base::JoinPath(home.path(), "mcp-servers.json");
  // One console serves all kinds of damage. The file is replaced between rounds, so the test also
  // shows that the registry is read again for a request and not kept from an earlier one.
  ServedConsole c{DepsOf<>{}};
  int keys = 0;
  for (const auto& kind : qel::testing::damagedRegistries()) {
    qel::testing::makeDamaged(kind, file);
    // The names listed are left out of the comparison: the lock files, and the vault's files,
    // which change when a key is added below. Anything else in the home, above all
    // mcp-servers.json, must be the same at the end of the round.
    auto before = testsupport::Snapshot(home.path(), {".mcp-servers.lock", "vault.key", ".vault.lock", "vault.json"});
    auto page = c.fetch("GET", "/vault");
    EXPECT_EQ(page.status, 200) << kind.kind;
    const std::string banner = "<div class=\"flash err\" role=\"alert\" id=\"mcp-damaged\">";
    size_t at = page.body.find(banner);
    ASSERT_NE(at, std::string::npos) << kind.kind << ": " << page.body;
    // Cuts out the text between the banner's tag and the next closing div. The tag is 53
    // characters long, so with the banner at 100 and the closing div at 200 this takes 47
    // characters from 153 on.
    std::string said = page.body.substr(at + banner.size(), page.body.find("</div>", at) - at - banner.size());
    qel::testing::expectDamagedText(said, kind.kind);
    EXPECT_EQ(count(page.body, "mcp-servers.json is damaged"), 1u) << kind.kind;
    EXPECT_EQ(page.body.find("id=\"mcp-servers\""), std::string::npos) << kind.kind;
    // Above the section's register form, below its heading.
    EXPECT_LT(page.body.find("Your MCP servers"), at) << kind.kind;
    EXPECT_LT(at, page.body.find("id=\"mcp-form\"")) << kind.kind;

    auto add = c.fetch("POST", "/vault/mcp", kForm, "label=mine&base_url=http://127.0.0.1:7");
    EXPECT_EQ(add.status, 422) << kind.kind;
    // The refused form meets the damage twice, as the error of MCPServerAdd and again when the
    // servers are listed. fillVaultEntries takes the text out of FlashErr, without which the count
    // would be two.
    EXPECT_EQ(count(add.body, "mcp-servers.json is damaged"), 1u) << kind.kind << ": " << add.body;
    EXPECT_NE(add.body.find(banner), std::string::npos) << kind.kind;
    EXPECT_NE(add.body.find("value=\"mine\""), std::string::npos) << kind.kind;

    for (std::string action : {"delete", "connect", "disconnect"}) {
      auto res = c.fetch("POST", "/vault/mcp/Files/" + action);
      qel::testing::expectDamagedText(flashOf(res, "/vault").err, kind.kind + " " + action);
    }
    auto tested = ServerPeer::runtime(*c.console)
                      ->mcpDeps->MCPTestTool(base::Context::Background(), "Files", "fs", "read", base::Json::object());
    // A damaged registry reaches the caller as an unsuccessful call with the explanation in its
    // text, not as an error, so testMCP shows it in the place of a tool's own refusal.
    ASSERT_TRUE(tested) << kind.kind << ": " << tested.error().message();
    EXPECT_FALSE(tested->first) << kind.kind;
    qel::testing::expectDamagedText(tested->second, kind.kind);
    // The keys are not the registry's: one can be added (and a vault key
    // made) whatever the registry's damage.
    auto key = c.fetch("POST", "/vault", kForm, "label=K_" + std::to_string(++keys) + "&provider=openai&value=sk-1");
    EXPECT_EQ(flashOf(key, "/vault").err, "") << kind.kind;
    EXPECT_EQ(testsupport::Snapshot(home.path(), {".mcp-servers.lock", "vault.key", ".vault.lock", "vault.json"}),
              before)
        << kind.kind;
  }
}

}  // namespace
}  // namespace qelconsole
