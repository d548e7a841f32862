// Fuzz target: the console line reader (hGetLine) fed in pieces. The bytes reach a stream
// over one end of a datagram socket pair, one packet per read, so the pieces are exactly
// the ones chosen. Checked: the lines (and the failure that ends them) are the same however
// the bytes are cut, and they are what the rules make of the decoded text: every character
// up to a line feed, less one carriage return before it; at the end of input the rest, if
// any, then "end of file"; the codec's failure at an undecodable byte, and "invalid byte
// sequence for this encoding" for a sequence cut by the end of input.
//
// Input: byte 0 picks the code page, byte 1 seeds the piece sizes, the rest is the input.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "runtime/io/CodePageTables.h"
#include "runtime/io/Encoding.h"
#include "runtime/io/Handle.h"
#include "runtime/io/IOError.h"

namespace {

constexpr unsigned kPages[] = {65001, 1200, 1201, 12000, 12001, 1252, 850, 437, 932};

// The lines read, then the rendering of the failure that ended them.
std::vector<rt::Text> readLines(const std::vector<std::uint8_t>& bytes,
                                const std::vector<std::size_t>& pieces,
                                const rt::TextCodec& codec) {
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0);
  std::size_t at = 0;
  for (std::size_t piece : pieces) {
    FUZZ_CHECK(::send(fds[1], bytes.data() + at, piece, 0) == static_cast<ssize_t>(piece));
    at += piece;
  }
  ::shutdown(fds[1], SHUT_WR);
  std::vector<rt::Text> out;
  {
    rt::HandlePtr in = rt::makeHandleForTesting(U"<stdin>", fds[0], rt::StreamDirection::Read,
                                                rt::BufferMode::BlockBuffering, codec);
    for (;;) {
      try {
        out.push_back(rt::hGetLine(*in));
      } catch (const rt::IOError& e) {
        out.push_back(e.render());
        break;
      }
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return out;
}

// The rules applied to the input decoded in one go.
std::vector<rt::Text> model(const std::vector<std::uint8_t>& bytes, const rt::TextCodec& codec) {
  std::vector<char32_t> chars(bytes.size() + 1);
  std::size_t consumed = 0, produced = 0;
  rt::ConvertStatus status = rt::ConvertStatus::Ok;
  while (consumed < bytes.size()) {
    rt::ConvertResult r = codec.decode(bytes.data() + consumed, bytes.size() - consumed,
                                       chars.data() + produced, chars.size() - produced);
    consumed += r.consumed;
    produced += r.produced;
    status = r.status;
    if (r.consumed == 0) break;
  }
  std::vector<rt::Text> out;
  rt::Text line;
  for (std::size_t i = 0; i < produced; ++i) {
    if (chars[i] != U'\n') {
      line.push_back(chars[i]);
      continue;
    }
    if (!line.empty() && line.back() == U'\r') line.pop_back();
    out.push_back(line);
    line.clear();
  }
  if (consumed == bytes.size()) {
    if (!line.empty()) out.push_back(line);
    out.push_back(U"<stdin>: hGetLine: end of file");
  } else if (status == rt::ConvertStatus::Incomplete) {
    out.push_back(U"<stdin>: hGetLine: invalid argument (invalid byte sequence for this encoding)");
  } else {
    out.push_back(U"<stdin>: hGetLine: invalid argument (" +
                  rt::textFromLatin1(codec.decodeErrorText()) + U")");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 4096) return 0;
  const rt::TextCodec& codec = rt::codecForCodePage(kPages[data[0] % std::size(kPages)]);
  const std::vector<std::uint8_t> bytes(data + 2, data + size);
  // Piece sizes from a small generator seeded by byte 1: 1 to 16 bytes each.
  std::vector<std::size_t> pieces;
  std::uint32_t seed = data[1] * 2654435761u + 1;
  for (std::size_t left = bytes.size(); left > 0;) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(left, 1 + (seed >> 16) % 16);
    pieces.push_back(piece);
    left -= piece;
  }
  const std::vector<rt::Text> expected = model(bytes, codec);
  FUZZ_CHECK(readLines(bytes, pieces, codec) == expected);
  if (!bytes.empty()) FUZZ_CHECK(readLines(bytes, {bytes.size()}, codec) == expected);
  return 0;
}
