/*
 * Parses route patterns into segments and picks, for a request, the most specific pattern that
 * matches. Handle compares a new pattern with those already registered and refuses one that equals
 * or partly overlaps another; find relies on this to settle on a winner by comparing two at a
 * time, whatever the order of registration. Serve cleans the path, looks it up and settles
 * redirects, 405 and 404 before the body is read. After that it stores the wildcard values, reads
 * the body within the route's limit and calls the handler.
 */
#include "httpserver/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

#include "base/files.h"
#include "base/text.h"

namespace httpserver {

// Named rather than anonymous: Router::Pattern holds these types.
namespace routing {

struct Segment {
  std::string s;  // the literal (unescaped), or the wildcard's name
  bool wild = false;
  bool multi = false;
  bool end = false;  // "{$}": the trailing slash of the path
};

// How the left pattern, or a part of it, relates to the right one in terms of the requests they
// match. kOverlaps means they share some requests while each also takes others.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

Rel inverse(Rel r) {
  switch (r) {
    case Rel::kMoreGeneral:
      return Rel::kMoreSpecific;
    case Rel::kMoreSpecific:
      return Rel::kMoreGeneral;
    default:
      return r;
  }
}

// Merges the relations of two independent parts, such as two segments, or method and path. One
// disjoint part makes the whole disjoint, and opposite directions make an overlap: for "/a/{x}"
// against "/{y}/b" the first segment is more specific and the second more general, and both
// patterns take "/a/b".
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent:
      return r2;
    case Rel::kDisjoint:
      return Rel::kDisjoint;
    case Rel::kOverlaps:
      return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == inverse(r1)) return Rel::kOverlaps;
      return r2;
  }
  return Rel::kDisjoint;
}

Rel compareSegments(const Segment& a, const Segment& b) {
  // The multi tests must come before the wild ones, because Handle sets wild on multi segments
  // too.
  if (a.multi && b.multi) return Rel::kEquivalent;
  if (a.multi) return Rel::kMoreGeneral;
  if (b.multi) return Rel::kMoreSpecific;
  if (a.wild && b.wild) return Rel::kEquivalent;
  // A single wildcard never matches the trailing slash.
  if (a.wild) return b.end ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (b.wild) return a.end ? Rel::kDisjoint : Rel::kMoreSpecific;
  // A literal written as "%2F" also decodes to "/", the text of an end segment, so the flags have
  // to be compared before the text.
  if (a.end != b.end) return Rel::kDisjoint;
  return a.s == b.s ? Rel::kEquivalent : Rel::kDisjoint;
}

bool validName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    char c = name[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    // Bytes from 128 up are refused whether char is signed or not: as negative numbers they fall
    // under the first test, as positive ones under the second.
    if (c <= ' ' || c >= 127 || std::string_view("()<>@,;:\\\"/[]?={}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string unescapeOrKeep(std::string_view s) {
  auto u = PathUnescape(s);
  return u ? *u : std::string(s);
}

// One segment of a request path: its decoded text, and where the rest of
// the path begins (the "/" in front of it).
struct Token {
  std::string text;
  size_t offset = 0;
  bool end = false;  // the trailing slash
};

// Expects a path that begins with "/". "/a/b/" gives "a" at offset 0, "b" at 2 and the end token
// at 4; "/" alone gives just an end token at 0.
std::vector<Token> tokenize(std::string_view path) {
  std::vector<Token> out;
  size_t pos = 0;
  while (pos < path.size()) {
    // path[pos] == '/'
    if (pos + 1 == path.size()) {
      out.push_back(Token{"/", pos, true});
      break;
    }
    size_t next = path.find('/', pos + 1);
    if (next == std::string_view::npos) next = path.size();
    out.push_back(Token{unescapeOrKeep(path.substr(pos + 1, next - pos - 1)), pos, false});
    pos = next;
  }
  return out;
}

}  // namespace routing

using namespace routing;

struct Router::Pattern {
  std::string text;
  std::string method;  // "" for every method
  std::vector<Segment> segments;
  Handler handler;
  size_t max_body = kDefaultMaxBody;

  bool lastMulti() const { return !segments.empty() && segments.back().multi; }

  // Matches the tokens of a request path; fills `values`.
  bool matchPath(std::string_view path, const std::vector<Token>& tokens,
                 std::map<std::string, std::string, std::less<>>* values) const {
    // Counts the tokens used up so far. The map may be partly filled when the match fails, so find
    // passes one only for a pattern already known to match.
    size_t i = 0;
    for (const Segment& seg : segments) {
      if (seg.multi) {
        // A multi segment needs at least one token, if only the trailing slash: "/static/" matches
        // the pattern of that name with an empty remainder, while "/static" does not.
        if (i >= tokens.size()) return false;
        // The remainder is decoded as one piece, from after its slash: in "/files/a/b%2Fc" the
        // token "a" has offset 6, so the text from 7 on becomes "a/b/c". A pattern ending in "/"
        // has no name to store it under.
        if (values && !seg.s.empty()) (*values)[seg.s] = unescapeOrKeep(path.substr(tokens[i].offset + 1));
        return true;
      }
      if (i >= tokens.size()) return false;
      const Token& t = tokens[i];
      if (seg.wild) {
        if (t.end) return false;
        if (values) (*values)[seg.s] = t.text;
      } else if (seg.end != t.end || (!seg.end && seg.s != t.text)) {
        return false;
      }
      i++;
    }
    // Tokens left over mean that the request path is longer than the pattern.
    return i == tokens.size();
  }

  // Compares the segments both patterns have, then accounts for the longer one's tail. Without a
  // multi segment, patterns of different length cannot match the same path. "/b/" against "/b/c/"
  // is equivalent at "b" and more general after it, so the two can be registered together.
  Rel comparePaths(const Pattern& o) const {
    if (segments.size() != o.segments.size() && !lastMulti() && !o.lastMulti()) return Rel::kDisjoint;
    Rel rel = Rel::kEquivalent;
    size_t n = std::min(segments.size(), o.segments.size());
    for (size_t i = 0; i < n; i++) {
      rel = combine(rel, compareSegments(segments[i], o.segments[i]));
      if (rel == Rel::kDisjoint) return rel;
    }
    if (segments.size() == o.segments.size()) return rel;
    if (segments.size() < o.segments.size() && lastMulti()) return combine(rel, Rel::kMoreGeneral);
    if (o.segments.size() < segments.size() && o.lastMulti()) return combine(rel, Rel::kMoreSpecific);
    // The shorter pattern has no multi at its end, and the longer one needs at least one more
    // token than the shorter can match, as with "/a" and "/a/".
    return Rel::kDisjoint;
  }

  Rel compareMethods(const Pattern& o) const {
    if (method == o.method) return Rel::kEquivalent;
    if (method.empty()) return Rel::kMoreGeneral;
    if (o.method.empty()) return Rel::kMoreSpecific;
    // A GET pattern also answers HEAD, so it covers more than a HEAD pattern does.
    if (method == "GET" && o.method == "HEAD") return Rel::kMoreGeneral;
    if (o.method == "GET" && method == "HEAD") return Rel::kMoreSpecific;
    return Rel::kDisjoint;
  }
};

struct Router::Found {
  // Points into the router's patterns_, which owns the pattern; null means that nothing matched.
  const Pattern* pattern = nullptr;
  std::map<std::string, std::string, std::less<>> values;
};

Router::Router() = default;
// Defined here, where Pattern is complete, because destroying the unique_ptrs in patterns_ needs
// the full type.
Router::~Router() = default;

// The pattern joins patterns_ in the last step, after all checks, so a call that throws leaves the
// routes as they were. The bad helper always throws, which is why nothing returns after it.
void Router::Handle(std::string_view text, Handler handler, size_t max_body) {
  auto bad = [&](std::string_view why) {
    throw std::invalid_argument(fmt::format("parsing {}: {}", base::Quote(text), why));
  };
  auto p = std::make_unique<Pattern>();
  p->text = std::string(text);
  p->handler = std::move(handler);
  p->max_body = max_body;
  std::string_view rest = text;
  size_t space = rest.find_first_of(" \t");
  if (space != std::string_view::npos) {
    p->method = std::string(rest.substr(0, space));
    rest.remove_prefix(space);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!validMethod(p->method)) bad(fmt::format("invalid method {}", base::Quote(p->method)));
  }
  if (rest.empty() || rest.front() != '/') bad("host patterns are not supported; the path must begin with \"/\"");
  std::set<std::string> names;
  // At the top of each round rest begins with "/". The slash found below is left in rest for that
  // reason, and so a final one gets a round of its own and becomes the nameless multi segment.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the "/"
    if (rest.empty()) {
      p->segments.push_back(Segment{"", true, true, false});
      break;
    }
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p->segments.push_back(Segment{unescapeOrKeep(seg)});
      continue;
    }
    if (brace != 0) bad("bad wildcard segment (must start with '{')");
    if (seg.back() != '}') bad("bad wildcard segment (must end with '}')");
    // The two checks above ensure at least two characters here, since a lone "{" fails the second,
    // so the subtraction cannot wrap.
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) bad("{$} not at end");
      p->segments.push_back(Segment{"/", false, false, true});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) bad("{...} wildcard not at end");
    if (name.empty()) bad("empty wildcard");
    if (!validName(name)) bad(fmt::format("bad wildcard name {}", base::Quote(name)));
    if (!names.insert(std::string(name)).second) bad(fmt::format("duplicate wildcard name {}", base::Quote(name)));
    p->segments.push_back(Segment{std::string(name), true, multi, false});
  }
  for (const auto& q : patterns_) {
    Rel m = p->compareMethods(*q);
    if (m == Rel::kDisjoint) continue;
    // Method and path are weighed together. "GET /a" beside "/a" is fine, being more specific by
    // method with an equal path, but "GET /x/{a}" beside "/x/b" is more specific by method and
    // more general by path, which is an overlap and refused.
    Rel r = combine(m, p->comparePaths(*q));
    if (r == Rel::kEquivalent || r == Rel::kOverlaps) {
      throw std::invalid_argument(
          fmt::format("pattern {} conflicts with pattern {}", base::Quote(p->text), base::Quote(q->text)));
    }
  }
  patterns_.push_back(std::move(p));
}

// Tries patterns with the exact method, then GET ones for a HEAD request, then those without a
// method. Taking the method first cannot hide a more specific path in a later round, as Handle
// refuses such a pair.
Router::Found Router::find(std::string_view method, std::string_view path) const {
  std::vector<Token> tokens = tokenize(path);
  auto best_of = [&](auto&& wanted) -> const Pattern* {
    const Pattern* best = nullptr;
    for (const auto& p : patterns_) {
      if (!wanted(*p) || !p->matchPath(path, tokens, nullptr)) continue;
      // Candidates of one round share their method and all match this path, so registration has
      // ensured that of any two one is more specific. A single pass therefore finds the winner.
      if (!best || p->comparePaths(*best) == Rel::kMoreSpecific) best = p.get();
    }
    return best;
  };
  const Pattern* hit = best_of([&](const Pattern& p) { return p.method == method; });
  if (!hit && method == "HEAD") hit = best_of([&](const Pattern& p) { return p.method == "GET"; });
  if (!hit) hit = best_of([&](const Pattern& p) { return p.method.empty(); });
  Found f;
  f.pattern = hit;
  if (hit) hit->matchPath(path, tokens, &f.values);
  return f;
}

std::string CleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string withSlash;
  if (p.front() != '/') withSlash.push_back('/');
  withSlash += p;
  std::string np = base::CleanPath(withSlash);
  // Puts back the trailing slash that cleaning dropped: "/a/./b/" becomes "/a/b" and then "/a/b/".
  // The root already ends in one and must not get a second.
  if (withSlash.back() == '/' && np != "/") np += "/";
  return np;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  // The match covers the whole path: not a subtree pattern, or a subtree
  // whose remainder is empty.
  auto exactMatchFor = [](const Pattern* p, std::string_view path) {
    if (!p) return false;
    if (!p->lastMulti()) return true;
    if (!path.ends_with('/')) return false;
    // The pattern "/static/" has two segments, "static" and the multi one. The path "/static/" has
    // two slashes and is exact; "/static/a/" has three and lies deeper in the subtree.
    return p->segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  };
  std::string path = CleanRequestPath(r.path);
  Found f = find(r.method, path);
  auto withQuery = [&](std::string p) {
    if (!r.raw_query.empty()) p += "?" + r.raw_query;
    return p;
  };
  // Runs before the redirect for unclean paths, so "//static" reaches "/static/" in one step. For
  // "/static/a" the second lookup finds the same subtree pattern, but not as an exact match, so no
  // redirect follows.
  if (!exactMatchFor(f.pattern, path) && !path.ends_with('/')) {
    Found f2 = find(r.method, path + "/");
    if (exactMatchFor(f2.pattern, path + "/")) {
      Redirect(w, r, withQuery(path + "/"), 301);
      return;
    }
  }
  if (path != r.path) {
    Redirect(w, r, withQuery(path), 301);
    return;
  }
  if (!f.pattern) {
    std::vector<Token> tokens = tokenize(path);
    std::set<std::string> allowed;
    for (const auto& p : patterns_) {
      // Patterns without a method need no test here: one that matched the path would already have
      // been found above.
      if (!p->method.empty() && p->matchPath(path, tokens, nullptr)) allowed.insert(p->method);
    }
    // The set is sorted and free of duplicates, so GET and POST routes give "GET, HEAD, POST".
    if (allowed.count("GET")) allowed.insert("HEAD");
    if (!allowed.empty()) {
      w.header().Set("Allow", base::Join(std::vector<std::string>(allowed.begin(), allowed.end()), ", "));
      Error(w, "Method Not Allowed", 405);
      return;
    }
    NotFound(w);
    return;
  }
  r.path_values = std::move(f.values);
  // When ReadBody fails it has already written the 413 or 400, so the handler must not run.
  if (f.pattern->max_body != kBodyReadByHandler && !ReadBody(w, r, f.pattern->max_body)) return;
  f.pattern->handler(w, r);
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

// Looks the path up as given, without cleaning or redirects: "/static" gives "" when just
// "/static/" is registered.
std::string Router::Match(std::string_view method, std::string_view escaped_path) const {
  Found f = find(method, escaped_path);
  return f.pattern ? f.pattern->text : "";
}

}  // namespace httpserver
