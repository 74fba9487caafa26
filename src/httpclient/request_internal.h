// Checks on a request before anything is sent, shared by the transfer code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "httpclient/httpclient.h"

namespace httpclient {

// "net/http: invalid method %q" unless `method` is an RFC 7230 token.
base::Status validateMethod(std::string_view method);
// Header names must be tokens and values must hold no control character
// but tab, so no value can smuggle in another header.
base::Status validateHeaders(const Headers& headers);
// Part names, file names and content types must hold no line break.
base::Status validateMultipart(const Multipart& form);

// The method as it starts an error message: "Get", "Post", "Delete".
std::string opName(std::string_view method);

// True for the headers that stay behind when a redirect leaves the
// original origin: the credential headers, Host, and the caller's own.
bool isSecretHeader(std::string_view name, const std::vector<std::string>& extra);

}  // namespace httpclient
