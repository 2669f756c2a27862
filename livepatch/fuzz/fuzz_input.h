// Reads a fuzzer's input as a sequence of small values; past the end every value is 0.
#ifndef LIVEPATCH_FUZZ_INPUT_H
#define LIVEPATCH_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

class FuzzInput {
 public:
  FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  template <typename T>
  T take() {
    T value{};
    size_t n = sizeof(T) < size_ - at_ ? sizeof(T) : size_ - at_;
    std::memcpy(&value, data_ + at_, n);
    at_ += n;
    return value;
  }
  bool flag() { return take<uint8_t>() & 1; }
  // Copies up to n bytes into out, zero-filling the rest.
  void bytes(void *out, size_t n) {
    std::memset(out, 0, n);
    size_t m = n < size_ - at_ ? n : size_ - at_;
    std::memcpy(out, data_ + at_, m);
    at_ += m;
  }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

#endif
