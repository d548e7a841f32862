// Conversion speed of the console codecs, each beside the C library's iconv doing the same
// conversion in the same run (iconv is the converter a C++ program would reach for).
// Input: a 64 KiB line-structured text, in steps of the console streams' buffer sizes.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/io/Encoding.h"

namespace {

// The decode benches feed each call at most this many input bytes, and the encode benches give
// each call an output buffer of this size.
constexpr std::size_t kByteStep = 8096;  // the streams' byte buffer
// The decode benches give each call an output buffer of this many characters, and the encode
// benches feed each call at most this many characters.
constexpr std::size_t kCharStep = 2048;  // the streams' character buffer

// Mostly ASCII, as console text is, with some characters of the page.
std::u32string sampleText(unsigned codePage) {
  // The non-ASCII characters appended to every line depend on the code page.
  const std::u32string extra =
      codePage == 1252 ? U"\u00e7\u00e3\u20ac\u00e9" : U"\u00e7\u20ac\u03a9";
  std::u32string text;
  // The size is counted in characters, and the check runs only before each whole line, so the text
  // ends at or just past 64 Ki characters.
  while (text.size() < 64 * 1024) {
    text += U"Digite o numero de threads: 12345 [1,2,3,4,5,6,7,8,9] ";
    text += extra;
    text += U"\n";
  }
  return text;
}

std::vector<std::uint8_t> encoded(const rt::TextCodec& codec, const std::u32string& text) {
  // The buffer allows the largest encoding for every character, so one encode call takes the whole
  // text; it is then cut to the bytes actually produced.
  std::vector<std::uint8_t> bytes(text.size() * rt::kMaxEncodedCharBytes);
  const rt::ConvertResult r = codec.encode(text.data(), text.size(), bytes.data(), bytes.size());
  bytes.resize(r.produced);
  return bytes;
}

// Any code page other than 1252 is named UTF-8 to iconv.
const char* iconvName(unsigned codePage) {
  return codePage == 1252 ? "CP1252" : "UTF-8";
}

void decodeOurs(benchmark::State& state) {
  const auto codePage = static_cast<unsigned>(state.range(0));
  const rt::TextCodec& codec = rt::codecForCodePage(codePage);
  const std::vector<std::uint8_t> bytes = encoded(codec, sampleText(codePage));
  std::vector<char32_t> out(kCharStep);
  for (auto _ : state) {
    std::size_t pos = 0;
    // The loop advances by consumed rather than n, so a call that stops before the end of its step
    // resumes at the first byte it left.
    while (pos < bytes.size()) {
      const std::size_t n = std::min(kByteStep, bytes.size() - pos);
      const rt::ConvertResult r = codec.decode(bytes.data() + pos, n, out.data(), out.size());
      benchmark::DoNotOptimize(out.data());
      pos += r.consumed;
    }
  }
  // The count is encoded input bytes, the same measure as the iconv row, so the two rows compare
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void decodeIconv(benchmark::State& state) {
  const auto codePage = static_cast<unsigned>(state.range(0));
  const std::vector<std::uint8_t> bytes =
      encoded(rt::codecForCodePage(codePage), sampleText(codePage));
  // This converts from the page to UTF-32LE, so the output lands as char32_t values like the
  // codec's.
  iconv_t cd = iconv_open("UTF-32LE", iconvName(codePage));
  std::vector<char32_t> out(kCharStep);
  for (auto _ : state) {
    // iconv moves in forward itself, so it keeps its place across the inner loop. The cast only
    // fits iconv's char** parameter.
    char* in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(bytes.data()));
    std::size_t inLeft = bytes.size();
    while (inLeft > 0) {
      char* o = reinterpret_cast<char*>(out.data());
      std::size_t outLeft = out.size() * sizeof(char32_t);
      std::size_t step = std::min(kByteStep, inLeft);
      // iconv lowers step by what it converts, so before - step is the consumed count. When the
      // output fills, the rest stays in inLeft for the next pass.
      const std::size_t before = step;
      iconv(cd, &in, &step, &o, &outLeft);
      benchmark::DoNotOptimize(out.data());
      inLeft -= before - step;
    }
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void encodeOurs(benchmark::State& state) {
  const auto codePage = static_cast<unsigned>(state.range(0));
  const rt::TextCodec& codec = rt::codecForCodePage(codePage);
  const std::u32string text = sampleText(codePage);
  std::vector<std::uint8_t> out(kByteStep);
  for (auto _ : state) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t n = std::min(kCharStep, text.size() - pos);
      const rt::ConvertResult r = codec.encode(text.data() + pos, n, out.data(), out.size());
      benchmark::DoNotOptimize(out.data());
      pos += r.consumed;
    }
  }
  // The encode rows count characters as items, not bytes.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void encodeIconv(benchmark::State& state) {
  const auto codePage = static_cast<unsigned>(state.range(0));
  const std::u32string text = sampleText(codePage);
  // This is the reverse direction, from UTF-32LE to the page.
  iconv_t cd = iconv_open(iconvName(codePage), "UTF-32LE");
  std::vector<std::uint8_t> out(kByteStep);
  for (auto _ : state) {
    char* in = reinterpret_cast<char*>(const_cast<char32_t*>(text.data()));
    std::size_t inLeft = text.size() * sizeof(char32_t);
    while (inLeft > 0) {
      char* o = reinterpret_cast<char*>(out.data());
      std::size_t outLeft = out.size();
      // Each step is in bytes, kCharStep characters of four bytes each: 2048 × 4 = 8192.
      std::size_t step = std::min(kCharStep * sizeof(char32_t), inLeft);
      const std::size_t before = step;
      iconv(cd, &in, &step, &o, &outLeft);
      benchmark::DoNotOptimize(out.data());
      inLeft -= before - step;
    }
  }
  iconv_close(cd);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

// Each row runs twice, with 65001 and then 1252 as state.range(0).
BENCHMARK(decodeOurs)->Name("Encoding/decode/ours")->Arg(65001)->Arg(1252);
BENCHMARK(decodeIconv)->Name("Encoding/decode/iconv")->Arg(65001)->Arg(1252);
BENCHMARK(encodeOurs)->Name("Encoding/encode/ours")->Arg(65001)->Arg(1252);
BENCHMARK(encodeIconv)->Name("Encoding/encode/iconv")->Arg(65001)->Arg(1252);
