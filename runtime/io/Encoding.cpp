/*
 * Implements the text codecs: UTF-8, UTF-16 and UTF-32 in both byte orders, Latin-1, and one codec
 * per single-byte code-page table, each selected by code page number. Every decode or encode call
 * converts whole items from the front of the input while they fit in the output, and returns how
 * many units it consumed and produced. At an item it cannot convert, the call keeps what it has
 * already done, so the caller meets the problem only in a later call that starts at that item. The
 * instances are built at compile time and never destroyed; processEncoding chooses one once per
 * process.
 */
#include "runtime/io/Encoding.h"

#include <utility>

#include "runtime/io/CodePageTables.h"
#include "runtime/platform/CodePage.h"

namespace rt {

namespace {

// The failure texts, each in one place.
constexpr const char* kUtf8Invalid = "invalid UTF-8 byte sequence";
constexpr const char* kUtf16Invalid = "invalid UTF-16 byte sequence";
constexpr const char* kUtf32Invalid = "invalid UTF-32 byte sequence";
constexpr const char* kCodePageByteInvalid = "invalid code page byte sequence";
constexpr const char* kCodePageCharInvalid = "character is not in the code page";

constexpr char32_t kMaxCodePoint = 0x10FFFF;

// D800..DFFF are UTF-16 surrogate units, not characters: the UTF encoders and the UTF-32 decoder
// reject them, and UTF-16 decoding accepts them only as a high-low pair.
constexpr bool isSurrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDFFF;
}

// The end of a step that met an item it cannot convert (`problem` is Invalid or
// Incomplete): what was converted stands and the item waits for the next step; only a
// step that converted nothing reports the problem.
constexpr ConvertResult stopAt(std::size_t consumed, std::size_t produced, ConvertStatus problem) {
  // Example: a call that decoded three characters from five bytes and then met a bad byte returns
  // {5, 3, Ok}; the next call, which starts at that byte, returns {0, 0, Invalid}.
  if (consumed > 0) return {consumed, produced, ConvertStatus::Ok};
  return {0, 0, problem};
}

// Holds an object for the whole life of the process without ever destroying it: the
// streams may still convert while static destructors run at exit.
template <typename T>
union Immortal {
  constexpr Immortal() : value() {}
  // An empty destructor in a union does not destroy its member, so value stays usable while static
  // destructors run.
  ~Immortal() {}
  T value;
};

// =======================================================================================
// UTF-8

class Utf8Codec final : public TextCodec {
 public:
  constexpr Utf8Codec() = default;

  // A character is written only after all its bytes pass their range checks, so on every return i
  // is at the start of a character or at the end.
  ConvertResult decode(const std::uint8_t* in, std::size_t inLen, char32_t* out,
                       std::size_t outCap) const override {
    std::size_t i = 0;
    std::size_t o = 0;
    while (i < inLen && o < outCap) {
      const std::uint8_t b0 = in[i];
      if (b0 < 0x80) {
        out[o++] = b0;
        ++i;
        continue;
      }
      // The lead byte fixes the length and the range of the second byte; the narrowed
      // ranges exclude overlong forms (E0, F0), surrogates (ED) and values past
      // U+10FFFF (F4). C0, C1 and F5..FF never lead.
      std::size_t trail;
      char32_t c;
      std::uint8_t lo = 0x80;
      std::uint8_t hi = 0xBF;
      // Two-byte form with five payload bits; C0 and C1 are left out because they could only
      // encode values below U+0080.
      if (b0 >= 0xC2 && b0 <= 0xDF) {
        trail = 1;
        c = b0 & 0x1F;
      } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        trail = 2;
        c = b0 & 0x0F;
        // E0 followed by a byte below A0 would encode a value under U+0800; ED followed by one
        // above 9F would encode a surrogate.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
      } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        trail = 3;
        c = b0 & 0x07;
        // F0 needs 90 or more to reach U+10000; F4 stops at 8F so the value stays at or below
        // U+10FFFF.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
      } else {
        // Continuation bytes 80..BF, C0, C1 and F5..FF cannot start a character.
        return stopAt(i, o, ConvertStatus::Invalid);
      }
      // These are the bytes after the lead. Example: input ending in E2 82 gives avail 1, so the
      // second trail byte is missing and the result is Incomplete; E2 41 is Invalid at once.
      const std::size_t avail = inLen - i - 1;
      for (std::size_t k = 1; k <= trail; ++k) {
        // A prefix that is well formed so far but cut by the end of the bytes is
        // incomplete; a wrong byte before the cut makes it invalid.
        if (k > avail) return stopAt(i, o, ConvertStatus::Incomplete);
        const std::uint8_t b = in[i + k];
        if (b < lo || b > hi) return stopAt(i, o, ConvertStatus::Invalid);
        // Example: E2 82 AC starts with c = 2, becomes (2 << 6) | 2 = 0x82, then (0x82 << 6) |
        // 0x2C = 0x20AC.
        c = (c << 6) | (b & 0x3F);
        // Only the first trail byte has the narrowed range; the bytes after it take the full
        // 80..BF.
        lo = 0x80;
        hi = 0xBF;
      }
      out[o++] = c;
      i += trail + 1;
    }
    return {i, o, ConvertStatus::Ok};
  }

  // A character whose bytes do not all fit ends the call with Ok and i at that character, so no
  // character is split across two calls.
  ConvertResult encode(const char32_t* in, std::size_t inLen, std::uint8_t* out,
                       std::size_t outCap) const override {
    std::size_t i = 0;
    std::size_t o = 0;
    for (; i < inLen; ++i) {
      const char32_t c = in[i];
      if (c < 0x80) {
        // o never passes outCap, so the subtractions below cannot wrap.
        if (o == outCap) break;
        out[o++] = static_cast<std::uint8_t>(c);
      } else if (c < 0x800) {
        if (outCap - o < 2) break;
        out[o++] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
        out[o++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        // This is checked before the room, so a surrogate ends the step whether or not it would
        // have fitted.
        if (isSurrogate(c)) return stopAt(i, o, ConvertStatus::Invalid);
        if (outCap - o < 3) break;
        out[o++] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
        out[o++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[o++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
      } else if (c <= kMaxCodePoint) {
        if (outCap - o < 4) break;
        out[o++] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
        out[o++] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
        out[o++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
        out[o++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
      } else {
        return stopAt(i, o, ConvertStatus::Invalid);
      }
    }
    return {i, o, ConvertStatus::Ok};
  }

  const char* decodeErrorText() const override { return kUtf8Invalid; }
  const char* encodeErrorText() const override { return kUtf8Invalid; }
  // The UTF codecs report the numbers that codecForCodePage's switch maps to them.
  unsigned codePage() const override { return 65001; }
};

// =======================================================================================
// UTF-16 and UTF-32, in either byte order

enum class ByteOrder : std::uint8_t { Little, Big };

// Order fixes at compile time how unit and putUnit arrange the two bytes of a 16-bit unit.
template <ByteOrder Order>
class Utf16Codec final : public TextCodec {
 public:
  constexpr Utf16Codec() = default;

  ConvertResult decode(const std::uint8_t* in, std::size_t inLen, char32_t* out,
                       std::size_t outCap) const override {
    std::size_t i = 0;
    std::size_t o = 0;
    while (i < inLen && o < outCap) {
      const std::size_t avail = inLen - i;
      // A lone trailing byte is half a unit; its partner may still arrive, so the result is
      // Incomplete.
      if (avail < 2) return stopAt(i, o, ConvertStatus::Incomplete);
      const char32_t u = unit(in + i);
      if (!isSurrogate(u)) {
        out[o++] = u;
        i += 2;
        continue;
      }
      // A low surrogate with no high one before it.
      if (u >= 0xDC00) return stopAt(i, o, ConvertStatus::Invalid);  // low without high
      // A high surrogate whose partner's two bytes have not arrived yet.
      if (avail < 4) return stopAt(i, o, ConvertStatus::Incomplete);
      const char32_t u2 = unit(in + i + 2);
      if (u2 < 0xDC00 || u2 > 0xDFFF) return stopAt(i, o, ConvertStatus::Invalid);
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      out[o++] = 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00);
      i += 4;
    }
    return {i, o, ConvertStatus::Ok};
  }

  ConvertResult encode(const char32_t* in, std::size_t inLen, std::uint8_t* out,
                       std::size_t outCap) const override {
    std::size_t i = 0;
    std::size_t o = 0;
    for (; i < inLen; ++i) {
      const char32_t c = in[i];
      if (c > kMaxCodePoint || isSurrogate(c)) return stopAt(i, o, ConvertStatus::Invalid);
      if (c < 0x10000) {
        if (outCap - o < 2) break;
        putUnit(out + o, c);
        o += 2;
      } else {
        if (outCap - o < 4) break;
        // Example: 0x1F600 - 0x10000 = 0xF600; its top ten bits, 0x3D, give D83D and its low ten
        // bits, 0x200, give DE00.
        putUnit(out + o, 0xD800 + ((c - 0x10000) >> 10));
        putUnit(out + o + 2, 0xDC00 + ((c - 0x10000) & 0x3FF));
        o += 4;
      }
    }
    return {i, o, ConvertStatus::Ok};
  }

  const char* decodeErrorText() const override { return kUtf16Invalid; }
  const char* encodeErrorText() const override { return kUtf16Invalid; }
  unsigned codePage() const override { return Order == ByteOrder::Little ? 1200 : 1201; }

 private:
  static char32_t unit(const std::uint8_t* p) {
    return Order == ByteOrder::Little ? char32_t(p[0]) | char32_t(p[1]) << 8
                                      : char32_t(p[0]) << 8 | char32_t(p[1]);
  }
  static void putUnit(std::uint8_t* p, char32_t u) {
    const auto low = static_cast<std::uint8_t>(u & 0xFF);
    const auto high = static_cast<std::uint8_t>(u >> 8);
    p[0] = Order == ByteOrder::Little ? low : high;
    p[1] = Order == ByteOrder::Little ? high : low;
  }
};

// Each character is one 4-byte unit in Order; decoding applies the same validity test as encoding.
template <ByteOrder Order>
class Utf32Codec final : public TextCodec {
 public:
  constexpr Utf32Codec() = default;

  ConvertResult decode(const std::uint8_t* in, std::size_t inLen, char32_t* out,
                       std::size_t outCap) const override {
    std::size_t i = 0;
    std::size_t o = 0;
    while (i < inLen && o < outCap) {
      if (inLen - i < 4) return stopAt(i, o, ConvertStatus::Incomplete);
      const std::uint8_t* p = in + i;
      const char32_t c =
          Order == ByteOrder::Little
              ? char32_t(p[0]) | char32_t(p[1]) << 8 | char32_t(p[2]) << 16 | char32_t(p[3]) << 24
              : char32_t(p[3]) | char32_t(p[2]) << 8 | char32_t(p[1]) << 16 | char32_t(p[0]) << 24;
      // A value above U+10FFFF or in the surrogate range is not a character.
      if (c > kMaxCodePoint || isSurrogate(c)) return stopAt(i, o, ConvertStatus::Invalid);
      out[o++] = c;
      i += 4;
    }
    return {i, o, ConvertStatus::Ok};
  }

  ConvertResult encode(const char32_t* in, std::size_t inLen, std::uint8_t* out,
                       std::size_t outCap) const override {
    std::size_t i = 0;
    std::size_t o = 0;
    for (; i < inLen; ++i) {
      const char32_t c = in[i];
      if (c > kMaxCodePoint || isSurrogate(c)) return stopAt(i, o, ConvertStatus::Invalid);
      if (outCap - o < 4) break;
      for (int k = 0; k < 4; ++k) {
        // Little writes the lowest byte first (shifts 0, 8, 16, 24) and Big writes the highest
        // first (24, 16, 8, 0).
        const int shift = Order == ByteOrder::Little ? 8 * k : 8 * (3 - k);
        out[o++] = static_cast<std::uint8_t>(c >> shift);
      }
    }
    return {i, o, ConvertStatus::Ok};
  }

  const char* decodeErrorText() const override { return kUtf32Invalid; }
  const char* encodeErrorText() const override { return kUtf32Invalid; }
  unsigned codePage() const override { return Order == ByteOrder::Little ? 12000 : 12001; }
};

// =======================================================================================
// Latin-1: every byte is the code point of its value; a code point is written as its low
// 8 bits. Neither direction fails.

class Latin1Codec final : public TextCodec {
 public:
  constexpr Latin1Codec() = default;

  ConvertResult decode(const std::uint8_t* in, std::size_t inLen, char32_t* out,
                       std::size_t outCap) const override {
    // One byte per character in both directions, so consumed always equals produced.
    const std::size_t n = inLen < outCap ? inLen : outCap;
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
    return {n, n, ConvertStatus::Ok};
  }

  ConvertResult encode(const char32_t* in, std::size_t inLen, std::uint8_t* out,
                       std::size_t outCap) const override {
    const std::size_t n = inLen < outCap ? inLen : outCap;
    // Example: U+20AC is written as 0xAC, and U+00E9 as 0xE9.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(in[i] & 0xFF);
    return {n, n, ConvertStatus::Ok};
  }

  const char* decodeErrorText() const override { return kCodePageByteInvalid; }
  const char* encodeErrorText() const override { return kCodePageCharInvalid; }
  unsigned codePage() const override { return 0; }
};

// =======================================================================================
// The single-byte code pages, by their tables

class TableCodec final : public TextCodec {
 public:
  // table_ points into kCodePageTables and is not owned; the instances built below never hold
  // null.
  constexpr explicit TableCodec(const CodePageTable* table) : table_(table) {}

  ConvertResult decode(const std::uint8_t* in, std::size_t inLen, char32_t* out,
                       std::size_t outCap) const override {
    const std::size_t n = inLen < outCap ? inLen : outCap;
    const std::uint16_t* toUnicode = table_->toUnicode;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint16_t c = toUnicode[in[i]];
      // This byte has no character in the table; the counts are i and i because each earlier byte
      // made exactly one character.
      if (c == kUndefinedByte) return stopAt(i, i, ConvertStatus::Invalid);
      out[i] = c;
    }
    return {n, n, ConvertStatus::Ok};
  }

  ConvertResult encode(const char32_t* in, std::size_t inLen, std::uint8_t* out,
                       std::size_t outCap) const override {
    const std::size_t n = inLen < outCap ? inLen : outCap;
    for (std::size_t i = 0; i < n; ++i) {
      // A negative result is taken to mean that the table has no byte for this character.
      const int byte = encodeWithTable(*table_, in[i]);
      if (byte < 0) return stopAt(i, i, ConvertStatus::Invalid);
      out[i] = static_cast<std::uint8_t>(byte);
    }
    return {n, n, ConvertStatus::Ok};
  }

  const char* decodeErrorText() const override { return kCodePageByteInvalid; }
  const char* encodeErrorText() const override { return kCodePageCharInvalid; }
  unsigned codePage() const override { return table_->codePage; }

 private:
  const CodePageTable* table_ = nullptr;
};

// One codec per table, in the order of kCodePageTables.
struct TableCodecs {
  template <std::size_t... I>
  constexpr explicit TableCodecs(std::index_sequence<I...>)
      : codecs{TableCodec(&kCodePageTables[I])...} {}
  constexpr TableCodecs() : TableCodecs(std::make_index_sequence<kCodePageTableCount>{}) {}
  TableCodec codecs[kCodePageTableCount];
};

// =======================================================================================
// The codec instances: built at compile time, never destroyed.

constinit Immortal<Utf8Codec> utf8;
// With constinit, each of these must be constant-initialised or the build fails, so a stream can
// use them before any dynamic initialisation has run.
constinit Immortal<Utf16Codec<ByteOrder::Little>> utf16le;
constinit Immortal<Utf16Codec<ByteOrder::Big>> utf16be;
constinit Immortal<Utf32Codec<ByteOrder::Little>> utf32le;
constinit Immortal<Utf32Codec<ByteOrder::Big>> utf32be;
constinit Immortal<Latin1Codec> latin1;
constinit Immortal<TableCodecs> tables;

}  // namespace

// Never fails: the Unicode numbers are matched first, then the single-byte tables, and any other
// number gets Latin-1.
const TextCodec& codecForCodePage(unsigned codePage) {
  switch (codePage) {
    case 65001:
      return utf8.value;
    case 1200:
      return utf16le.value;
    case 1201:
      return utf16be.value;
    case 12000:
      return utf32le.value;
    case 12001:
      return utf32be.value;
    default:
      break;
  }
  if (const CodePageTable* table = findCodePageTable(codePage)) {
    // The table pointer must point into kCodePageTables; the difference is then its index, which
    // is also its codec's index in TableCodecs.
    return tables.value.codecs[table - kCodePageTables];
  }
  return latin1.value;
}

const TextCodec& processEncoding() {
  // A function-local static: initialised once, safely against concurrent first calls.
  static const TextCodec& chosen = []() -> const TextCodec& {
    // A 0 from the console query counts as no answer, and then the ANSI code page decides.
    unsigned codePage = platform::consoleInputCodePage();
    if (codePage == 0) codePage = platform::ansiCodePage();
    return codecForCodePage(codePage);
  }();
  // Every call returns the same codec, which is never destroyed, so the reference stays valid
  // during exit.
  return chosen;
}

}  // namespace rt
