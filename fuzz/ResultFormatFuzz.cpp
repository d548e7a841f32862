// Fuzz target: the result text format (showIntegerList). The input describes a list of
// integers of any size and sign; the text must be "[", the elements in decimal without
// leading zeros or blanks, separated by ",", then "]", and read back to the same list.
#include <gmpxx.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "src/Main.h"

using app::Integer;
using app::List;

namespace {

// Each element: a length byte (low 5 bits: 0-31 bytes of magnitude; bit 5: negative),
// then the magnitude's bytes, most significant first.
std::vector<Integer> elementsOf(const std::uint8_t* data, std::size_t size) {
  std::vector<Integer> out;
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t head = data[i++];
    const std::size_t n = std::min<std::size_t>(head & 31, size - i);
    Integer x;
    mpz_import(x.get_mpz_t(), n, 1, 1, 1, 0, data + i);
    if (head & 32) x = -x;
    out.push_back(x);
    i += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<Integer> elements = elementsOf(data, size);
  const rt::Text text = app::showIntegerList(List<Integer>(std::vector<Integer>(elements)));
  FUZZ_CHECK(text.size() >= 2 && text.front() == U'[' && text.back() == U']');
  std::vector<Integer> back;
  std::string item;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c == U',' || i + 1 == text.size()) {
      if (c == U',' || !item.empty() || !back.empty() || !elements.empty()) {
        // An element: an optional "-" (never before 0), then digits without leading zeros.
        const std::size_t digits = item.size() - (item[0] == '-' ? 1 : 0);
        FUZZ_CHECK(!item.empty() && digits > 0);
        const char first = item[item.size() - digits];
        FUZZ_CHECK(first != '0' || (digits == 1 && item[0] != '-'));
        back.emplace_back(item, 10);
      }
      item.clear();
    } else {
      FUZZ_CHECK(c == U'-' || (c >= U'0' && c <= U'9'));
      FUZZ_CHECK(c != U'-' || item.empty());
      item.push_back(static_cast<char>(c));
    }
  }
  FUZZ_CHECK(back == elements);
  return 0;
}
