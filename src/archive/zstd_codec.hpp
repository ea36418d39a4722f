// The archive's zstd calls: one reusable compression context for the writer and a bounded
// decompressor for the reader.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "common/result.hpp"
#include "dat/namespace.hpp"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace pak {

// Turns an entry's contents into one stored form. The writer calls it once per added file; an
// error (with its message) makes the writer store the contents as they are.
class EntryCompressor {
 public:
  virtual ~EntryCompressor() = default;
  virtual Result<Bytes, std::string> compress(std::span<const std::uint8_t> data) = 0;
};

// One standard zstd frame at the given level, with the library's default frame parameters (the
// content size is recorded) and no dictionary. The context is reused across calls.
class ZstdCompressor final : public EntryCompressor {
 public:
  explicit ZstdCompressor(int level = 3);
  ~ZstdCompressor() override;
  Result<Bytes, std::string> compress(std::span<const std::uint8_t> data) override;

 private:
  struct Free {
    void operator()(ZSTD_CCtx_s* c) const;
  };
  std::unique_ptr<ZSTD_CCtx_s, Free> ctx_;
  int level_;
};

// Decompresses stored zstd data that must yield at most `size` bytes. Fails (without detail) when
// the data is not valid zstd or would yield more than `size` bytes; a result shorter than `size`
// is returned as is for the caller to judge. Memory grows with the bytes really produced, never
// with `size` alone: the output is reserved at the frames' declared content size when they
// declare one, and otherwise grown in bounded steps.
class ZstdDecompressor {
 public:
  ZstdDecompressor();
  ~ZstdDecompressor();
  ZstdDecompressor(ZstdDecompressor&&) noexcept;
  ZstdDecompressor& operator=(ZstdDecompressor&&) noexcept;

  Result<Bytes, std::monostate> decompress(std::span<const std::uint8_t> stored,
                                           std::uint32_t size);

 private:
  struct Free {
    void operator()(ZSTD_DCtx_s* c) const;
  };
  std::unique_ptr<ZSTD_DCtx_s, Free> ctx_;
};

}  // namespace pak
