// Reading a fuzzer's input as a sequence of small decisions: bytes, words and
// byte strings taken from the front, zeros once the input is used up, so that
// every input, however short, is a complete run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qlnfuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  size_t left() const { return size_ - at_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Half() { return uint16_t(Byte() | Byte() << 8); }
  uint32_t Word() { return uint32_t(Half()) | uint32_t(Half()) << 16; }
  // A count below limit (limit > 0), from one or two bytes.
  uint32_t Below(uint32_t limit) { return (limit <= 256 ? Byte() : Half()) % limit; }
  // Up to n bytes from the front (fewer at the end of the input).
  std::vector<uint8_t> Bytes(size_t n) {
    size_t take = n < left() ? n : left();
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + take);
    at_ += take;
    return out;
  }
  // Whatever is left.
  std::vector<uint8_t> Rest() { return Bytes(left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Ends the run with a finding that the sanitizers would not see: a broken
// promise of the code under test. Prints what failed and aborts, which libFuzzer
// reports as a crash with the input that caused it.
[[noreturn]] void Broken(const char* what);
#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) ::qlnfuzz::Broken(#condition " (" __FILE__ ")"); \
  } while (0)

}  // namespace qlnfuzz
