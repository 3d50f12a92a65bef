/*
 * Checks SHA-256 digests against fixed hex strings, first for whole inputs and then for the same
 * data fed to a Sha256Stream in pieces. The one-shot results also serve as the reference for the
 * stream's raw bytes.
 */
#include "kelvo_base/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvo_base {
namespace {

// Published vectors, and lengths around the padding boundaries (55/56 bytes
// take one or two final blocks) with digests from another implementation.
TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex_sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hex_sha256(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The length is given because a view built from the bare literal would stop at the zero byte.
  EXPECT_EQ(hex_sha256(std::string_view("a\0b", 3)),
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");

  // 119 and 120 repeat the 55/56 boundary one block later: 119 bytes, one marker byte and the
  // 8-byte length fill exactly 128, while one more byte needs a third block.
  const struct {
    std::size_t length;
    const char* digest;
  } cases[] = {
      {55, "0e1fd909ef91754af38bceea27478ef6ca3427023f13bf590b34b205e5e1c0fb"},
      {56, "d914564b0890ba0507547d978021457d00970416582fcfae4746bd6f15e1dbbe"},
      {63, "cf0c1d27f3afc26f75784d0eb19c153f67106833b6e4d38ed5a02cf3826f7fab"},
      {64, "a70bbf04e9d6b13f21dae6ee3119e2fefb8bbad9c34a142738f09089ae07bdef"},
      {119, "5c413bb5eb7ba9c71811382fea17a008dcbc6ea2ad9401698d552e201d148bb8"},
      {120, "06e55c382ffed163d9d1c9daf4eaf73a17fb299140d535c48f87b1c4b65f61c1"},
      {1000, "67a8f5c74b034d617fec2807aa1d5591a50459cd923b577614ad725226c4b092"},
  };
  for (const auto& c : cases) {
    std::string bytes;
    // The pattern runs 1, 8, 15 and so on, and repeats only after 251 bytes, so neighbouring
    // 64-byte blocks differ and a swapped or repeated block would change the digest.
    for (std::size_t i = 0; i < c.length; ++i) bytes.push_back(static_cast<char>((i * 7 + 1) % 251));
    EXPECT_EQ(hex_sha256(bytes), c.digest) << c.length << " bytes";
  }
}

// Pieces of any size, empty ones and ones that straddle a block, digest as
// the whole; the raw digest is the hex one's bytes.
TEST(Sha256, PiecesDigestAsTheWhole) {
  const std::string million(1'000'000, 'a');
  for (const std::size_t step : {1u, 7u, 55u, 63u, 64u, 65u, 4099u}) {
    Sha256Stream hash;
    for (std::size_t at = 0; at < million.size(); at += step) {
      // substr shortens the last piece: with a step of 7 it starts at 999999 and holds one byte.
      hash.update(std::string_view(million).substr(at, step));
      if (at % 3 == 0) hash.update("");
    }
    EXPECT_EQ(hash.hex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0") << step;
  }

  Sha256Stream hash;
  hash.update("a");
  hash.update("bc");
  const auto raw = hash.digest();
  std::string hex;
  // The high four bits come first, so byte 0xba gives "ba"; the unsigned type keeps the shifted
  // index from going negative.
  for (const unsigned char byte : raw) hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
  EXPECT_EQ(hex, hex_sha256("abc"));
}

}  // namespace
}  // namespace kelvo_base
