#include "kelvo_base/siphash.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvo_base {
namespace {

std::string counting(int length) {
  std::string bytes;
  for (int i = 0; i < length; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

TEST(SipHash, ReferenceVectorsAndTheStoredOneThreeForm) {
  // The reference SipHash-2-4 vectors (key 00..0f, message 00..len-1): an empty
  // message, a tail only, one full word, and a word plus a tail.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  struct Case {
    int length;
    std::uint64_t hash;
  };
  for (const Case& c : {Case{0, 0x726fdb47dd0e0e31ULL}, Case{1, 0x74f839c593dc67fdULL},
                        Case{8, 0x93f5f5799a932462ULL}, Case{15, 0xa129ca6149be45e5ULL}}) {
    EXPECT_EQ(siphash(k0, k1, 2, 4, counting(c.length)), c.hash) << c.length;
  }
  // 1-3 is the same construction with other round counts; stored ids hold it.
  EXPECT_EQ(siphash13("prompt\xFF"), siphash(0, 0, 1, 3, "prompt\xFF"));
  EXPECT_NE(siphash13("a"), siphash13("b"));
  EXPECT_EQ(hash_hex16(0x00ab00000000cd01ULL), "00ab00000000cd01");
}

}  // namespace
}  // namespace kelvo_base
