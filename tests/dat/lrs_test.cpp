// Decoding of the retail compressed form, and round trips through the encoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dat/lrs.hpp"
#include "encode/lrs_encoder.hpp"

namespace pak {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::initializer_list<int> v) {
  return Bytes(v.begin(), v.end());
}
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
std::string as_text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

struct DecodeCase {
  const char* name;
  Bytes input;
  std::string expected;
};

// As these cases show, 4 little-endian bytes give the output size. Then each flag byte governs the
// next eight tokens, high bit first: a clear bit means one literal byte and a set bit means a
// two-byte back-reference. So 03 01 copies 3 bytes from distance 3, and 01 02 copies 4 bytes from
// distance 1.
TEST(DecompressLrs, DecodesTokenStreamsAndStopsEarlyOnMalformedInput) {
  const std::vector<DecodeCase> cases = {
      {"literals then overlapping-free copy", hex({6, 0, 0, 0, 0x10, 'a', 'b', 'c', 0x03, 0x01}),
       "abcabc"},
      {"distance 1 repeats the last byte", hex({5, 0, 0, 0, 0x40, 'a', 0x01, 0x02}), "aaaaa"},
      {"copy stops at the declared size", hex({4, 0, 0, 0, 0x10, 'a', 'b', 'c', 0x03, 0x01}),
       "abca"},
      {"stream ends before the declared size", hex({10, 0, 0, 0, 0x10, 'a', 'b', 'c', 0x03, 0x01}),
       "abcabc"},
      {"shorter than the size field", text("abc"), "abc"},
      {"empty", {}, ""},
      {"one byte", hex({0x07}), "\x07"},
      {"declared size 0", hex({0, 0, 0, 0, 0x00, 'a', 'b'}), ""},
      {"size field only", hex({5, 0, 0, 0}), ""},
      {"distance past the start copies the first byte",
       hex({4, 0, 0, 0, 0x20, 'a', 'b', 0x05, 0x00}), "abaa"},
      {"eight literals then a new flag byte",
       hex({10, 0, 0, 0, 0x00, '1', '2', '3', '4', '5', '6', '7', '8', 0x80, 0x02, 0x00}),
       "1234567878"},
      {"zero distance ends decoding", hex({9, 0, 0, 0, 0x40, 'a', 0x00, 0x03, 'b'}), "a"},
      {"back-reference cut off by the end", hex({9, 0, 0, 0, 0x40, 'a', 0x01}), "a"},
      {"flag byte with nothing after it",
       hex({9, 0, 0, 0, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00}), "abcdefgh"},
      {"back-reference into an empty output", hex({9, 0, 0, 0, 0x80, 0x01, 0x01, 'a'}), ""},
  };
  // A zero distance, a token cut off by the end, or the declared size ends decoding; input shorter
  // than 4 bytes comes back unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(as_text(decompress_lrs(c.input)), c.expected) << c.name;
  }
}

TEST(DecompressLrs, LargestBackReferenceReachesDistance4095WithLength17) {
  // 4095 literals (flag bytes of 0), then one back-reference FF FF.
  Bytes in = {0, 0, 0, 0};
  Bytes expected;
  for (int k = 0; k < 4095; ++k) {
    if (k % 8 == 0) in.push_back(0x00);
    const auto b = static_cast<std::uint8_t>(k * 7 + 3);
    in.push_back(b);
    expected.push_back(b);
  }
  // 4095 = 511 * 8 + 7: the last flag byte has one token left, the back-reference.
  in[4 + 511 * 9] = 0x01;
  in.push_back(0xFF);
  in.push_back(0xFF);
  // Distance 4095 from an output of 4095 bytes starts at index 0, so the copy repeats the first 17
  // bytes.
  for (int k = 0; k < 17; ++k) expected.push_back(expected[k]);
  const std::uint32_t size = static_cast<std::uint32_t>(expected.size());
  // The total size of 4112 is patched in little-endian once it is known.
  for (int k = 0; k < 4; ++k) in[k] = static_cast<std::uint8_t>(size >> (8 * k));
  EXPECT_EQ(decompress_lrs(in), expected);
}

TEST(DecompressLrs, HugeDeclaredSizeReservesOnlyWhatTheBodyCanYield) {
  // Declared 4 GiB - 1 with a 3-byte body: at most a few bytes can come out.
  const Bytes in = {0xFF, 0xFF, 0xFF, 0xFF, 0x40, 'a', 0x01, 0x0F};
  const Bytes out = decompress_lrs(in);
  EXPECT_EQ(out, Bytes(18, 'a'));
  // The declared size is 0xFFFFFFFF, yet the capacity stays under 4096, so the header alone does
  // not decide how much is reserved.
  EXPECT_LT(out.capacity(), 4096u);
}

// A small alphabet makes repeats frequent, which gives the encoder matches to find.
Bytes sample(std::size_t n, unsigned seed, int alphabet) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng() % alphabet);
  return b;
}

TEST(CompressLrs, RoundTripsThroughTheDecoder) {
  std::vector<std::pair<std::string, Bytes>> inputs = {
      {"empty", {}},
      {"one byte", {42}},
      {"two equal bytes", {7, 7}},
      {"long run", Bytes(10000, 0xAB)},
      {"random", sample(20000, 1, 256)},
      {"small alphabet", sample(20000, 2, 3)},
  };
  // A block repeated at distances around the 4095 limit.
  Bytes far = sample(4096, 3, 256);
  Bytes repeat = far;
  repeat.insert(repeat.end(), far.begin(), far.end());
  // Here the repeat lies at distance 4096, one beyond the largest distance a back-reference
  // reaches; the next input repeats at 4095, just within it.
  inputs.emplace_back("repeat at 4096", repeat);
  Bytes near(far.begin(), far.begin() + 4095);
  near.insert(near.end(), far.begin(), far.begin() + 100);
  inputs.emplace_back("repeat at 4095", near);
  for (std::size_t n = 0; n < 40; ++n)
    inputs.emplace_back("short " + std::to_string(n), sample(n, 4, 2));

  for (const auto& [name, data] : inputs) {
    const Bytes packed = compress_lrs(data);
    EXPECT_EQ(decompress_lrs(packed), data) << name;
  }
}

TEST(CompressLrs, ShrinksRepetitiveData) {
  const Bytes data = sample(50000, 5, 4);
  // Random data over 4 symbols must at least halve, and 50,000 zeros must shrink below 8,334
  // bytes.
  EXPECT_LT(compress_lrs(data).size(), data.size() / 2);
  EXPECT_LT(compress_lrs(Bytes(50000, 0)).size(), 50000u / 6);
}

}  // namespace
}  // namespace pak

namespace pak {
namespace {

TEST(DecompressLrs, RandomInputNeverExceedsTheDeclaredSize) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    Bytes in(rng() % 64);
    for (auto& b : in) b = static_cast<std::uint8_t>(rng());
    // On even rounds, zeroing the top two size bytes keeps the declared size below 65,536, so the
    // size cap meets sizes the body could reach.
    if (in.size() >= 4 && round % 2 == 0) in[2] = in[3] = 0;  // plausible sizes too
    const Bytes out = decompress_lrs(in);
    // Inputs under 4 bytes come back unchanged, as the "shorter than the size field" case shows.
    if (in.size() < 4) {
      EXPECT_EQ(out, in);
      continue;
    }
    const std::uint32_t declared =
        in[0] | in[1] << 8 | in[2] << 16 | static_cast<std::uint32_t>(in[3]) << 24;
    EXPECT_LE(out.size(), declared);
    // Never more than 17 bytes per 2 body bytes, after a literal to copy from.
    EXPECT_LE(out.size(), (in.size() - 4) * 9);
  }
}

}  // namespace
}  // namespace pak
