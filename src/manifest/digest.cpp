// SHA-256 through OpenSSL, and the hex and key texts built from digests.
#include "manifest/digest.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace pak {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// ERR_get_error takes the earliest queued OpenSSL error; when none is queued, the default text in
// `buf` is printed instead.
[[noreturn]] void openssl_fatal(const char* what) {
  char buf[256] = "no error queued";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, buf, sizeof buf);
  std::fprintf(stderr, "fatal: OpenSSL SHA-256 unavailable (%s): %s\n", what, buf);
  std::abort();
}

}  // namespace

Sha256::Sha256() {
  // A null library context means OpenSSL's default context and providers; the fetched algorithm is
  // kept for every begin().
  md_ = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md_ == nullptr) openssl_fatal("EVP_MD_fetch");
  ctx_ = EVP_MD_CTX_new();
  if (ctx_ == nullptr) openssl_fatal("EVP_MD_CTX_new");
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
  EVP_MD_free(md_);
}

// The source is left holding null pointers, which its destructor hands to the OpenSSL free
// functions.
Sha256::Sha256(Sha256&& o) noexcept
    : md_(std::exchange(o.md_, nullptr)), ctx_(std::exchange(o.ctx_, nullptr)) {}

// Swapping gives the moved-from object this object's old algorithm and context, so they are freed
// when that object is destroyed.
Sha256& Sha256::operator=(Sha256&& o) noexcept {
  std::swap(md_, o.md_);
  std::swap(ctx_, o.ctx_);
  return *this;
}

Sha256Digest Sha256::digest(std::span<const std::uint8_t> data) {
  begin();
  update(data);
  return finish();
}

void Sha256::begin() {
  // EVP_DigestInit_ex2 resets the reused context, so any earlier unfinished begin()/update()
  // sequence is discarded.
  if (EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1) openssl_fatal("EVP_DigestInit_ex2");
}

void Sha256::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) openssl_fatal("EVP_DigestUpdate");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  // The length check means a result that is not exactly 32 bytes aborts rather than returning a
  // partly filled digest.
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || len != out.size())
    openssl_fatal("EVP_DigestFinal_ex");
  return out;
}

Sha256Digest Sha256::digest(std::string_view data) {
  return digest(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

DigestPrefix digest_prefix(const Sha256Digest& digest) {
  DigestPrefix p;
  std::copy_n(digest.begin(), p.size(), p.begin());
  return p;
}

// High nibble first: the byte 0x3A becomes "3a". The caller must provide room for 2 * bytes.size()
// characters; nothing is terminated.
void hex_encode_to(std::span<const std::uint8_t> bytes, char* out) {
  for (std::uint8_t b : bytes) {
    *out++ = kHexLower[b >> 4];
    *out++ = kHexLower[b & 0x0F];
  }
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string s(bytes.size() * 2, '\0');
  hex_encode_to(bytes, s.data());
  return s;
}

std::string sha256_hex(const Sha256Digest& digest) {
  return hex_encode(digest);
}

std::string hex_encode_16(const DigestPrefix& prefix) {
  return hex_encode(prefix);
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  // One hasher is created per thread on that thread's first call and reused for all of its later
  // calls.
  thread_local Sha256 hasher;
  return sha256_hex(hasher.digest(data));
}

std::string sha256_hex(std::string_view data) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

void append_shard_key(std::string& out, std::string_view label, std::uint32_t file_id) {
  char tail[11] = {':', '0', 'x'};
  // Digit i takes bits 31-4i down to 28-4i, so 0x0E000002 becomes "0E000002", with leading zeros
  // kept to exactly 8 digits.
  for (int i = 0; i < 8; ++i) tail[3 + i] = kHexUpper[(file_id >> (28 - 4 * i)) & 0x0F];
  out.append(label);
  out.append(tail, sizeof tail);
}

std::string format_shard_key(std::string_view label, std::uint32_t file_id) {
  std::string key;
  // 11 is the size of `tail`: ":0x" plus 8 digits.
  key.reserve(label.size() + 11);
  append_shard_key(key, label, file_id);
  return key;
}

}  // namespace pak
