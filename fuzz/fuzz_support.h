// What the fuzz targets share: a check that aborts (so the fuzzer keeps the input), and a script
// read from the fuzzer's bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace vantrel::fuzz {

// The fuzzer's bytes read front to back; zeros once they run out.
class Script {
 public:
  Script(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool Done() const { return p_ >= end_; }
  uint8_t U8() { return p_ < end_ ? *p_++ : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  // Up to n bytes of the script itself, as raw content.
  std::vector<uint8_t> Bytes(size_t n) {
    n = std::min<size_t>(n, static_cast<size_t>(end_ - p_));
    std::vector<uint8_t> v(p_, p_ + n);
    p_ += n;
    return v;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Piece lengths for feeding a stream in parts, from one byte: four lengths of 0 to 3 times 1, 4,
// 7 and 10, repeated by the feeder; never all zero.
inline std::vector<size_t> SplitPattern(uint8_t shape) {
  std::vector<size_t> pieces;
  for (int i = 0; i < 4; ++i) pieces.push_back(((shape >> (2 * i)) & 3) * (1 + i * 3));
  if (pieces == std::vector<size_t>(4, 0)) pieces = {1};
  return pieces;
}

}  // namespace vantrel::fuzz
