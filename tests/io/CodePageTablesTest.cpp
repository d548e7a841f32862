/*
 * Checks the single-byte code page codecs in three ways: against a checked-in mapping file,
 * against hand-picked entries, and by rerunning the table generator to confirm the checked-in
 * files match. loadMappings reads the data file into one 256-entry table per page, with -1 marking
 * an undefined byte. decodeByte and encodeChar run one-unit conversions and turn a bare Invalid
 * result into -1, so their results compare directly with table entries. The byte-by-byte sweep
 * then builds the expected encoder from the same table, so each page is checked both ways from one
 * source.
 */
#include "runtime/io/CodePageTables.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/io/Encoding.h"

namespace {

using rt::ConvertStatus;

constexpr unsigned kPages[] = {37,   437,  500,  737,  775,  850,  852,  855,  857, 860,
                               861,  862,  863,  864,  865,  866,  869,  874,  875, 1026,
                               1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258};

const std::string kSourceDir = QSORTT_SOURCE_DIR;

// tests/data/codepages.txt: per page, the code point of each byte (-1: undefined).
std::map<unsigned, std::array<long, 256>> loadMappings() {
  // Each non-empty line that does not start with '#' holds a page number and then 256 fields,
  // either "----" or a hex code point; a second line for the same page overwrites the first.
  std::map<unsigned, std::array<long, 256>> pages;
  std::ifstream in(kSourceDir + "/tests/data/codepages.txt");
  EXPECT_TRUE(in) << "cannot read tests/data/codepages.txt";
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    unsigned page;
    fields >> page;
    std::array<long, 256>& table = pages[page];
    for (long& cp : table) {
      std::string field;
      fields >> field;
      cp = field == "----" ? -1 : std::stol(field, nullptr, 16);
    }
    EXPECT_TRUE(fields) << "short line for page " << page;
  }
  return pages;
}

// A one-slot output buffer suffices for one byte; -1 is returned only for Invalid with nothing
// consumed or produced, and any other non-Ok outcome fails the expectations below.
int decodeByte(const rt::TextCodec& codec, std::uint8_t byte) {
  char32_t c = 0;
  const rt::ConvertResult r = codec.decode(&byte, 1, &c, 1);
  if (r.status == ConvertStatus::Invalid && r.consumed == 0 && r.produced == 0) return -1;
  EXPECT_EQ(r.status, ConvertStatus::Ok);
  EXPECT_EQ(r.consumed, 1u);
  return static_cast<int>(c);
}

// The mirror of decodeByte: one character in, at most one byte out, -1 when the codec refuses the
// character outright.
int encodeChar(const rt::TextCodec& codec, char32_t c) {
  std::uint8_t byte = 0;
  const rt::ConvertResult r = codec.encode(&c, 1, &byte, 1);
  if (r.status == ConvertStatus::Invalid && r.consumed == 0 && r.produced == 0) return -1;
  EXPECT_EQ(r.status, ConvertStatus::Ok);
  EXPECT_EQ(r.consumed, 1u);
  return byte;
}

// Every byte decodes as the mapping says, every character of the page encodes to its
// lowest byte, and no other character (all of the BMP, and beyond) encodes at all.
TEST(CodePageTables, CodecsFollowTheMappings) {
  const auto mappings = loadMappings();
  ASSERT_EQ(mappings.size(), std::size(kPages));
  for (unsigned page : kPages) {
    SCOPED_TRACE(page);
    ASSERT_EQ(mappings.count(page), 1u);
    const auto& table = mappings.at(page);
    const rt::TextCodec& codec = rt::codecForCodePage(page);
    ASSERT_EQ(codec.codePage(), page);

    std::map<long, int> byteOf;
    // Walking from 255 down means the lowest byte is written last for a character several bytes
    // share; if 0x3F and 0xFF both mapped to SUB, byteOf would keep 0x3F, matching the check at
    // the end of KnownEntries.
    for (int b = 255; b >= 0; --b) {
      EXPECT_EQ(decodeByte(codec, static_cast<std::uint8_t>(b)), table[b]) << "byte " << b;
      if (table[b] >= 0) byteOf[table[b]] = b;
    }
    // Every BMP value, surrogates included, is tried; ASSERT stops at the first mismatch rather
    // than reporting thousands.
    for (char32_t c = 0; c <= 0xFFFF; ++c) {
      const auto it = byteOf.find(c);
      const int expected = it == byteOf.end() ? -1 : it->second;
      ASSERT_EQ(encodeChar(codec, c), expected) << "U+" << std::hex << unsigned(c);
    }
    // Values past the BMP, including ones past U+10FFFF and the all-ones word, must never encode.
    for (char32_t c : {0x10000u, 0x1F600u, 0x10FFFFu, 0x110000u, 0xFFFFFFFFu}) {
      EXPECT_EQ(encodeChar(codec, c), -1) << std::hex << unsigned(c);
    }
  }
}

// Entries known from the published tables themselves, independent of the generator.
TEST(CodePageTables, KnownEntries) {
  struct Case {
    unsigned page;
    std::uint8_t byte;
    long codePoint;  // -1: undefined
  } cases[] = {
      {850, 0x80, 0x00C7},  {850, 0x9B, 0x00F8},  {850, 0xD5, 0x0131},  {437, 0x80, 0x00C7},
      {437, 0x9B, 0x00A2},  {437, 0xDB, 0x2588},  {437, 0xE1, 0x00DF},  {437, 0xFE, 0x25A0},
      {1252, 0x80, 0x20AC}, {1252, 0x9F, 0x0178}, {1252, 0x41, 0x0041}, {1252, 0x81, -1},
      {1252, 0x8D, -1},     {1252, 0x8F, -1},     {1252, 0x90, -1},     {1252, 0x9D, -1},
      {1251, 0xC0, 0x0410}, {1251, 0xA8, 0x0401}, {1251, 0x98, -1},     {1253, 0xC1, 0x0391},
      {1255, 0xE0, 0x05D0}, {1256, 0xC7, 0x0627}, {866, 0x80, 0x0410},  {866, 0xF0, 0x0401},
      {37, 0xC1, 0x0041},   {37, 0x4A, 0x00A2},   {37, 0x25, 0x000A},   {500, 0x4A, 0x005B},
      {1026, 0xC1, 0x0041}, {874, 0xA1, 0x0E01},  {874, 0x80, 0x20AC},  {862, 0x80, 0x05D0},
      {737, 0x80, 0x0391},  {1250, 0x8A, 0x0160}, {1257, 0xC0, 0x0104}, {1254, 0xD0, 0x011E},
      {1258, 0xC3, 0x0102}, {855, 0x80, 0x0452},  {852, 0x85, 0x016F},  {857, 0x8D, 0x0131},
      {860, 0x84, 0x00E3},  {861, 0x8B, 0x00D0},  {863, 0x84, 0x00C2},  {865, 0x9B, 0x00F8},
      {775, 0x80, 0x0106},  {864, 0x80, 0x00B0},  {875, 0x41, 0x0391},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decodeByte(rt::codecForCodePage(c.page), c.byte), c.codePoint)
        << "page " << c.page << " byte " << int(c.byte);
  }
  // Seven bytes of 875 decode to SUB; SUB encodes to EBCDIC's own SUB byte.
  EXPECT_EQ(encodeChar(rt::codecForCodePage(875), 0x1A), 0x3F);
}

// A step decodes up to the first undefined byte and reports it only when it comes first.
TEST(CodePageTables, UndefinedByteStopsADecodingStep) {
  // Page 1252 leaves byte 0x81 undefined, as KnownEntries also checks.
  const rt::TextCodec& codec = rt::codecForCodePage(1252);
  const std::uint8_t line[] = {'4', 0x81, '\n'};
  char32_t out[8];
  // Although the output has room for 8 characters, the step stops before 0x81 and reports Ok with
  // one byte consumed.
  rt::ConvertResult r = codec.decode(line, 3, out, 8);
  EXPECT_EQ(r.status, ConvertStatus::Ok);
  EXPECT_EQ(r.consumed, 1u);
  EXPECT_EQ(out[0], U'4');
  // Starting at the undefined byte, the step reports Invalid with nothing consumed.
  r = codec.decode(line + 1, 2, out, 8);
  EXPECT_EQ(r.status, ConvertStatus::Invalid);
  EXPECT_EQ(r.consumed, 0u);
  EXPECT_STREQ(codec.decodeErrorText(), "invalid code page byte sequence");
}

// The checked-in tables are what the generator makes from this machine's Python codecs.
TEST(CodePageTables, GeneratedFilesAreCurrent) {
  // std::system runs through the shell, so this asks whether python3 is on PATH.
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 is not available";
  }
  std::string dirTemplate = (std::filesystem::temp_directory_path() / "qsortt-codepages-XXXXXX");
  // mkdtemp replaces the X's in place, which is why the string's own buffer is passed.
  ASSERT_NE(mkdtemp(dirTemplate.data()), nullptr);
  const std::filesystem::path outDir = dirTemplate;
  const std::string command =
      "python3 '" + kSourceDir + "/tools/gen_codepages.py' --out-dir '" + outDir.string() + "'";
  // The generator writes into the fresh directory, leaving the source tree untouched.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto slurp = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const char* file :
       {"runtime/io/CodePageTables.h", "runtime/io/CodePageTables.cpp", "tests/data/codepages.txt"}) {
    // Files are read in binary so that line ends compare byte for byte; a file the generator did
    // not write reads as empty and fails here.
    EXPECT_TRUE(slurp(outDir / file) == slurp(std::filesystem::path(kSourceDir) / file))
        << file << " differs from a fresh run of tools/gen_codepages.py";
  }
  // Only reached when no ASSERT above has ended the test.
  std::filesystem::remove_all(outDir);
}

}  // namespace
