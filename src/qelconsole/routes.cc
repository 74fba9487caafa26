// The route table. One line per route: pattern, handler. The handlers live
// in the files named beside each group.
#include "httpserver/router.h"
#include "qelconsole/chat.h"
#include "qelconsole/console.h"
#include "qelconsole/pages.h"

namespace qelconsole {

httpserver::ServerOptions HTTPOptions() {
  httpserver::ServerOptions o;
  o.header_timeout = std::chrono::seconds(5);
  o.read_timeout = std::chrono::seconds(30);
  o.write_timeout = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::seconds(60);
  o.handler_reads_body = true;
  return o;
}

httpserver::Handler Server::Handler() {
  auto router = std::make_shared<httpserver::Router>();
  // A route reads at most the body limit given beside it (1 MiB when
  // none is).
  auto on = [&](std::string_view pattern, void (Server::*h)(httpserver::ResponseWriter&, httpserver::Request&),
                size_t max_body = httpserver::Router::kDefaultMaxBody) {
    router->Handle(
        pattern, [this, h](httpserver::ResponseWriter& w, httpserver::Request& r) { (this->*h)(w, r); }, max_body);
  };

  // The heartbeat and the static files (static.cc).
  on("GET /ping", &Server::heartbeatHandler);
  on("GET /static/{file...}", &Server::stylesheet);
  // Runs (run_page.cc).
  on("GET /runs/{id}", &Server::runPage);
  on("GET /runs/{id}/events", &Server::runEvents);
  // Sign-in (signin.cc); only with accounts on.
  if (deps.Session) {
    on("GET /signin", &Server::signinPage);
    on("POST /signin", &Server::signinStart);
    on("POST /signin/verify", &Server::signinVerify);
    on("POST /signout", &Server::signOut);
  }
  // Home, library, flows builder, agent and store pages.
  on("GET /{$}", &Server::home);
  on("GET /library", &Server::library);
  on("GET /flows/new", &Server::composePage);
  on("GET /agents/{id}", &Server::agentDetail);
  on("POST /agents/{id}/remove", &Server::agentRemove);
  on("GET /store", &Server::storePage);
  on("POST /store/install", &Server::storeInstall);
  // Shared-with-me agents.
  sharedRoutes(*router);  // shared.cc
  // Settings and credential sync (settings.cc).
  on("GET /settings", &Server::settingsPage);
  on("POST /settings/history/clear", &Server::settingsClearHistory);
  on("POST /settings/sync/enable", &Server::settingsSyncEnable);
  on("POST /settings/sync/now", &Server::settingsSyncNow);
  on("POST /settings/sync/off", &Server::settingsSyncOff);
  on("POST /settings/sync/delete", &Server::settingsSyncDelete);
  // Updates.
  on("GET /updates", &Server::updatesPage);  // updates.cc
  on("POST /updates/apply", &Server::updateApply);
  on("POST /updates/confirm", &Server::updateConfirm);
  // Chat for agents and flows, dictation.
  on("GET /agents/{id}/chat", &Server::chatPage);
  on("GET /flows/chat", &Server::chatPage);
  on("POST /agents/{id}/chat", &Server::chatSend, kChatBody);
  on("POST /flows/chat", &Server::chatSend, kChatBody);
  on("GET /agents/{id}/chat/thread", &Server::chatThread);
  on("GET /flows/chat/thread", &Server::chatThread);
  on("POST /voice/transcribe", &Server::voiceTranscribe, kVoiceBody);
  // orvel-master (master_page.cc).
  on("GET /master", &Server::masterPage);
  on("POST /master/send", &Server::masterSend);
  on("POST /master/approve", &Server::masterApprove);
  on("POST /master/reset", &Server::masterReset);
  on("GET /master/events", &Server::masterEvents);
  // Interop endpoints, every method.
  on("/v1/compat/openai/chat/completions", &Server::openAICompatCompletions, httpserver::Router::kBodyReadByHandler);  // compat_openai.cc
  on("/.well-known/agent-card.json", &Server::a2aLoopbackCard);                                 // interop_a2a.cc
  on("/v1/interop/a2a/{id}/message", &Server::a2aLoopbackMessage, httpserver::Router::kBodyReadByHandler);
  on("/v1/interop/mcp", &Server::mcpLoopbackEndpoint, httpserver::Router::kBodyReadByHandler);  // interop_mcp.cc
  // Vault: keys, model endpoints (vault.cc), MCP servers (vault_mcp.cc).
  on("GET /vault", &Server::vaultPage);
  on("POST /vault", &Server::vaultAdd);
  on("POST /vault/local", &Server::vaultAddEndpoint);
  on("POST /vault/local/test", &Server::vaultTestEndpoint);
  on("POST /vault/{label}/delete", &Server::vaultDelete);
  on("POST /vault/mcp", &Server::vaultAddMCP);
  on("POST /vault/mcp/test", &Server::vaultTestMCP);
  on("POST /vault/mcp/{label}/delete", &Server::vaultDeleteMCP);
  on("POST /vault/mcp/{label}/connect", &Server::vaultConnectMCP);
  on("POST /vault/mcp/{label}/disconnect", &Server::vaultDisconnectMCP);
  on("GET /vault/mcp/oauth/callback", &Server::vaultMCPOAuthCallback);
  // Studio (studio_home.cc, studio_edit.cc, studio_share.cc).
  studioRoutes(*router);

  httpserver::Handler h = [router](httpserver::ResponseWriter& w, httpserver::Request& r) { router->Serve(w, r); };
  if (deps.Session) h = gate(std::move(h));
  h = touching(std::move(h));
  if (!deps.LaunchSecret.empty()) h = requireSecret(std::move(h));
  return loopbackGuard(std::move(h));
}

}  // namespace qelconsole
