#pragma once
// Bytes sixteen at a time, for the line decoders: a test of every byte of a
// block at once (GCC vector types, which the compiler turns into the
// machine's vector instructions where it has them), and its answer as the
// bits of a mask, so that a run of bytes ends at the first clear bit.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvane::line_driver {

inline constexpr bool kLittleEndian = std::endian::native == std::endian::little;

using ByteBlock = unsigned char __attribute__((vector_size(16)));
using ByteTest = signed char __attribute__((vector_size(16)));

inline ByteBlock load_block(const char* p) {
  ByteBlock v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Bit i set when byte i of a test's answer is set (its bytes are 0 or -1);
// for little-endian machines, where the callers use it. The portable form,
// which machines without SSE2 use (and the tests hold against SSE2's).
inline std::uint64_t test_bits_portable(ByteTest t) {
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  // the high bit of byte i lands in bit 56 + i; no two products meet
  constexpr std::uint64_t kGather = 0x0002040810204081u;
  std::uint64_t half[2];
  std::memcpy(half, &t, sizeof half);
  const std::uint64_t low = ((half[0] & kHigh) * kGather) >> 56;
  const std::uint64_t high = ((half[1] & kHigh) * kGather) >> 56;
  return low | (high << 8);
}

inline std::uint64_t test_bits(ByteTest t) {
#if defined(__SSE2__)
  return static_cast<std::uint16_t>(_mm_movemask_epi8(reinterpret_cast<__m128i>(t)));
#else
  return test_bits_portable(t);
#endif
}

}  // namespace kelvane::line_driver
