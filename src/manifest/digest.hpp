// Content digests: SHA-256 through OpenSSL's EVP interface, and the hex and key texts built from
// them. A caller hashes each file once and derives both the 64-character name and the 16-byte
// content address from that one digest.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace pak {

using Sha256Digest = std::array<std::uint8_t, 32>;
// The first 16 bytes of a SHA-256 digest: the content address of a shard and of a catalog record.
using DigestPrefix = std::array<std::uint8_t, 16>;

// A reusable SHA-256 hasher. The algorithm is fetched once and one digest context is reused for
// every call, which is measurably cheaper for many small inputs than a fresh context per call.
// Not thread-safe: use one instance per thread.
//
// OpenSSL can only fail here when the library itself is unusable (no default provider, no memory);
// that is not a property of any input, so such a failure aborts with OpenSSL's message.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& o) noexcept;
  Sha256& operator=(Sha256&& o) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // The SHA-256 digest of `data`.
  Sha256Digest digest(std::span<const std::uint8_t> data);
  Sha256Digest digest(std::string_view data);

  // The same digest over data handed in pieces: begin(), any number of update() calls, finish().
  // A one-shot digest() in between starts over.
  void begin();
  void update(std::span<const std::uint8_t> data);
  Sha256Digest finish();

 private:
  EVP_MD* md_ = nullptr;
  EVP_MD_CTX* ctx_ = nullptr;
};

// The first 16 bytes of a digest.
DigestPrefix digest_prefix(const Sha256Digest& digest);

// Lower-case hex of `bytes`, byte 0 first, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Writes 2 * bytes.size() lower-case hex characters at `out`.
void hex_encode_to(std::span<const std::uint8_t> bytes, char* out);
// The 64-character form of a full digest.
std::string sha256_hex(const Sha256Digest& digest);
// The 32-character form of a digest prefix: the content address text that the shard URL
// template's {sha256} stands for. The bake itself writes names in place with hex_encode_to; this
// form is kept for readers of an output (the tests build expected paths with it).
std::string hex_encode_16(const DigestPrefix& prefix);

// The 64-character SHA-256 of `data`, hashed with a per-thread Sha256.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

// The key of one bundle file: the label, ":0x" and the id as 8 upper-case hex digits
// ("eor/portal:0x0E000002").
std::string format_shard_key(std::string_view label, std::uint32_t file_id);
// Appends the same key to `out`.
void append_shard_key(std::string& out, std::string_view label, std::uint32_t file_id);

}  // namespace pak
