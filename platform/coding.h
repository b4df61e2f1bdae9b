// Fixed-width integer encoding: the one place where numbers meet bytes.
//
// Every integer in our files goes through these helpers, never through a
// cast of struct memory and never in host byte order:
//   - 16- and 32-bit fields (header files, data records, FileHeader, key
//     directory, free-chain links) are two's complement, least significant
//     byte first;
//   - the 3-byte numbers inside B-tree nodes (child, record number, sequence
//     suffix) are unsigned, most significant byte first.
//
// The helpers have internal linkage (static inline): each source gets its
// own copy, and no program linking the engine meets these short names.
#pragma once

#include <cstdint>

static inline void put16(uint8_t* p, int32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

static inline int16_t get16(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

static inline uint16_t getU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

static inline void put32(uint8_t* p, int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

static inline int32_t get32(const uint8_t* p) {
  uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  return static_cast<int32_t>(u);
}

// The low 24 bits of value, most significant byte first; bits 24..31 are
// dropped.
static inline void put3(int32_t value, uint8_t* dest) {
  uint32_t u = static_cast<uint32_t>(value);
  dest[0] = static_cast<uint8_t>(u >> 16);
  dest[1] = static_cast<uint8_t>(u >> 8);
  dest[2] = static_cast<uint8_t>(u);
}

// put3 of a field that is followed by at least one more byte that is zero
// or written after it (a node's numbers and the key that follows each, or
// the spare byte): one 4-byte store, the byte after written as zero.
static inline void put3Padded(int32_t value, uint8_t* dest) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const uint32_t u = __builtin_bswap32(static_cast<uint32_t>(value) << 8);
  __builtin_memcpy(dest, &u, sizeof u);
#else
  put3(value, dest);
  dest[3] = 0;
#endif
}

// 0 .. 16,777,215: never negative.
static inline int32_t get3(const uint8_t* src) {
  return (static_cast<int32_t>(src[0]) << 16) | (static_cast<int32_t>(src[1]) << 8) |
         static_cast<int32_t>(src[2]);
}

// get3 of a field that is followed by at least one more readable byte (a
// node's numbers always are: its record ends in a spare byte): one 4-byte
// load instead of three, for the decoding of every node read.
static inline int32_t get3Padded(const uint8_t* src) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint32_t u;
  __builtin_memcpy(&u, src, sizeof u);
  return static_cast<int32_t>(__builtin_bswap32(u) >> 8);
#else
  return get3(src);
#endif
}

constexpr int32_t MAX_3BYTE = 0xFFFFFF;
