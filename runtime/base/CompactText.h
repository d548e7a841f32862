// CompactText: a text of code points held in one byte per character while every character
// is below U+0100, and in four bytes per character from the first one above on.
//
// Owns: its storage, obtained through the heap accounting (HeapAccounting.h), so that a
// line read from input counts against the maximum heap size (-M) like the program's own
// data. A line of digits, the usual budget line, costs one byte per character instead of
// four (a 100 MB line: 5.6 bytes of memory per input byte as a Text, about 1 as this).
//
// Invariants: narrow() holds exactly when every character is below U+0100; the storage
// counted is the whole capacity, in cells of one byte (narrow) or four; size() <= capacity.
// Locking: none; a CompactText has one owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/base/Text.h"

namespace rt {

class CompactText {
 public:
  using NarrowView = std::basic_string_view<std::uint8_t>;
  using WideView = std::u32string_view;

  CompactText() = default;
  explicit CompactText(const Text& text) { append(text.data(), text.data() + text.size()); }
  ~CompactText();
  CompactText(CompactText&& other) noexcept;
  CompactText& operator=(CompactText&& other) noexcept;
  CompactText(const CompactText&) = delete;
  CompactText& operator=(const CompactText&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool narrow() const { return narrow_; }

  char32_t operator[](std::size_t i) const {
    return narrow_ ? static_cast<char32_t>(static_cast<const std::uint8_t*>(data_)[i])
                   : static_cast<const char32_t*>(data_)[i];
  }
  char32_t back() const { return (*this)[size_ - 1]; }
  void popBack() { --size_; }

  // Appends the characters [first, last), widening the storage at the first one that
  // needs it.
  void append(const char32_t* first, const char32_t* last);

  // Calls `f` with a view of the characters: a NarrowView while narrow(), else a WideView.
  template <class F>
  decltype(auto) visit(F&& f) const {
    if (narrow_) return f(NarrowView(static_cast<const std::uint8_t*>(data_), size_));
    return f(WideView(static_cast<const char32_t*>(data_), size_));
  }

  // The characters as a Text (four bytes each), for callers that want one.
  Text toText() const;
  operator Text() const { return toText(); }  // NOLINT: a line is text wherever text is asked

 private:
  std::size_t cellBytes() const { return narrow_ ? 1 : sizeof(char32_t); }
  void reserveMore(std::size_t extra);
  void widen(std::size_t extra);

  void* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // in characters
  bool narrow_ = true;
};

}  // namespace rt
