/*
 * Produces media bytes in two ways: speech by running outside programs on files in a temporary
 * folder, and images by writing the PNG format directly with zlib. The speech path reads its
 * result into memory before the folder is removed at the end of the call. Program and compression
 * failures are thrown as exceptions, while a result file that cannot be read fails the running
 * test instead.
 */
#include "testsupport/media_testing.h"

#include <zlib.h>

#include <stdexcept>

#include "base/files.h"
#include "platform/process.h"
#include "testsupport/files_testing.h"

namespace testsupport {

namespace {

void run(const std::string& program, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.env = platform::CurrentEnviron();
  spec.pipe_stdout = false;
  spec.stderr_to_stdout = false;
  auto p = platform::Process::Start(std::move(spec));
  if (!p) throw std::runtime_error(program + ": " + p.error().message() + " (scripts/setup.sh installs it)");
  // Standard error is read to its end before Wait: a program that filled the pipe with nobody
  // reading would block and not exit.
  std::string err = ReadStream([&](char* buf, size_t n) { return (*p)->ReadOutput((*p)->stderr_fd(), buf, n); });
  if (auto st = (*p)->Wait(); !st) throw std::runtime_error(program + ": " + st.error().message() + ": " + err);
}

// Most significant byte first, as PNG wants its integers: 13 becomes 00 00 00 0D.
void be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The length counts only `data`, while the CRC covers the type and the data. For IEND the length
// is 0 and the CRC covers the four type letters alone.
void chunk(std::string& out, std::string_view type, const std::string& data) {
  be32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type) + data;
  out += body;
  be32(out,
       static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

std::string Speech(std::string_view text, std::string_view format) {
  TempDir dir("orvel-speech-");
  std::string wav = dir.file("speech.wav");
  run("espeak-ng", {"-w", wav, std::string(text)});
  if (format == "wav") return ReadAll(wav);
  std::string out = dir.file("speech." + std::string(format));
  run("sox", {wav, out});
  return ReadAll(out);
}

std::string PNG(int width, int height, unsigned rgb) {
  // Each row is one filter byte and three bytes per pixel, so a 2 x 2 image takes 2 * (1 + 6) = 14
  // bytes.
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // no filter
    for (int x = 0; x < width; ++x) {
      raw.push_back(static_cast<char>((rgb >> 16) & 0xFF));
      raw.push_back(static_cast<char>((rgb >> 8) & 0xFF));
      raw.push_back(static_cast<char>(rgb & 0xFF));
    }
  }
  // This is an upper limit for the buffer; compress writes the real size back into `size`, and the
  // later resize cuts off the unused tail.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
               static_cast<uLong>(raw.size())) != Z_OK)
    throw std::runtime_error("PNG: compress failed");
  packed.resize(size);
  std::string ihdr;
  be32(ihdr, static_cast<uint32_t>(width));
  be32(ihdr, static_cast<uint32_t>(height));
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, no interlace
  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace testsupport
