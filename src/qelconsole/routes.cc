// The route table. One line per route: pattern, handler. The handlers live
// in the files named beside each group; a route whose page is not in this
// build yet answers notYetPage.
#include "httpserver/router.h"
#include "qelconsole/console.h"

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
  later("GET /{$}");
  later("GET /library");
  later("GET /flows/new");
  later("GET /agents/{id}");
  later("POST /agents/{id}/remove");
  later("GET /store");
  later("POST /store/install");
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
  later("GET /agents/{id}/chat");
  later("GET /flows/chat");
  later("POST /agents/{id}/chat");
  later("POST /flows/chat");
  later("GET /agents/{id}/chat/thread");
  later("GET /flows/chat/thread");
  later("POST /voice/transcribe");
  // orvel-master (master_page.cc).
  on("GET /master", &Server::masterPage);
  on("POST /master/send", &Server::masterSend);
  on("POST /master/approve", &Server::masterApprove);
  on("POST /master/reset", &Server::masterReset);
  on("GET /master/events", &Server::masterEvents);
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
