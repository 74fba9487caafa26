// The route table. One line per route: pattern, handler. The handlers live
// in the files named beside each group; a route whose page is not in this
// build yet answers notYetPage.
#include "httpserver/router.h"
#include "qelconsole/chat.h"
#include "qelconsole/console.h"
#include "qelconsole/pages.h"

namespace qelconsole {

httpserver::Handler Server::Handler() {
  auto router = std::make_shared<httpserver::Router>();
  auto on = [&](std::string_view pattern, void (Server::*h)(httpserver::ResponseWriter&, httpserver::Request&)) {
    router->Handle(pattern, [this, h](httpserver::ResponseWriter& w, httpserver::Request& r) { (this->*h)(w, r); });
  };
  auto later = [&](std::string_view pattern) { on(pattern, &Server::notYetPage); };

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
  later("POST /shared/install");
  later("POST /shared/refresh");
  later("GET /agents/{id}/trust");
  later("POST /agents/{id}/trust");
  // Settings and credential sync.
  later("GET /settings");
  later("POST /settings/history/clear");
  later("POST /settings/sync/enable");
  later("POST /settings/sync/now");
  later("POST /settings/sync/off");
  later("POST /settings/sync/delete");
  // Updates.
  later("GET /updates");
  later("POST /updates/apply");
  later("POST /updates/confirm");
  // Chat for agents and flows, dictation.
  on("GET /agents/{id}/chat", &Server::chatPage);
  on("GET /flows/chat", &Server::chatPage);
  on("POST /agents/{id}/chat", &Server::chatSend);
  on("POST /flows/chat", &Server::chatSend);
  on("GET /agents/{id}/chat/thread", &Server::chatThread);
  on("GET /flows/chat/thread", &Server::chatThread);
  on("POST /voice/transcribe", &Server::voiceTranscribe);
  // orvel-master.
  later("GET /master");
  later("POST /master/send");
  later("POST /master/approve");
  later("POST /master/reset");
  later("GET /master/events");
  // Interop endpoints, every method.
  later("/v1/compat/openai/chat/completions");
  later("/.well-known/agent-card.json");
  later("/v1/interop/a2a/{id}/message");
  later("/v1/interop/mcp");
  // Vault: keys, model endpoints, MCP servers.
  later("GET /vault");
  later("POST /vault");
  later("POST /vault/local");
  later("POST /vault/local/test");
  later("POST /vault/{label}/delete");
  later("POST /vault/mcp");
  later("POST /vault/mcp/test");
  later("POST /vault/mcp/{label}/delete");
  later("POST /vault/mcp/{label}/connect");
  later("POST /vault/mcp/{label}/disconnect");
  later("GET /vault/mcp/oauth/callback");
  // Studio.
  later("GET /studio");
  later("POST /studio/new");
  later("POST /studio/open");
  later("POST /studio/connect");
  later("POST /studio/{slug}/forget");
  later("GET /studio/{slug}");
  later("POST /studio/{slug}/save");
  later("POST /studio/{slug}/files/new");
  later("POST /studio/{slug}/files/delete");
  later("POST /studio/{slug}/test");
  later("POST /studio/{slug}/push");
  later("GET /studio/share/{id}");
  later("POST /studio/share/{id}/add");
  later("POST /studio/share/{id}/remove");
  later("POST /studio/share/{id}/visibility");

  httpserver::Handler h = [router](httpserver::ResponseWriter& w, httpserver::Request& r) { router->Serve(w, r); };
  if (deps.Session) h = gate(std::move(h));
  return loopbackGuard(touching(std::move(h)));
}

}  // namespace qelconsole
