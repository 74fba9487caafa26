// Helpers of the A2A formats that only the package and its tests use.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace adapters::a2a::internal {

// The first text that is not blank after trimming, unchanged; "" when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// Whether `hostPort` is a loopback host with a numeric port: "localhost"
// (any case), a dotted 127.x.x.x address or "[::1]", then ":" and a port
// from 1 to 65535.
bool isLoopbackHostPort(std::string_view hostPort);

}  // namespace adapters::a2a::internal
