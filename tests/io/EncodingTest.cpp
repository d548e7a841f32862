/*
 * Tests the code-page text codecs and the start-up logic that picks the process encoding.
 * Table-driven cases push fixed bytes or characters through decodeOnce and encodeOnce. These run a
 * single codec step into fixed-size output and check that the reported counts stay within both
 * buffers. The random tests run decodeInSteps and encodeInSteps over many seeds: a stepped decode
 * must equal a one-step decode, and valid text must round-trip. The code-page tests call the pure
 * derivation functions directly, while the process-encoding tests run each case in a child process
 * through EXPECT_EXIT, since that encoding is fixed once per process.
 */
#include "runtime/io/Encoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/platform/CodePage.h"

namespace {

using rt::ConvertResult;
using rt::ConvertStatus;
using rt::TextCodec;
using Bytes = std::vector<std::uint8_t>;

// Gives each status a fixed name so EXPECT_STREQ prints "Ok", "Invalid" or "Incomplete" on a
// mismatch rather than a number; a value outside the three enumerators leaves the switch and gives
// "?".
const char* statusName(ConvertStatus s) {
  switch (s) {
    case ConvertStatus::Ok:
      return "Ok";
    case ConvertStatus::Invalid:
      return "Invalid";
    case ConvertStatus::Incomplete:
      return "Incomplete";
  }
  return "?";
}

struct Decoded {
  std::u32string text;
  std::size_t consumed;
  ConvertStatus status;
};

// Runs exactly one decode step with outCap slots of output, then cuts the text to the produced
// count, so a step that produced nothing yields an empty string. The EXPECT_LE checks record a
// codec that claims more input or output than it had, without stopping the caller.
Decoded decodeOnce(const TextCodec& codec, const Bytes& in, std::size_t outCap = 64) {
  std::u32string out(outCap, U'\0');
  const ConvertResult r = codec.decode(in.data(), in.size(), out.data(), outCap);
  EXPECT_LE(r.consumed, in.size());
  EXPECT_LE(r.produced, outCap);
  out.resize(r.produced);
  return {out, r.consumed, r.status};
}

struct Encoded {
  Bytes bytes;
  std::size_t consumed;
  ConvertStatus status;
};

// Encoding counterpart of decodeOnce: one step into outCap bytes, trimmed to what was produced.
Encoded encodeOnce(const TextCodec& codec, const std::u32string& in, std::size_t outCap = 64) {
  Bytes out(outCap);
  const ConvertResult r = codec.encode(in.data(), in.size(), out.data(), outCap);
  EXPECT_LE(r.consumed, in.size());
  EXPECT_LE(r.produced, outCap);
  out.resize(r.produced);
  return {out, r.consumed, r.status};
}

// ---------------------------------------------------------------------------------------
// Unicode codecs: what is well formed, what is not, and where a step stops.

TEST(Encoding, UnicodeDecoding) {
  constexpr auto Ok = ConvertStatus::Ok;
  constexpr auto Invalid = ConvertStatus::Invalid;
  constexpr auto Incomplete = ConvertStatus::Incomplete;
  // Each row is one decode step with 64 slots of room. For Invalid and Incomplete rows the step
  // must consume and produce nothing. A cut or bad item after good ones must instead end the step
  // with Ok just before it, as in "stops before a bad byte", where 'a' is taken and 1 byte
  // consumed.
  struct Case {
    const char* what;
    unsigned codePage;
    Bytes in;
    std::u32string out;
    std::size_t consumed;
    ConvertStatus status;
  } cases[] = {
      {"empty", 65001, {}, U"", 0, Ok},
      {"one to four bytes",
       65001,
       {'a', 0xC3, 0xA7, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80},
       U"a\u00e7\u20ac\U0001F600",
       10,
       Ok},
      {"edges of the ranges",
       65001,
       {0x7F, 0xC2, 0x80, 0xE0, 0xA0, 0x80, 0xED, 0x9F, 0xBF, 0xEE, 0x80, 0x80, 0xF4, 0x8F, 0xBF,
        0xBF},
       U"\u007f\u0080\u0800\ud7ff\ue000\U0010FFFF",
       16,
       Ok},
      {"byte-order mark is a character", 65001, {0xEF, 0xBB, 0xBF, 'a'}, U"\uFEFFa", 4, Ok},
      {"overlong C0", 65001, {0xC0, 0x80}, U"", 0, Invalid},
      {"overlong C1", 65001, {0xC1, 0xBF}, U"", 0, Invalid},
      {"overlong three bytes", 65001, {0xE0, 0x9F, 0xBF}, U"", 0, Invalid},
      {"overlong four bytes", 65001, {0xF0, 0x8F, 0xBF, 0xBF}, U"", 0, Invalid},
      {"surrogate", 65001, {0xED, 0xA0, 0x80}, U"", 0, Invalid},
      {"above U+10FFFF", 65001, {0xF4, 0x90, 0x80, 0x80}, U"", 0, Invalid},
      {"F5 never leads", 65001, {0xF5, 0x80, 0x80, 0x80}, U"", 0, Invalid},
      {"FF", 65001, {0xFF}, U"", 0, Invalid},
      {"lone continuation", 65001, {0x80, 'a'}, U"", 0, Invalid},
      {"continuation missing", 65001, {0xE2, 'a', 0xAC}, U"", 0, Invalid},
      {"cut after the lead", 65001, {0xC3}, U"", 0, Incomplete},
      {"cut four-byte", 65001, {0xF0, 0x9F, 0x98}, U"", 0, Incomplete},
      {"cut but already wrong", 65001, {0xE0, 0x80}, U"", 0, Invalid},
      {"stops before a cut sequence", 65001, {'a', 'b', 0xE2, 0x82}, U"ab", 2, Ok},
      {"stops before a bad byte", 65001, {'a', 0xFF, 'b'}, U"a", 1, Ok},

      {"UTF-16LE pair", 1200, {'a', 0, 0x3D, 0xD8, 0x00, 0xDE}, U"a\U0001F600", 6, Ok},
      {"UTF-16BE pair", 1201, {0, 'a', 0xD8, 0x3D, 0xDE, 0x00}, U"a\U0001F600", 6, Ok},
      {"UTF-16LE BOM", 1200, {0xFF, 0xFE, 'a', 0}, U"\uFEFFa", 4, Ok},
      {"UTF-16BE reads FF FE as U+FFFE", 1201, {0xFF, 0xFE}, U"\uFFFE", 2, Ok},
      {"UTF-16 low surrogate first", 1200, {0x00, 0xDC, 'a', 0}, U"", 0, Invalid},
      {"UTF-16 high then no low", 1201, {0xD8, 0x00, 0x00, 'a'}, U"", 0, Invalid},
      {"UTF-16 high then high", 1200, {0x00, 0xD8, 0x00, 0xD8}, U"", 0, Invalid},
      {"UTF-16 odd byte", 1200, {'a'}, U"", 0, Incomplete},
      {"UTF-16 high at the end", 1201, {0xD8, 0x00}, U"", 0, Incomplete},
      {"UTF-16 high and one byte", 1200, {0x00, 0xD8, 0x00}, U"", 0, Incomplete},
      {"UTF-16 stops before a cut pair", 1200, {'a', 0, 0x00, 0xD8}, U"a", 2, Ok},
      {"UTF-16 stops before a lone low", 1201, {0, 'a', 0xDC, 0x00}, U"a", 2, Ok},

      {"UTF-32LE", 12000, {'a', 0, 0, 0, 0xFF, 0xFF, 0x10, 0}, U"a\U0010FFFF", 8, Ok},
      {"UTF-32BE", 12001, {0, 0, 0, 'a', 0, 0x01, 0xF6, 0x00}, U"a\U0001F600", 8, Ok},
      {"UTF-32 BOM", 12001, {0, 0, 0xFE, 0xFF}, U"\uFEFF", 4, Ok},
      {"UTF-32 above U+10FFFF", 12000, {0, 0, 0x11, 0}, U"", 0, Invalid},
      {"UTF-32 far above", 12001, {0xFF, 0xFF, 0xFF, 0xFF}, U"", 0, Invalid},
      {"UTF-32 surrogate", 12000, {0x00, 0xD8, 0, 0}, U"", 0, Invalid},
      {"UTF-32 cut", 12000, {'a', 0, 0}, U"", 0, Incomplete},
      {"UTF-32 stops before a cut unit", 12001, {0, 0, 0, 'a', 0}, U"a", 4, Ok},
  };
  // Each case gets a fresh codec step; c.what tags every failure so the failing row can be found
  // among the many.
  for (const Case& c : cases) {
    const Decoded d = decodeOnce(rt::codecForCodePage(c.codePage), c.in);
    EXPECT_EQ(d.text, c.out) << c.what;
    EXPECT_EQ(d.consumed, c.consumed) << c.what;
    EXPECT_STREQ(statusName(d.status), statusName(c.status)) << c.what;
  }
}

TEST(Encoding, UnicodeEncoding) {
  constexpr auto Ok = ConvertStatus::Ok;
  constexpr auto Invalid = ConvertStatus::Invalid;
  // One character of each UTF-8 length from 1 to 4 bytes: consumed is always 4 characters, while
  // the byte counts differ, 10 for UTF-8 and 10 for UTF-16, where the last character becomes a
  // surrogate pair.
  const std::u32string sample = U"a\u00e7\u20ac\U0001F600";
  // A lone low surrogate is not a Unicode scalar value, so every Unicode encoder must refuse it.
  const std::u32string surrogate(1, char32_t(0xDC00));
  // One past U+10FFFF, the highest code point, which every Unicode encoder must refuse.
  const std::u32string tooBig(1, char32_t(0x110000));
  struct Case {
    const char* what;
    unsigned codePage;
    std::u32string in;
    Bytes out;
    std::size_t consumed;
    ConvertStatus status;
  } cases[] = {
      {"UTF-8", 65001, sample, {'a', 0xC3, 0xA7, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, 4, Ok},
      {"UTF-16LE", 1200, sample, {'a', 0, 0xE7, 0, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}, 4, Ok},
      {"UTF-16BE", 1201, sample, {0, 'a', 0, 0xE7, 0x20, 0xAC, 0xD8, 0x3D, 0xDE, 0x00}, 4, Ok},
      {"UTF-32LE", 12000, U"a\U0001F600", {'a', 0, 0, 0, 0x00, 0xF6, 0x01, 0}, 2, Ok},
      {"UTF-32BE", 12001, U"a\U0001F600", {0, 0, 0, 'a', 0, 0x01, 0xF6, 0x00}, 2, Ok},
      {"BOM is written as any character", 65001, U"\uFEFF", {0xEF, 0xBB, 0xBF}, 1, Ok},
      {"UTF-8 surrogate", 65001, surrogate, {}, 0, Invalid},
      {"UTF-8 above U+10FFFF", 65001, tooBig, {}, 0, Invalid},
      {"UTF-16 surrogate", 1200, surrogate, {}, 0, Invalid},
      {"UTF-16 above U+10FFFF", 1201, tooBig, {}, 0, Invalid},
      {"UTF-32 surrogate", 12000, surrogate, {}, 0, Invalid},
      {"UTF-32 above U+10FFFF", 12001, tooBig, {}, 0, Invalid},
      {"UTF-8 stops before a surrogate", 65001, U"ab" + surrogate + U"c", {'a', 'b'}, 2, Ok},
  };
  // Same single-step check as the decoding table, with 64 bytes of output room.
  for (const Case& c : cases) {
    const Encoded e = encodeOnce(rt::codecForCodePage(c.codePage), c.in);
    EXPECT_EQ(e.bytes, c.out) << c.what;
    EXPECT_EQ(e.consumed, c.consumed) << c.what;
    EXPECT_STREQ(statusName(e.status), statusName(c.status)) << c.what;
  }
}

// A full output ends a step without splitting a character, in both directions.
TEST(Encoding, FullOutputNeverSplitsACharacter) {
  const TextCodec& utf8 = rt::codecForCodePage(65001);
  const Encoded e = encodeOnce(utf8, U"a\u20ac", 3);  // the euro sign needs 3, 2 are left
  EXPECT_EQ(e.bytes, (Bytes{'a'}));
  EXPECT_EQ(e.consumed, 1u);
  EXPECT_EQ(e.status, ConvertStatus::Ok);
  // A four-byte character with only 3 bytes of room: nothing fits, so nothing is consumed.
  EXPECT_EQ(encodeOnce(utf8, U"\U0001F600", 3).consumed, 0u);
  // UTF-16BE: 'a' takes 2 of the 5 bytes, the pair needs 4 but only 3 remain, so the step stops
  // after one character.
  EXPECT_EQ(encodeOnce(rt::codecForCodePage(1201), U"a\U0001F600", 5).consumed, 1u);
  // UTF-32LE: 'a' takes 4 of 7 bytes and 'b' would need 4 more with only 3 left, so consumed is 1.
  EXPECT_EQ(encodeOnce(rt::codecForCodePage(12000), U"ab", 7).consumed, 1u);

  // Room for two characters: 'a' and the two-byte ç fill it, so 3 bytes are consumed and 'b' waits
  // for the next step.
  const Decoded d = decodeOnce(utf8, {'a', 0xC3, 0xA7, 'b'}, 2);
  EXPECT_EQ(d.text, U"a\u00e7");
  EXPECT_EQ(d.consumed, 3u);
}

// The stop-or-fail rule and the failure texts, for every kind of codec that can fail.
TEST(Encoding, StopOrFailAndTexts) {
  // A high surrogate, refused by every Unicode encoder, serves as the unencodable character for
  // those pages.
  const std::u32string badChar(1, char32_t(0xD800));
  // goodByteItem is how 'x' appears in the page: it is decode input for the "stop before" check
  // and the expected output when 'x' is encoded.
  struct Case {
    unsigned codePage;
    Bytes goodByteItem;  // one decodable item
    Bytes badBytes;      // an undecodable item
    std::u32string unencodable;
    const char* decodeText;
    const char* encodeText;
  } cases[] = {
      {65001,
       {'x'},
       {0xC0, 0x80},
       badChar,
       "invalid UTF-8 byte sequence",
       "invalid UTF-8 byte sequence"},
      {1200,
       {'x', 0},
       {0x00, 0xDC},
       badChar,
       "invalid UTF-16 byte sequence",
       "invalid UTF-16 byte sequence"},
      {1201,
       {0, 'x'},
       {0xDC, 0x00},
       badChar,
       "invalid UTF-16 byte sequence",
       "invalid UTF-16 byte sequence"},
      {12000,
       {'x', 0, 0, 0},
       {0, 0, 0x11, 0},
       badChar,
       "invalid UTF-32 byte sequence",
       "invalid UTF-32 byte sequence"},
      {12001,
       {0, 0, 0, 'x'},
       {0, 0x11, 0, 0},
       badChar,
       "invalid UTF-32 byte sequence",
       "invalid UTF-32 byte sequence"},
      {1252,
       {'x'},
       {0x81},
       U"\u0100",
       "invalid code page byte sequence",
       "character is not in the code page"},
      {37,
       {0xA7},
       {},
       U"\u20ac",
       "invalid code page byte sequence",
       "character is not in the code page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage);
    const TextCodec& codec = rt::codecForCodePage(c.codePage);
    // Each page listed here reports itself, unlike pages without a table, which report 0 (see
    // OtherPagesUseLatin1).
    EXPECT_EQ(codec.codePage(), c.codePage);
    EXPECT_STREQ(codec.decodeErrorText(), c.decodeText);
    EXPECT_STREQ(codec.encodeErrorText(), c.encodeText);

    // Page 37 lists no undecodable bytes, so only its encode checks run.
    if (!c.badBytes.empty()) {
      // First in the step: fails, nothing consumed. After something: stops before it.
      const Decoded alone = decodeOnce(codec, c.badBytes);
      EXPECT_EQ(alone.status, ConvertStatus::Invalid);
      EXPECT_EQ(alone.consumed, 0u);
      EXPECT_TRUE(alone.text.empty());
      // The good item followed by the bad one: the step must end with Ok exactly at the bad item,
      // consuming the good item's size, for example 2 bytes for UTF-16LE.
      Bytes after = c.goodByteItem;
      after.insert(after.end(), c.badBytes.begin(), c.badBytes.end());
      const Decoded stopped = decodeOnce(codec, after);
      EXPECT_EQ(stopped.status, ConvertStatus::Ok);
      EXPECT_EQ(stopped.text, U"x");
      EXPECT_EQ(stopped.consumed, c.goodByteItem.size());
    }

    // When the unencodable character leads, the step fails with nothing consumed; the trailing 'x'
    // shows the codec does not skip past it to encode later text.
    const Encoded alone = encodeOnce(codec, c.unencodable + U"x");
    EXPECT_EQ(alone.status, ConvertStatus::Invalid);
    EXPECT_EQ(alone.consumed, 0u);
    EXPECT_TRUE(alone.bytes.empty());
    // After one good character the same character ends the step with Ok and consumed 1, leaving
    // the failure for the next step.
    const Encoded stopped = encodeOnce(codec, U"x" + c.unencodable);
    EXPECT_EQ(stopped.status, ConvertStatus::Ok);
    EXPECT_EQ(stopped.consumed, 1u);
    EXPECT_EQ(stopped.bytes, c.goodByteItem);
  }
}

// Pages without a table convert as Latin-1 and never fail.
TEST(Encoding, OtherPagesUseLatin1) {
  // Each of these pages, including 0 and the largest unsigned value, gets the fallback codec,
  // which reports page 0.
  for (unsigned page : {932u, 0u, 20127u, 28591u, 1u, 65000u, 4294967295u}) {
    SCOPED_TRACE(page);
    const TextCodec& codec = rt::codecForCodePage(page);
    EXPECT_EQ(codec.codePage(), 0u);
    // Every byte value 0 to 255 must decode to the code point of the same value, 256 characters in
    // one step.
    Bytes all(256);
    for (int b = 0; b < 256; ++b) all[b] = static_cast<std::uint8_t>(b);
    const Decoded d = decodeOnce(codec, all, 256);
    ASSERT_EQ(d.text.size(), 256u);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(d.text[b], char32_t(b));

    // Encoding keeps only the low byte of each code point, so 0x20AC gives 0xAC, 0x1F600 gives
    // 0x00, 0x110041 gives 0x41 and 0xFFFFFFFF gives 0xFF, all with status Ok.
    const std::u32string text = {U'a', 0xE9, 0x20AC, 0x1F600, 0x110041, 0xFFFFFFFF};
    const Encoded e = encodeOnce(codec, text);
    EXPECT_EQ(e.status, ConvertStatus::Ok);
    EXPECT_EQ(e.bytes, (Bytes{'a', 0xE9, 0xAC, 0x00, 0x41, 0xFF}));
  }
}

// ---------------------------------------------------------------------------------------
// Random input in random steps: no crash, no hang, the same result whatever the steps,
// and valid text round-trips.

const unsigned kRandomPages[] = {65001, 1200, 1201, 12000, 12001, 1252, 864, 875, 37, 932};

// What a decoding consumer sees: the text, where invalid items stood (it skips one byte
// at each), and whether the bytes ended inside a sequence.
struct SteppedDecode {
  std::u32string text;
  // Input offset of each invalid item, taken before the one-byte skip, so split and unsplit runs
  // must report the same offsets.
  std::vector<std::size_t> invalidAt;
  // True only when the final step, with all bytes visible, returned Incomplete.
  bool cutAtEnd = false;
  // Defaulted equality compares text, offsets and the cut flag together, so a stepped run can be
  // compared with the one-shot run in one check.
  bool operator==(const SteppedDecode&) const = default;
};

// Decodes `bytes` as a stream would: the bytes arrive in reads of random size, each step
// has random room for output. With `rng == nullptr`, all bytes at once and ample room.
SteppedDecode decodeInSteps(const TextCodec& codec, const Bytes& bytes, std::mt19937* rng) {
  SteppedDecode result;
  std::size_t pos = 0;
  // avail is how many bytes the stream has delivered so far; with rng it starts at 0, so the first
  // step has no input and goes straight to readMore.
  std::size_t avail = rng ? 0 : bytes.size();
  // Sized to the input plus one so that, without rng, room is at least one slot even for empty
  // input.
  std::u32string out(bytes.size() + 1, U'\0');
  auto readMore = [&] {
    // With rng each read adds 1 to 9 bytes, capped at the end of the input; without it everything
    // arrives at once.
    std::size_t n = rng ? 1 + (*rng)() % 9 : bytes.size();
    avail = std::min(bytes.size(), avail + n);
  };
  // Every step consumes input, reads more, or ends; the bound catches a step that does
  // none of these.
  const std::size_t maxSteps = 4 * bytes.size() + 16;
  for (std::size_t step = 0;; ++step) {
    if (step > maxSteps) {
      ADD_FAILURE() << "decoding makes no progress";
      break;
    }
    // With rng each step has room for 1 to 6 characters, so output fills up mid-input as well.
    const std::size_t room = rng ? 1 + (*rng)() % 6 : out.size();
    const ConvertResult r = codec.decode(bytes.data() + pos, avail - pos, out.data(), room);
    EXPECT_LE(r.consumed, avail - pos);
    EXPECT_LE(r.produced, room);
    // The stop-or-fail rule: a step that reports Invalid or Incomplete must have taken and written
    // nothing.
    if (r.status != ConvertStatus::Ok) {
      EXPECT_EQ(r.consumed, 0u);
      EXPECT_EQ(r.produced, 0u);
    }
    result.text.append(out.data(), r.produced);
    pos += r.consumed;
    // Skips the bad byte as a consumer would. Example with UTF-8 {'a', 0xFF, 'b'}: the first step
    // consumes 1 with Ok, the next fails at offset 1, which is recorded, and pos moves to 2 for
    // 'b'.
    if (r.status == ConvertStatus::Invalid) {
      result.invalidAt.push_back(pos);
      ++pos;
    } else if (r.status == ConvertStatus::Incomplete || pos == avail) {
      if (avail == bytes.size()) {
        result.cutAtEnd = r.status == ConvertStatus::Incomplete;
        break;
      }
      readMore();
    } else {
      EXPECT_GT(r.consumed, 0u) << "a step with input and room did nothing";
      if (r.consumed == 0) break;
    }
  }
  return result;
}

// Encodes in steps of 1 to 9 bytes of room; every step must succeed, since the text comes from
// randomText.
Bytes encodeInSteps(const TextCodec& codec, const std::u32string& text, std::mt19937& rng) {
  Bytes bytes;
  std::size_t pos = 0;
  std::uint8_t out[16];
  while (pos < text.size()) {
    const std::size_t room = 1 + rng() % 9;
    const ConvertResult r = codec.encode(text.data() + pos, text.size() - pos, out, room);
    EXPECT_EQ(r.status, ConvertStatus::Ok);
    EXPECT_LE(r.produced, room);
    if (r.status != ConvertStatus::Ok) break;
    // Zero progress is allowed only when the room is below kMaxEncodedCharBytes, as with a
    // four-byte character and 3 bytes of room; with enough room it means the encoder is stuck.
    if (r.consumed == 0 && room >= rt::kMaxEncodedCharBytes) {
      ADD_FAILURE() << "no progress with room for any character";
      break;
    }
    bytes.insert(bytes.end(), out, out + r.produced);
    pos += r.consumed;
  }
  return bytes;
}

// Characters each page can hold: its own bytes decoded, or a Unicode mix.
std::u32string randomText(const TextCodec& codec, std::size_t n, std::mt19937& rng) {
  std::u32string text;
  const unsigned page = codec.codePage();
  // Unicode pages draw code points directly; any other page draws characters by decoding its own
  // bytes.
  const bool unicode =
      page == 65001 || page == 1200 || page == 1201 || page == 12000 || page == 12001;
  while (text.size() < n) {
    char32_t c;
    if (unicode) {
      // Four bands matching the UTF-8 lengths: up to 0x7F, 0x80 to 0x7FF, 0x800 to 0xFFFF and
      // 0x10000 to 0x10FFFF, so each band is about equally likely.
      switch (rng() % 4) {
        case 0:
          c = rng() % 0x80;
          break;
        case 1:
          c = 0x80 + rng() % 0x780;
          break;
        case 2:
          c = 0x800 + rng() % 0xF800;
          break;
        default:
          c = 0x10000 + rng() % 0x100000;
          break;
      }
      // Surrogates drawn from the third band are not scalar values and are redrawn.
      if (c >= 0xD800 && c <= 0xDFFF) continue;
    } else {
      const std::uint8_t b = static_cast<std::uint8_t>(rng());
      char32_t decoded;
      // A byte the page cannot decode is redrawn, so the text holds only characters the page
      // itself produces; with n of 0 the loop never runs and the text is empty.
      if (codec.decode(&b, 1, &decoded, 1).status != ConvertStatus::Ok) continue;
      c = decoded;
    }
    text.push_back(c);
  }
  return text;
}

TEST(Encoding, RandomBytesInRandomStepsDecodeConsistently) {
  for (unsigned page : kRandomPages) {
    const TextCodec& codec = rt::codecForCodePage(page);
    for (unsigned seed = 1; seed <= 300; ++seed) {
      SCOPED_TRACE(testing::Message() << "page " << page << " seed " << seed);
      std::mt19937 rng(seed);
      // Half pure noise; half valid text with a few bytes changed, dropped or added, so
      // that errors sit between valid sequences as well.
      Bytes bytes;
      // Even seeds: 0 to 63 bytes of pure noise.
      if (seed % 2 == 0) {
        bytes.resize(rng() % 64);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      } else {
        // Odd seeds: up to 23 valid characters, encoded, then up to three random edits (replace,
        // delete, insert), so errors sit between valid sequences.
        const std::u32string text = randomText(codec, rng() % 24, rng);
        bytes = encodeInSteps(codec, text, rng);
        for (int k = rng() % 4; k > 0 && !bytes.empty(); --k) {
          const std::size_t at = rng() % bytes.size();
          switch (rng() % 3) {
            case 0:
              bytes[at] = static_cast<std::uint8_t>(rng());
              break;
            case 1:
              bytes.erase(bytes.begin() + at);
              break;
            default:
              bytes.insert(bytes.begin() + at, static_cast<std::uint8_t>(rng()));
              break;
          }
        }
      }
      // The one-shot decode is the reference; each of eight random splittings must match it in
      // text, invalid offsets and cut flag.
      const SteppedDecode whole = decodeInSteps(codec, bytes, nullptr);
      for (int split = 0; split < 8; ++split) {
        EXPECT_EQ(decodeInSteps(codec, bytes, &rng), whole);
      }
    }
  }
}

TEST(Encoding, ValidTextRoundTripsInRandomSteps) {
  for (unsigned page : kRandomPages) {
    const TextCodec& codec = rt::codecForCodePage(page);
    for (unsigned seed = 1; seed <= 200; ++seed) {
      SCOPED_TRACE(testing::Message() << "page " << page << " seed " << seed);
      std::mt19937 rng(seed);
      const std::u32string text = randomText(codec, rng() % 40, rng);
      const Bytes bytes = encodeInSteps(codec, text, rng);
      // A second encoding with different step sizes must give identical bytes, so output does not
      // depend on how room was offered.
      EXPECT_EQ(encodeInSteps(codec, text, rng), bytes);
      // Decoding back in random steps must give the same text with no invalid item and no cut
      // tail.
      const SteppedDecode back = decodeInSteps(codec, bytes, &rng);
      EXPECT_EQ(back.text, text);
      EXPECT_TRUE(back.invalidAt.empty());
      EXPECT_FALSE(back.cutAtEnd);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Choosing the code pages and the process encoding

TEST(CodePage, DerivedFromEnvironmentAndCodeset) {
  struct Case {
    const char* env;
    const char* codeset;
    unsigned console;
    unsigned ansi;
  } cases[] = {
      // The variable wins when it holds a number; 0 means no console.
      {"1252", "UTF-8", 1252, 1252},
      {"0", "UTF-8", 0, 0},
      {" 850\t", "UTF-8", 850, 850},
      {"932", nullptr, 932, 932},
      // Anything else in the variable is ignored.
      {"", "CP1252", 1252, 1252},
      {"abc", "UTF-8", 65001, 65001},
      {"-1", "UTF-8", 65001, 65001},
      {"+850", "UTF-8", 65001, 65001},
      {"12x", "UTF-8", 65001, 65001},
      {"4294967296", "UTF-8", 65001, 65001},
      {"4294967295", "UTF-8", 4294967295u, 4294967295u},
      // The codeset, however it is spelt.
      {nullptr, "UTF-8", 65001, 65001},
      {nullptr, "utf8", 65001, 65001},
      {nullptr, "CP1252", 1252, 1252},
      {nullptr, "WINDOWS-1252", 1252, 1252},
      {nullptr, "windows_1251", 1251, 1251},
      {nullptr, "IBM850", 850, 850},
      {nullptr, "CP850", 850, 850},
      {nullptr, "IBM037", 37, 37},
      {nullptr, "IBM866", 866, 866},
      {nullptr, "TIS-620", 874, 874},
      {nullptr, "ISO-8859-1", 28591, 28591},
      {nullptr, "ISO8859-15", 28605, 28605},
      {nullptr, "KOI8-R", 20866, 20866},
      {nullptr, "SHIFT_JIS", 932, 932},
      {nullptr, "EUC-JP", 20932, 20932},
      {nullptr, "ANSI_X3.4-1968", 20127, 20127},
      // No Windows page: no console page, and "any other page" for the ANSI one.
      {nullptr, "ARMSCII-8", 0, rt::platform::kOtherCodePage},
      {nullptr, "CP1234", 0, rt::platform::kOtherCodePage},
      {nullptr, "CP", 0, rt::platform::kOtherCodePage},
      {nullptr, "IBM8500000", 0, rt::platform::kOtherCodePage},
      {nullptr, "", 0, rt::platform::kOtherCodePage},
      {nullptr, nullptr, 0, rt::platform::kOtherCodePage},
  };
  // Both derivations take the variable's text and the codeset name. A number in the variable wins,
  // optionally surrounded by whitespace and within 32 bits, so "4294967296" falls back to the
  // codeset. For an unknown codeset they differ: the console page is 0, the ANSI page
  // kOtherCodePage.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.env ? c.env : "(unset)") << " / " << (c.codeset ? c.codeset : "(none)"));
    EXPECT_EQ(rt::platform::consoleCodePageFrom(c.env, c.codeset), c.console);
    EXPECT_EQ(rt::platform::ansiCodePageFrom(c.env, c.codeset), c.ansi);
  }
  // The ANSI page of an unknown codeset converts as Latin-1.
  EXPECT_EQ(rt::codecForCodePage(rt::platform::kOtherCodePage).codePage(), 0u);
}

// Start-up loads the locale's files only when the variables leave the encoding to the
// codeset: a set console page decides alone; a console page of 0 asks for the ANSI page.
TEST(CodePage, TheCodesetIsNeededOnlyWhenTheVariablesLeaveItOpen) {
  struct Case {
    const char* console;
    const char* ansi;
    bool needed;
  } cases[] = {
      {nullptr, nullptr, true},   {nullptr, "1252", true},  // the console page from it
      {"65001", nullptr, false},  {" 850 ", "x", false},    {"0", "1252", false},
      {"0", nullptr, true},       {"0", "12a", true},       // the ANSI page from it
      {"x", "1252", true},        {"", nullptr, true},      {"-1", "850", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.console ? c.console : "(unset)") << " / "
                                    << (c.ansi ? c.ansi : "(unset)"));
    // The codeset is needed unless the console variable holds a number other than 0, or it holds 0
    // and the ANSI variable holds a number.
    EXPECT_EQ(rt::platform::codesetNeededFor(c.console, c.ansi), c.needed);
  }
}

// The process encoding is fixed once per process, so each case runs in a child process
// with its own environment and locale.
void reportProcessEncoding(const char* console, const char* ansi, const char* locale) {
  // Sets or clears each variable so an absent argument means unset, not empty.
  console ? setenv("QSORTT_CONSOLE_CP", console, 1) : unsetenv("QSORTT_CONSOLE_CP");
  ansi ? setenv("QSORTT_ANSI_CP", ansi, 1) : unsetenv("QSORTT_ANSI_CP");
  setenv("LC_ALL", locale, 1);
  // Loads the case's locale for LC_CTYPE so the C library's codeset follows LC_ALL before the
  // first processEncoding call.
  std::setlocale(LC_CTYPE, "");
  // Concurrent first calls agree on one codec.
  const TextCodec* seen[8] = {};
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &rt::processEncoding(); });
  for (auto& t : threads) t.join();
  for (const TextCodec* codec : seen) {
    // std::_Exit ends the child at once with a distinct code per failed check, skipping
    // destructors and exit handlers, so EXPECT_EXIT sees only this code and the line below.
    if (codec != seen[0]) std::_Exit(2);
  }
  // Not revised when the environment changes afterwards.
  setenv("QSORTT_CONSOLE_CP", "1251", 1);
  if (&rt::processEncoding() != seen[0]) std::_Exit(3);
  // This single line on stderr is what the parent's anchored regex matches.
  std::fprintf(stderr, "code page %u\n", seen[0]->codePage());
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(ProcessEncoding, ConsolePageElseAnsiPage) {
  // The threadsafe style re-executes the test binary for each child, so every child starts with no
  // process encoding fixed yet and may start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* console;
    const char* ansi;
    const char* locale;
    const char* expected;
  } cases[] = {
      {"1252", "850", "C", "code page 1252\n"},
      {"0", "850", "C.UTF-8", "code page 850\n"},  // no console: the ANSI page
      {"0", "932", "C", "code page 0\n"},          // Latin-1
      {nullptr, nullptr, "C.UTF-8", "code page 65001\n"},
      {nullptr, "1252", "C", "code page 0\n"},  // ASCII locale: its page has no table
      {"0", nullptr, "C", "code page 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The regex is anchored at both ends, so stderr must hold exactly the expected line.
    EXPECT_EXIT(reportProcessEncoding(c.console, c.ansi, c.locale), testing::ExitedWithCode(0),
                std::string("^") + c.expected + "$");
  }
}

// Start-up reads the codeset from the locale's name where that gives what loading the locale
// gives: in each case (a child process each), the page of the codeset settled is the page
// the C library's own lookup then yields, whether the locale is installed or not.
void compareSettledCodesetWithLocale(const char* lcAll, const char* lcCtype, const char* lang) {
  // Clears both page variables so the encoding is left to the codeset, and LOCPATH so locale
  // lookup uses the system's default places.
  unsetenv("QSORTT_CONSOLE_CP");
  unsetenv("QSORTT_ANSI_CP");
  unsetenv("LOCPATH");
  lcAll ? setenv("LC_ALL", lcAll, 1) : unsetenv("LC_ALL");
  lcCtype ? setenv("LC_CTYPE", lcCtype, 1) : unsetenv("LC_CTYPE");
  lang ? setenv("LANG", lang, 1) : unsetenv("LANG");
  // First settles the codeset from the locale variables, then loads the locale for real and maps
  // the C library's own codeset with the same lookup; the child exits 0 only when both pages
  // agree.
  rt::platform::settleLocaleCodeset();
  const unsigned settled = rt::platform::consoleInputCodePage();
  std::setlocale(LC_CTYPE, "");
  const unsigned loaded = rt::platform::codePageForCodeset(nl_langinfo(CODESET));
  std::fprintf(stderr, "settled %u loaded %u\n", settled, loaded);
  std::fflush(stderr);
  std::_Exit(settled == loaded ? 0 : 1);
}

TEST(ProcessEncoding, TheCodesetSettledIsTheLocaleCodeset) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* lcAll;
    const char* lcCtype;
    const char* lang;
    const char* expected;  // the pages, where no installed locale decides them
  } cases[] = {
      {nullptr, nullptr, "C.UTF-8", ""},
      {nullptr, nullptr, "C.utf8", ""},
      {"C.UTF-8", nullptr, "C", ""},
      {"", "C.UTF-8", "POSIX", ""},
      {nullptr, nullptr, nullptr, "settled 20127 loaded 20127"},
      {nullptr, nullptr, "POSIX", "settled 20127 loaded 20127"},
      {"", "", "", "settled 20127 loaded 20127"},
      {nullptr, nullptr, "en_US.UTF-8", ""},
      {nullptr, nullptr, "C.UTF-8@nothing", ""},
      {nullptr, nullptr, "xx_YY.8859-1", ""},
      {nullptr, nullptr, "japanese.sjis", ""},  // an alias
      {nullptr, nullptr, "en_US", ""},
      {nullptr, nullptr, "/usr/lib/locale/C.utf8", ""},
      {nullptr, nullptr, "no.such-locale.UTF-8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.lcAll ? c.lcAll : "(unset)") << " / "
                                    << (c.lcCtype ? c.lcCtype : "(unset)") << " / "
                                    << (c.lang ? c.lang : "(unset)"));
    // An empty expectation accepts any pair of numbers, since installed locales differ between
    // systems; only the ASCII cases pin the page, the one ANSI_X3.4-1968 maps to.
    const std::string pages = c.expected[0] != '\0' ? c.expected : "settled [0-9]+ loaded [0-9]+";
    EXPECT_EXIT(compareSettledCodesetWithLocale(c.lcAll, c.lcCtype, c.lang),
                testing::ExitedWithCode(0), "^" + pages + "\n$");
  }
}

}  // namespace
