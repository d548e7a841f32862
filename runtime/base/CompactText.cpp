#include "runtime/base/CompactText.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "runtime/base/HeapAccounting.h"

namespace rt {

namespace {

// The first capacity, in characters: a short line fits without growing.
constexpr std::size_t kInitialCapacity = 64;

// The capacity for at least `need` characters, doubling from `capacity`.
std::size_t grown(std::size_t capacity, std::size_t need) {
  std::size_t c = std::max(capacity, kInitialCapacity);
  while (c < need) {
    if (c > (static_cast<std::size_t>(-1) >> 3)) outOfMemory();
    c *= 2;
  }
  return c;
}

}  // namespace

CompactText::~CompactText() {
  heapRelease(data_, capacity_ * cellBytes());
}

CompactText::CompactText(CompactText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      narrow_(std::exchange(other.narrow_, true)) {}

CompactText& CompactText::operator=(CompactText&& other) noexcept {
  if (this != &other) {
    heapRelease(data_, capacity_ * cellBytes());
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    narrow_ = std::exchange(other.narrow_, true);
  }
  return *this;
}

// Grows in place where the allocator can: a large block is moved by remapping its pages,
// not by copying them, so a long line never holds two copies of itself.
void CompactText::reserveMore(std::size_t extra) {
  if (capacity_ - size_ >= extra) return;
  const std::size_t capacity = grown(capacity_, size_ + extra);
  data_ = heapReallocate(data_, capacity_ * cellBytes(), capacity * cellBytes());
  capacity_ = capacity;
}

void CompactText::widen(std::size_t extra) {
  const std::size_t capacity = grown(size_, size_ + extra);
  auto* wide = static_cast<char32_t*>(heapAllocate(capacity * sizeof(char32_t)));
  const auto* bytes = static_cast<const std::uint8_t*>(data_);
  for (std::size_t i = 0; i < size_; ++i) wide[i] = bytes[i];
  heapRelease(data_, capacity_);
  data_ = wide;
  capacity_ = capacity;
  narrow_ = false;
}

void CompactText::append(const char32_t* first, const char32_t* last) {
  const auto count = static_cast<std::size_t>(last - first);
  if (count == 0) return;
  if (narrow_) {
    // Two plain passes (is every character narrow? then copy) rather than one that stops at
    // the first wide character: the compiler vectorises both (a 100 MB line of digits:
    // append 38% of the run's profile before, in one pass).
    char32_t any = 0;
    for (const char32_t* p = first; p != last; ++p) any |= *p;
    if (any <= 0xFF) {
      reserveMore(count);
      auto* out = static_cast<std::uint8_t*>(data_) + size_;
      for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first[i]);
      size_ += count;
      return;
    }
    // A wide character among them: the text is held in four bytes per character from now on.
    widen(count);
  }
  reserveMore(count);
  std::memcpy(static_cast<char32_t*>(data_) + size_, first, count * sizeof(char32_t));
  size_ += count;
}

Text CompactText::toText() const {
  return visit([](auto view) { return Text(view.begin(), view.end()); });
}

}  // namespace rt
