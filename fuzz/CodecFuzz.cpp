// Fuzz target: every decoder and encoder (UTF-8, UTF-16 and UTF-32 in both byte orders, the
// 29 single-byte code pages, the Latin-1 conversion of any other page). Checked for each:
//  - a conversion cut into steps of any sizes (input given in pieces, output room small)
//    converts exactly what one step with room for everything converts, and stops at the
//    same place with the same status: the stop-or-fail rule;
//  - the results' counts stay within the input and the room, and a step that fails
//    converted nothing;
//  - a round trip: what is decoded encodes back to bytes that decode to the same characters
//    (to the same bytes, for the UTF forms), and what is encoded decodes back.
//
// Input: byte 0 picks the code page, byte 1 the step sizes, the rest is the data (bytes to
// decode, and the same bytes read as code points, three bytes each, to encode).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "runtime/io/CodePageTables.h"
#include "runtime/io/Encoding.h"

namespace {

constexpr unsigned kUtfPages[] = {65001, 1200, 1201, 12000, 12001};

unsigned pageOf(std::uint8_t pick) {
  const unsigned n = sizeof kUtfPages / sizeof kUtfPages[0];
  if (pick % 40 < n) return kUtfPages[pick % 40];
  if (pick % 40 < n + rt::kCodePageTableCount) return rt::kCodePageTables[pick % 40 - n].codePage;
  return 932;  // no table: the Latin-1 conversion
}

bool isUtf(unsigned page) {
  for (unsigned p : kUtfPages)
    if (p == page) return true;
  return false;
}

// The result of converting all of `in` in steps, each given at most `inStep` items and
// `outStep` items of room; stops where a step converts nothing.
template <class In, class Out, class Step>
rt::ConvertResult inSteps(const std::vector<In>& in, std::vector<Out>& out, std::size_t inStep,
                          std::size_t outStep, Step step) {
  rt::ConvertResult total;
  out.clear();
  std::vector<Out> room(outStep);
  for (;;) {
    const std::size_t left = in.size() - total.consumed;
    const std::size_t give = std::min(left, inStep);
    const rt::ConvertResult r = step(in.data() + total.consumed, give, room.data(), room.size());
    FUZZ_CHECK(r.consumed <= give && r.produced <= room.size());
    if (r.status != rt::ConvertStatus::Ok) FUZZ_CHECK(r.consumed == 0 && r.produced == 0);
    out.insert(out.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(r.produced));
    total.consumed += r.consumed;
    total.produced += r.produced;
    total.status = r.status;
    if (r.consumed == 0) {
      // Nothing converted: the end, a fault, or too little room or input for one item (a
      // sequence cut by the piece is incomplete only for now: the stream reads on).
      if (r.status == rt::ConvertStatus::Invalid) return total;
      if (r.status == rt::ConvertStatus::Incomplete && give == left) return total;
      if (r.status == rt::ConvertStatus::Ok && give == left &&
          room.size() >= rt::kMaxEncodedCharBytes)
        return total;
      if (give < left) {
        inStep = left;  // a multi-byte sequence cut by the piece: give it all
      } else {
        room.resize(room.size() * 2 + rt::kMaxEncodedCharBytes);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned page = pageOf(data[0]);
  const rt::TextCodec& codec = rt::codecForCodePage(page);
  const std::size_t inStep = 1 + (data[1] & 15);
  const std::size_t outStep = 1 + (data[1] >> 4);
  const std::vector<std::uint8_t> bytes(data + 2, data + size);
  auto decode = [&](const std::uint8_t* in, std::size_t n, char32_t* out, std::size_t cap) {
    return codec.decode(in, n, out, cap);
  };
  auto encode = [&](const char32_t* in, std::size_t n, std::uint8_t* out, std::size_t cap) {
    return codec.encode(in, n, out, cap);
  };

  // Decoding: in steps or at once, the same.
  std::vector<char32_t> chars, charsAtOnce;
  const rt::ConvertResult d = inSteps(bytes, chars, inStep, outStep, decode);
  const rt::ConvertResult once = inSteps(bytes, charsAtOnce, bytes.size() + 1,
                                         bytes.size() + rt::kMaxEncodedCharBytes, decode);
  FUZZ_CHECK(chars == charsAtOnce && d.consumed == once.consumed);
  FUZZ_CHECK(d.status == once.status || d.consumed == bytes.size());
  for (char32_t c : chars) FUZZ_CHECK(c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF));

  // What was decoded encodes back, and decodes to the same characters again.
  std::vector<std::uint8_t> again;
  const rt::ConvertResult e = inSteps(chars, again, inStep, outStep, encode);
  FUZZ_CHECK(e.consumed == chars.size());
  if (isUtf(page)) {
    FUZZ_CHECK(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + d.consumed) == again);
  }
  std::vector<char32_t> charsAgain;
  const rt::ConvertResult d2 = inSteps(again, charsAgain, inStep, outStep, decode);
  FUZZ_CHECK(d2.consumed == again.size() && charsAgain == chars);

  // Encoding arbitrary code points (also surrogates, and beyond U+10FFFF): in steps or at
  // once, the same; what was encoded decodes back to the characters it came from.
  std::vector<char32_t> points;
  for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3)
    points.push_back((char32_t(bytes[i]) << 16 | char32_t(bytes[i + 1]) << 8 | bytes[i + 2]) %
                     0x110800);
  std::vector<std::uint8_t> encoded, encodedAtOnce;
  const rt::ConvertResult en = inSteps(points, encoded, inStep, outStep, encode);
  const rt::ConvertResult enOnce =
      inSteps(points, encodedAtOnce, points.size() + 1, 4 * points.size() + 4, encode);
  FUZZ_CHECK(encoded == encodedAtOnce && en.consumed == enOnce.consumed);
  std::vector<char32_t> decodedBack;
  const rt::ConvertResult back = inSteps(encoded, decodedBack, inStep, outStep, decode);
  FUZZ_CHECK(back.consumed == encoded.size());
  if (page == 932) {
    for (std::size_t i = 0; i < decodedBack.size(); ++i)
      FUZZ_CHECK(decodedBack[i] == (points[i] & 0xFF));
  } else {
    FUZZ_CHECK(std::vector<char32_t>(points.begin(), points.begin() + en.consumed) == decodedBack);
  }
  return 0;
}
