// A method-and-pattern router with the rules of Go 1.22's ServeMux.
//
// Patterns: "[METHOD ]/path". A path segment is a literal, "{name}" (one
// segment, any text but the trailing slash), "{name...}" (the rest of the
// path, last segment only) or "{$}" (the end of the path, after a final
// slash only); a pattern ending in "/" matches its whole subtree. A
// pattern with GET also answers HEAD; one without a method answers every
// method.
//
// Requests are matched on the escaped path: it is split at "/" first and
// each segment decoded afterwards, so "%2F" stays inside its segment. Of
// the patterns that match, the most specific wins (Go's precedence);
// two patterns that can match the same request with neither more specific
// than the other may not both be registered.
//
// Answers of the router itself: a path that is not clean ("//", "/./",
// "/../") gets 301 to the cleaned path (query kept); a path that matches
// only a subtree's root without its slash ("/static" for "/static/") gets
// 301 to the path with the slash; no match gets 404 "404 page not found";
// a path that matches only with other methods gets 405 "Method Not
// Allowed" with the Allow header listing them.
//
// A request body the server left unread (ServerOptions::handler_reads_body)
// is read once the route is found, at most the route's limit (413 past
// it); the router's own answers never read it.
//
// How to add a route: one Handle call with the pattern, the handler and,
// for a route that takes more or less than kDefaultMaxBody, its body
// limit; the handler reads its wildcards with Request::PathValue.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpserver/httpserver.h"

namespace httpserver {

class Router {
 public:
  static constexpr size_t kDefaultMaxBody = 1u << 20;
  // As a route's body limit: the handler reads the body itself
  // (Request::read_body), to answer a body that is too large its own way.
  static constexpr size_t kBodyReadByHandler = static_cast<size_t>(-1);

  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers `handler` for `pattern`. A pattern that does not parse, or
  // conflicts with one registered before, is a programming error: it
  // throws std::invalid_argument naming both patterns. Register every
  // route before serving; Handle is not safe while requests are served.
  void Handle(std::string_view pattern, Handler handler, size_t max_body = kDefaultMaxBody);

  // Routes one request; sets r.path_values for the matched pattern.
  void Serve(ResponseWriter& w, Request& r) const;
  // The router as a Handler (it must outlive the handler).
  Handler AsHandler() const;

  // The pattern that would handle a request, "" for none (the router's
  // own 301/404/405 answers); for tests and logs.
  std::string Match(std::string_view method, std::string_view escaped_path) const;

 private:
  struct Pattern;
  struct Found;
  Found find(std::string_view method, std::string_view path) const;
  std::vector<std::unique_ptr<Pattern>> patterns_;
};

// Go's cleanPath: "/" for an empty path, a leading "/" added, "." and ".."
// segments resolved and repeated slashes merged; a trailing slash kept.
std::string CleanRequestPath(std::string_view p);

}  // namespace httpserver
