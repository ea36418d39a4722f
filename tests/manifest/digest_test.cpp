// Digests, hex forms, shard keys and namespace slugs.
#include "manifest/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pak {
namespace {

// Standard SHA-256 test vectors for the empty message, "abc" and one million 'a'.
constexpr std::string_view kEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::string_view kAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr std::string_view kMillionA =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(Sha256, KnownVectorsThroughOneReusedHasher) {
  // The same context serves every call: a state left over from a long message must not leak
  // into the next digest.
  Sha256 hasher;
  const std::string million(1'000'000, 'a');
  // The million-byte message runs between short ones, so state left over from one digest would
  // show as a wrong next result.
  EXPECT_EQ(sha256_hex(hasher.digest("abc")), kAbc);
  EXPECT_EQ(sha256_hex(hasher.digest(million)), kMillionA);
  EXPECT_EQ(sha256_hex(hasher.digest("")), kEmpty);
  EXPECT_EQ(sha256_hex(hasher.digest("abc")), kAbc);

  // The moved-to hasher must still produce correct digests.
  Sha256 moved = std::move(hasher);
  EXPECT_EQ(sha256_hex(moved.digest("abc")), kAbc);
}

TEST(Sha256, FreeFunctionGivesTheSameTextForBytesAndStrings) {
  const std::string abc = "abc";
  const std::vector<std::uint8_t> bytes(abc.begin(), abc.end());
  EXPECT_EQ(sha256_hex(bytes), kAbc);
  // A default string_view has no data and hashes as the empty message.
  EXPECT_EQ(sha256_hex(std::string_view{}), kEmpty);
}

TEST(Sha256, OneDigestGivesBothTheFullNameAndTheContentAddress) {
  Sha256 hasher;
  const Sha256Digest d = hasher.digest("abc");
  // digest_prefix keeps the first 16 bytes, which are the first 32 hex digits of the full digest.
  EXPECT_EQ(hex_encode_16(digest_prefix(d)), kAbc.substr(0, 32));
  EXPECT_EQ(hex_encode_16(digest_prefix(d)), "ba7816bf8f01cfea414140de5dae2223");
}

TEST(HexEncode, HighNibbleFirstLowerCase) {
  DigestPrefix p{};
  p[0] = 0x0F;
  p[1] = 0xA0;
  p[15] = 0xFF;
  // 0x0F gives "0f" and 0xA0 gives "a0", and the 13 zero bytes in between give 26 zeros.
  EXPECT_EQ(hex_encode_16(p), "0fa0" + std::string(26, '0') + "ff");
}

TEST(FormatShardKey, LabelColonAndEightUpperCaseDigits) {
  struct Case {
    std::string_view label;
    std::uint32_t id;
    std::string_view key;
  };
  for (const Case& c : {
           // The id is zero-padded to eight upper-case digits after "0x", and the label is used as
           // given. An empty label leaves the key starting with the colon.
           Case{"eor/cell", 0xA9B4FFFE, "eor/cell:0xA9B4FFFE"},
           Case{"eor/portal", 0x0E000002, "eor/portal:0x0E000002"},
           Case{"eor/local", 0, "eor/local:0x00000000"},
           Case{"x", 0xFFFFFFFF, "x:0xFFFFFFFF"},
           Case{"", 0xABCDEF, ":0x00ABCDEF"},
       }) {
    EXPECT_EQ(format_shard_key(c.label, c.id), c.key);
  }
}

}  // namespace
}  // namespace pak
