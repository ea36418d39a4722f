// The archive's zstd calls: one reusable compression context for the writer and a bounded
// decompressor for the reader.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "common/output_buffer.hpp"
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
  // Why a decompression failed: the data (not valid zstd, cut short, or longer than allowed),
  // or the output buffer, which could not get the memory the data needs.
  enum class Failure { InvalidData, OutOfMemory };

  ZstdDecompressor();
  ~ZstdDecompressor();
  ZstdDecompressor(ZstdDecompressor&&) noexcept;
  ZstdDecompressor& operator=(ZstdDecompressor&&) noexcept;

  Result<Bytes, std::monostate> decompress(std::span<const std::uint8_t> stored,
                                           std::uint32_t size);
  // The same straight into `out` (replaced), which is grown as the output arrives and cut to the
  // output's length at the end, so a caller keeping the contents holds them once.
  Result<void, Failure> decompress_into(std::span<const std::uint8_t> stored, std::uint32_t size,
                                        OutputBuffer& out);
  // The same checks without keeping the output: the data is decompressed once through a buffer
  // of at most 16 MiB and counted. Returns the number of bytes it yields (at most `size`), for a
  // checker that must not hold a large entry whole.
  Result<std::uint64_t, Failure> measure(std::span<const std::uint8_t> stored, std::uint32_t size);

 private:
  struct Free {
    void operator()(ZSTD_DCtx_s* c) const;
  };
  // The size the data declares when it is exactly one frame that declares one (at most `limit`,
  // else InvalidData), or ZSTD_CONTENTSIZE_UNKNOWN for the streaming path.
  Result<unsigned long long, Failure> declared_size(std::span<const std::uint8_t> stored,
                                                    std::uint64_t limit) const;
  // Decompresses that one frame into `out`, resized to `declared`; the bytes it yielded.
  Result<std::size_t, Failure> decompress_frame(std::span<const std::uint8_t> stored,
                                                std::size_t declared, OutputBuffer& out);
  // Resets the context for streaming with the window bounded by `limit`.
  Result<void, Failure> start_stream(std::size_t limit);
  std::unique_ptr<ZSTD_DCtx_s, Free> ctx_;
  Bytes scratch_;  // measure()'s output, reused
};

}  // namespace pak
