// CRC-32 routines of the driver: known vectors, the eight-bytes-a-step loop
// against a bit-by-bit reference and against zlib, at every alignment.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quillon_internal.h"

namespace {

// Bit-by-bit reflected CRC step, no table: an independent reference.
uint32_t ReferenceUpdate(uint32_t value, const uint8_t* data, size_t length) {
  // Takes the low bit of each byte first and applies no inversion at either end, so callers
  // wanting the standard form pass 0xFFFFFFFF and complement the result.
  for (size_t i = 0; i < length; ++i) {
    value ^= data[i];
    // A set low bit leaves the register through the polynomial. From 0, the byte 0x80 needs seven
    // plain shifts to reach 1, and the eighth step gives 0xEDB88320.
    for (int bit = 0; bit < 8; ++bit) value = (value & 1u) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
  }
  return value;
}

const BYTE* Bytes(const char* text) { return reinterpret_cast<const BYTE*>(text); }

struct Vector {
  const char* what;
  std::string data;
  DWORD standard;  // Crc32(0, ...)
  DWORD plain;     // Crc32Plain(...)
};

TEST(Crc32, KnownVectors) {
  const Vector vectors[] = {
      {"check string", "123456789", 0xCBF43926u, 0x2DFD2D88u},
      {"abc", "abc", 0x352441C2u, 0xCA6598D0u},
      {"empty", "", 0u, 0u},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.what);
    const BYTE* data = Bytes(v.data.data());
    // The std::string size leaves out the terminating zero, so "abc" is summed over 3 bytes.
    const DWORD length = static_cast<DWORD>(v.data.size());
    EXPECT_EQ(Crc32(0, data, length), v.standard);
    EXPECT_EQ(Crc32Plain(data, length), v.plain);
    // The plain form is the running update started from 0.
    EXPECT_EQ(Crc32Update(0, data, length), v.plain);
    EXPECT_EQ(Crc32(0, data, length), static_cast<DWORD>(crc32(0, data, length)));
  }
}

TEST(Crc32, PlainFormOfZeroBytesIsZero) {
  std::vector<BYTE> zeros(5000, 0);
  for (DWORD length : {1u, 3u, 4u, 37u, 4092u, 5000u}) {
    // From a register of 0, zero bytes never set a bit, so the polynomial is never applied,
    // whatever the length.
    EXPECT_EQ(Crc32Plain(zeros.data(), length), 0u) << length;
    EXPECT_NE(Crc32(0, zeros.data(), length), 0u) << length;  // the inverted form is not
  }
}

TEST(Crc32, LengthZeroKeepsTheRunningValue) {
  const BYTE byte = 0x5A;
  // The standard form complements the running value on the way in and out. Without data the two
  // cancel: 0x12345678 becomes 0xEDCBA987 and then 0x12345678 again.
  for (DWORD running : {0u, 1u, 0x12345678u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Crc32Update(running, &byte, 0), running);
    EXPECT_EQ(Crc32(running, &byte, 0), running);
  }
}

TEST(Crc32, EnvironmentDataOfOneByteValue) {
  struct Case {
    BYTE fill;
    DWORD expected;
  };
  const Case cases[] = {{0x00, 0x8B2A7AE8u}, {0xFF, 0x619D86DBu}};
  std::vector<BYTE> block(ENV_BLOCK_BYTES);
  for (const Case& c : cases) {
    // The cast makes the trace print a number; a BYTE would be streamed as a character.
    SCOPED_TRACE(testing::Message() << "fill " << int(c.fill));
    std::fill(block.begin(), block.end(), c.fill);
    // The sum starts 4 bytes into the block, so those first bytes don't affect it.
    EXPECT_EQ(Crc32(0, block.data() + 4, ENV_DATA_BYTES), c.expected);
  }
}

// Every start alignment, and every length up to four eight-byte steps (so every
// split into leading single bytes, steps and a tail of 0 to 7 bytes), gives the
// bit-by-bit result, for both the standard and the plain form.
TEST(Crc32, AnyAlignmentMatchesTheBitwiseReference) {
  std::mt19937 random(20261220);
  // The 16 spare bytes cover the furthest read: offset 7 plus length 4096 ends at 4103 of 4112.
  std::vector<BYTE> buffer(4096 + 16);
  for (BYTE& b : buffer) b = static_cast<BYTE>(random());
  std::vector<DWORD> lengths;
  for (DWORD length = 0; length <= 40; ++length) lengths.push_back(length);
  for (DWORD length : {63u, 64u, 65u, 1000u, 4092u, 4095u, 4096u}) lengths.push_back(length);
  // Eight consecutive offsets meet each address remainder modulo 8 once, wherever the vector's
  // storage begins.
  for (DWORD offset = 0; offset < 8; ++offset) {
    for (DWORD length : lengths) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << length);
      const BYTE* data = buffer.data() + offset;
      // A nonzero start value shows that the running value enters the result.
      EXPECT_EQ(Crc32Update(0x1234ABCDu, data, length), ReferenceUpdate(0x1234ABCDu, data, length));
      EXPECT_EQ(Crc32Plain(data, length), ReferenceUpdate(0, data, length));
      EXPECT_EQ(Crc32(0, data, length), ~ReferenceUpdate(0xFFFFFFFFu, data, length));
    }
  }
}

TEST(Crc32, UnalignedCopyGivesTheAlignedResult) {
  std::vector<BYTE> aligned(ENV_DATA_BYTES + 8);
  std::mt19937 random(7);
  for (BYTE& b : aligned) b = static_cast<BYTE>(random());
  const DWORD expected = Crc32(0, aligned.data(), ENV_DATA_BYTES);
  for (DWORD shift = 1; shift < 4; ++shift) {
    std::vector<BYTE> copy(ENV_DATA_BYTES + 8);
    std::memcpy(copy.data() + shift, aligned.data(), ENV_DATA_BYTES);
    EXPECT_EQ(Crc32(0, copy.data() + shift, ENV_DATA_BYTES), expected) << "shift " << shift;
  }
}

TEST(Crc32, EqualsZlibOnRandomDataAndChains) {
  std::mt19937 random(424242);
  for (int round = 0; round < 40; ++round) {
    const DWORD length = random() % 20000;
    const DWORD offset = random() % 4;
    std::vector<BYTE> data(length + offset);
    for (BYTE& b : data) b = static_cast<BYTE>(random());
    const BYTE* start = data.data() + offset;
    const DWORD zlibValue = static_cast<DWORD>(crc32(0, start, length));
    ASSERT_EQ(Crc32(0, start, length), zlibValue) << "length " << length << " offset " << offset;
    // A running standard CRC continues like zlib's.
    const DWORD split = length / 3;
    // The second part usually starts at another alignment: length 20 splits into 6 and 14. Below
    // length 3 the first part is empty and passes 0 on.
    EXPECT_EQ(Crc32(Crc32(0, start, split), start + split, length - split), zlibValue);
  }
}

}  // namespace
