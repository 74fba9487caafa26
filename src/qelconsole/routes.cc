// The route table: one line per route, pattern and handler, each handler a
// free function of its page group over the shared runtime. The groups'
// headers name the files that hold them.
#include "httpserver/router.h"
#include "qelconsole/chat/chat.h"
#include "qelconsole/console.h"
#include "qelconsole/core/http/http.h"
#include "qelconsole/core/runs/run_routes.h"
#include "qelconsole/core/runtime.h"
#include "qelconsole/deps_internal.h"
#include "qelconsole/interop/interop.h"
#include "qelconsole/library/library.h"
#include "qelconsole/master/master.h"
#include "qelconsole/settings/settings.h"
#include "qelconsole/shared/shared.h"
#include "qelconsole/studio/studio.h"
#include "qelconsole/updates/updates.h"
#include "qelconsole/vault/vault.h"

namespace qelconsole {

httpserver::ServerOptions HTTPOptions() {
  httpserver::ServerOptions o;
  o.header_timeout = std::chrono::seconds(5);
  o.read_timeout = std::chrono::seconds(30);
  o.write_timeout = std::chrono::seconds(30);
  // A peer that proved nothing (neither the key nor the cookie) and does
  // not read its answer holds its connection no longer than this.
  o.unauthenticated_write_timeout = std::chrono::seconds(5);
  o.idle_timeout = std::chrono::seconds(60);
  o.handler_reads_body = true;
  // The machine's other accounts reach the loopback port too: they are
  // refused at the socket, before any route or key rule runs.
  o.other_account_refusal = "this console answers only the account that started it";
  o.on_account_unknown = logAccountsUnknown;
  return o;
}

httpserver::Handler Server::Handler() {
  auto router = std::make_shared<httpserver::Router>();
  // A route reads at most the body limit given beside it (1 MiB when
  // none is). Each route holds the runtime.
  auto on = [&](std::string_view pattern, Page h, size_t max_body = httpserver::Router::kDefaultMaxBody) {
    router->Handle(
        pattern, [rt = rt_, h](httpserver::ResponseWriter& w, httpserver::Request& r) { h(rt, w, r); }, max_body);
  };
  constexpr size_t byHandler = httpserver::Router::kBodyReadByHandler;

  // The heartbeat and the static files.
  on("GET /ping", core::heartbeat);
  on("GET /static/{file...}", core::staticFile);
  // Runs.
  on("GET /runs/{id}", core::runPage);
  on("GET /runs/{id}/events", core::runEvents);
  // Sign-in; only with accounts on.
  if (rt_->accountDeps->Session) {
    on("GET /signin", signin::page);
    on("POST /signin", signin::start);
    on("POST /signin/verify", signin::verify);
    on("POST /signout", signin::signOut);
  }
  // Home, library, flows builder, agent and store pages.
  on("GET /{$}", library::home);
  on("GET /library", library::page);
  on("GET /flows/new", library::compose);
  on("GET /agents/{id}", library::agent);
  on("POST /agents/{id}/remove", library::agentRemove);
  on("GET /store", library::store);
  on("POST /store/install", library::storeInstall);
  // Shared-with-me agents.
  on("POST /shared/install", shared::install, kSmallFormBody);
  on("POST /shared/refresh", shared::refresh, kSmallFormBody);
  on("GET /agents/{id}/trust", shared::trustPage, kSmallFormBody);
  on("POST /agents/{id}/trust", shared::trustAccept, kSmallFormBody);
  // Settings and credential sync.
  on("GET /settings", settings::page);
  on("POST /settings/history/clear", settings::clearHistory);
  on("POST /settings/sync/enable", settings::syncEnable);
  on("POST /settings/sync/now", settings::syncNow);
  on("POST /settings/sync/off", settings::syncOff);
  on("POST /settings/sync/delete", settings::syncDelete);
  // Updates.
  on("GET /updates", updates::page);
  on("POST /updates/apply", updates::apply);
  on("POST /updates/confirm", updates::confirm);
  // Chat for agents and flows, dictation.
  on("GET /agents/{id}/chat", chat::page);
  on("GET /flows/chat", chat::page);
  on("POST /agents/{id}/chat", chat::send, kChatBody);
  on("POST /flows/chat", chat::send, kChatBody);
  on("GET /agents/{id}/chat/thread", chat::thread);
  on("GET /flows/chat/thread", chat::thread);
  on("POST /voice/transcribe", chat::transcribe, kVoiceBody);
  // orvel-master.
  on("GET /master", master::page);
  on("POST /master/send", master::send);
  on("POST /master/approve", master::approve);
  on("POST /master/reset", master::reset);
  on("GET /master/events", master::events);
  // Interop endpoints, every method.
  on("/v1/compat/openai/chat/completions", interop::openAICompletions, byHandler);
  on("/.well-known/agent-card.json", interop::a2aCard);
  on("/v1/interop/a2a/{id}/message", interop::a2aMessage, byHandler);
  on("/v1/interop/mcp", interop::mcpEndpoint, byHandler);
  // Vault: keys, model endpoints, MCP servers.
  on("GET /vault", vault::page);
  on("POST /vault", vault::add);
  on("POST /vault/local", vault::addEndpoint);
  on("POST /vault/local/test", vault::testEndpoint);
  on("POST /vault/{label}/delete", vault::remove);
  on("POST /vault/mcp", vault::addMCP);
  on("POST /vault/mcp/test", vault::testMCP);
  on("POST /vault/mcp/{label}/delete", vault::removeMCP);
  on("POST /vault/mcp/{label}/connect", vault::connectMCP);
  on("POST /vault/mcp/{label}/disconnect", vault::disconnectMCP);
  on("GET /vault/mcp/oauth/callback", vault::mcpOAuthCallback);
  // Studio; its form reader reads the bodies (their limits are its own).
  on("GET /studio", studio::home, byHandler);
  on("POST /studio/new", studio::create, byHandler);
  on("POST /studio/open", studio::open, byHandler);
  on("POST /studio/connect", studio::connect, byHandler);
  on("GET /studio/share/{id}", studio::sharePage, byHandler);
  on("POST /studio/share/{id}/add", studio::shareAdd, byHandler);
  on("POST /studio/share/{id}/remove", studio::shareRemove, byHandler);
  on("POST /studio/share/{id}/visibility", studio::shareVisibility, byHandler);
  on("GET /studio/{slug}", studio::edit, byHandler);
  on("POST /studio/{slug}/save", studio::save, byHandler);
  on("POST /studio/{slug}/files/new", studio::fileNew, byHandler);
  on("POST /studio/{slug}/files/delete", studio::fileDelete, byHandler);
  on("POST /studio/{slug}/test", studio::test, byHandler);
  on("POST /studio/{slug}/push", studio::push, byHandler);
  on("POST /studio/{slug}/forget", studio::forget, byHandler);

  httpserver::Handler h = [router](httpserver::ResponseWriter& w, httpserver::Request& r) { router->Serve(w, r); };
  if (rt_->accountDeps->Session) h = gate(rt_, std::move(h));
  h = touching(rt_, std::move(h));
  // The key check is off only where a test asked for it by name; an empty
  // key is no such request: requireSecret then takes no key at all.
  const HostDeps& host = *rt_->hostDeps;
  if (!host.LaunchSecret.empty() || host.KeylessForTests == nullptr) h = requireSecret(rt_, std::move(h));
  return loopbackGuard(rt_, std::move(h));
}

void Server::StartBackground() { startSharedCheck(rt_); }

}  // namespace qelconsole
