// Test helpers: real media bytes for the tests of the media converters,
// made by the tools that the project's set-up installs.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// `text` spoken by espeak-ng, as a WAV file's bytes; with `format` other
// than "wav" ("ogg", "mp3", "flac"), converted by sox. Throws when a tool
// is missing or fails.
std::string Speech(std::string_view text, std::string_view format = "wav");

// A real PNG image of `width` x `height` pixels in one colour.
std::string PNG(int width, int height, unsigned rgb = 0x3366cc);

}  // namespace testsupport
