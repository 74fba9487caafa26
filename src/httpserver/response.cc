/*
 * Looks up and edits headers, reads and decodes request bodies, and gathers a handler's answer in
 * memory. A ResponseWriter holds a status, where 0 means not yet set, and a body that a stream can
 * replace; the first status set stays. Error and Redirect are built on it, setting headers, then
 * the status, then the text. ReadBody has to run before PostForm or Form when the body is still
 * unread, since both decode what is already in the request.
 */
#include <utility>

#include "base/net.h"
#include "base/text.h"
#include "httpserver/httpserver.h"

namespace httpserver {

// Returns the first match, ignoring ASCII case. An absent field and an empty one both give "", so
// use Has to tell them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::AsciiEqualFold(k, name)) return v;
  }
  return "";
}

bool Header::Has(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (base::AsciiEqualFold(k, name)) return true;
  }
  return false;
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (base::AsciiEqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// Removes every field of that name in whatever case before adding the new one, which therefore
// moves to the end. Del must come first, while name still holds its text.
void Header::Set(std::string name, std::string value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::AsciiEqualFold(f.first, name); });
}

// True means the caller may go on. After a body that is too large or malformed the error answer is
// already written, so the caller should just return.
bool ReadBody(ResponseWriter& w, Request& r, size_t limit) {
  if (!r.read_body) return true;
  switch (r.read_body(limit)) {
    case BodyResult::kOK:
      return true;
    case BodyResult::kTooLarge:
      Error(w, "request body too large", 413);
      return false;
    case BodyResult::kMalformed:
      Error(w, "malformed request body", 400);
      return false;
  }
  return false;
}

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values.find(name);
  return it == path_values.end() ? std::string() : it->second;
}

base::Result<Values> Request::PostForm() const {
  // Case and parameters are ignored: "Application/X-WWW-Form-Urlencoded; charset=utf-8" is
  // lowered, cut at the semicolon and trimmed before the comparison. Another type gives an empty
  // form, not an error.
  std::string type = base::AsciiLower(header.Get("Content-Type"));
  if (size_t semi = type.find(';'); semi != std::string::npos) type.resize(semi);
  if (base::TrimSpace(type) != "application/x-www-form-urlencoded") return Values();
  ParsedQuery parsed = ParseQuery(body);
  if (parsed.err) return base::Fail(parsed.err);
  return std::move(parsed.values);
}

base::Result<Values> Request::Form() const {
  ORVEL_ASSIGN_OR_RETURN(Values form, PostForm());
  // Query values go in first and body values are added after them under the same key. A body that
  // fails to parse fails the whole call.
  Values out = Query();
  for (const auto& [k, vs] : form.map()) {
    for (const auto& v : vs) out.Add(k, v);
  }
  return out;
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
}

void ResponseWriter::WriteWhole(std::string&& data) {
  if (status_ == 0) status_ = 200;
  // With nothing written so far the string's buffer is taken over instead of copied; otherwise the
  // data is appended, to keep the earlier text.
  if (body_.empty()) {
    body_ = std::move(data);
  } else {
    body_.append(data);
  }
}

// Drops a body written earlier and any followed stream, as Follow drops a stream function, so the
// later of the two calls decides the answer. A status set before is kept.
void ResponseWriter::Stream(StreamFunc fn) {
  if (status_ == 0) status_ = 200;
  body_.clear();
  stream_ = std::move(fn);
  followed_.reset();
}

void ResponseWriter::Follow(std::shared_ptr<FollowedStream> stream) {
  if (status_ == 0) status_ = 200;
  body_.clear();
  stream_ = nullptr;
  followed_ = std::move(stream);
}

// Does not clear the body: text written earlier stays in front of the message, and a status
// already set is not replaced.
void Error(ResponseWriter& w, std::string_view text, int status) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void NotFound(ResponseWriter& w) { Error(w, "404 page not found", 404); }

namespace {

// Go's html.EscapeString, for the address in a redirect's body.
std::string escapeHTML(std::string_view s) {
  std::string out;
  // Working byte by byte is enough for UTF-8, since the bytes of its multi-byte characters never
  // equal one of these five ASCII characters.
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  w.header().Set("Location", std::string(url));
  // Must be decided before the next line sets Content-Type itself. A caller that has set its own
  // type, or a method such as POST, gets the Location header without this body.
  bool small_body = (r.method == "GET" || r.method == "HEAD") && !w.header().Has("Content-Type");
  if (small_body) w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (small_body) {
    w.Write("<a href=\"");
    w.Write(escapeHTML(url));
    w.Write("\">");
    w.Write(StatusText(status));
    w.Write("</a>.\n\n");
  }
}

std::string_view StatusText(int status) { return base::ReasonPhrase(status); }

}  // namespace httpserver
