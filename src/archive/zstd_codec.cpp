// The archive's zstd contexts: the writer's compressor and the reader's bounded decompressor.
#include "archive/zstd_codec.hpp"
#include "common/result.hpp"
#include "common/try.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <variant>

namespace pak {

namespace {

// Largest output reserved up front from a frame's declared content size. A larger declaration
// (which a tiny hostile frame can make) is only trusted as the bytes really arrive.
constexpr std::size_t kMaxEagerReserve = std::size_t{16} << 20;
// First step of the output when nothing is declared.
constexpr std::size_t kFirstStep = std::size_t{64} << 10;
// Bounds of the decompression window a frame may ask for (8 MiB and zstd's default 128 MiB).
constexpr int kMinWindowLog = 23;
constexpr int kMaxWindowLog = 27;

// The window a frame may ask for when its entry holds `limit` bytes: no window beyond the next
// power of two of the size, but at least 8 MiB so that frames of every ordinary compression level
// are accepted.
int window_log_max(std::size_t limit) {
  int window_log = kMinWindowLog;
  while (window_log < kMaxWindowLog && (std::uint64_t{1} << window_log) < limit) ++window_log;
  return window_log;
}

// A failed zstd call's cause: a context that cannot allocate its window or buffers fails for want
// of memory, not data.
ZstdDecompressor::Failure failure_of(std::size_t rc) {
  return ZSTD_getErrorCode(rc) == ZSTD_error_memory_allocation
             ? ZstdDecompressor::Failure::OutOfMemory
             : ZstdDecompressor::Failure::InvalidData;
}

// With as many bytes out as the entry holds, the data must end here: one more byte of output means
// the contents are longer than the entry says, and input not consumed means data cut short.
// True at the end, false when zstd consumed input without output (go on).
Result<bool, ZstdDecompressor::Failure> ends_here(ZSTD_DCtx* ctx, ZSTD_inBuffer& in) {
  std::uint8_t extra = 0;
  ZSTD_outBuffer probe{&extra, 1, 0};
  const std::size_t before = in.pos;
  const std::size_t rc = ZSTD_decompressStream(ctx, &probe, &in);
  if (ZSTD_isError(rc)) return std::unexpected(failure_of(rc));
  if (probe.pos != 0) return std::unexpected(ZstdDecompressor::Failure::InvalidData);
  if (rc == 0 && in.pos == in.size) return true;
  if (in.pos == before) return std::unexpected(ZstdDecompressor::Failure::InvalidData);
  return false;
}

}  // namespace

void ZstdCompressor::Free::operator()(ZSTD_CCtx_s* c) const {
  ZSTD_freeCCtx(c);
}

ZstdCompressor::ZstdCompressor(int level) : ctx_(ZSTD_createCCtx()), level_(level) {}
ZstdCompressor::~ZstdCompressor() = default;

Result<Bytes, std::string> ZstdCompressor::compress(std::span<const std::uint8_t> data) {
  if (!ctx_) return std::unexpected(std::string("Allocation error : not enough memory"));
  ZSTD_CCtx_reset(ctx_.get(), ZSTD_reset_session_and_parameters);
  std::size_t rc = ZSTD_CCtx_setParameter(ctx_.get(), ZSTD_c_compressionLevel, level_);
  if (ZSTD_isError(rc)) return std::unexpected(std::string(ZSTD_getErrorName(rc)));
  Bytes out(ZSTD_compressBound(data.size()));
  rc = ZSTD_compress2(ctx_.get(), out.data(), out.size(), data.data(), data.size());
  if (ZSTD_isError(rc)) return std::unexpected(std::string(ZSTD_getErrorName(rc)));
  out.resize(rc);
  return out;
}

void ZstdDecompressor::Free::operator()(ZSTD_DCtx_s* c) const {
  ZSTD_freeDCtx(c);
}

ZstdDecompressor::ZstdDecompressor() : ctx_(ZSTD_createDCtx()) {}
ZstdDecompressor::~ZstdDecompressor() = default;
ZstdDecompressor::ZstdDecompressor(ZstdDecompressor&&) noexcept = default;
ZstdDecompressor& ZstdDecompressor::operator=(ZstdDecompressor&&) noexcept = default;

Result<Bytes, std::monostate> ZstdDecompressor::decompress(std::span<const std::uint8_t> stored,
                                                           std::uint32_t size) {
  Bytes out;
  VectorOutput buffer(out);
  if (!decompress_into(stored, size, buffer)) return std::unexpected(std::monostate{});
  return out;
}

Result<unsigned long long, ZstdDecompressor::Failure> ZstdDecompressor::declared_size(
    std::span<const std::uint8_t> stored, std::uint64_t limit) const {
  if (!ctx_) return std::unexpected(Failure::OutOfMemory);
  // The declared size counts only when the data is exactly one frame; anything else (several
  // frames, trailing bytes) takes the streaming path, which judges the whole input.
  unsigned long long declared = ZSTD_getFrameContentSize(stored.data(), stored.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return std::unexpected(Failure::InvalidData);
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN &&
      ZSTD_findFrameCompressedSize(stored.data(), stored.size()) != stored.size())
    declared = ZSTD_CONTENTSIZE_UNKNOWN;
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared > limit)
    return std::unexpected(Failure::InvalidData);
  return declared;
}

Result<std::size_t, ZstdDecompressor::Failure> ZstdDecompressor::decompress_frame(
    std::span<const std::uint8_t> stored, std::size_t declared, OutputBuffer& out) {
  auto buf = out.resize(declared);
  if (!buf) return std::unexpected(Failure::OutOfMemory);
  ZSTD_DCtx_reset(ctx_.get(), ZSTD_reset_session_and_parameters);
  const std::size_t rc =
      ZSTD_decompressDCtx(ctx_.get(), buf->data(), buf->size(), stored.data(), stored.size());
  if (ZSTD_isError(rc)) return std::unexpected(failure_of(rc));
  return rc;
}

Result<void, ZstdDecompressor::Failure> ZstdDecompressor::start_stream(std::size_t limit) {
  ZSTD_DCtx_reset(ctx_.get(), ZSTD_reset_session_and_parameters);
  // The frame's window is allocated as declared by the frame header, so it is bounded by what the
  // entry's recorded size can need.
  if (ZSTD_isError(ZSTD_DCtx_setParameter(ctx_.get(), ZSTD_d_windowLogMax, window_log_max(limit))))
    return std::unexpected(Failure::InvalidData);
  return {};
}

Result<void, ZstdDecompressor::Failure> ZstdDecompressor::decompress_into(
    std::span<const std::uint8_t> stored, std::uint32_t size, OutputBuffer& out) {
  const auto fail = std::unexpected(Failure::InvalidData);
  const auto no_memory = std::unexpected(Failure::OutOfMemory);
  const std::size_t limit = size;
  const unsigned long long declared = PAK_TRY(declared_size(stored, limit));

  // Fast path: one frame that declares its size, small enough to reserve at once. A frame whose
  // contents disagree with its declaration is rejected by zstd itself.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared <= kMaxEagerReserve) {
    const std::size_t n =
        PAK_TRY(decompress_frame(stored, static_cast<std::size_t>(declared), out));
    if (!out.resize(n)) return no_memory;
    return {};
  }

  // Streaming path: the output grows by doubling, capped at `limit`, only as bytes arrive.
  PAK_CHECK(start_stream(limit));
  auto buf = out.resize(
      std::min(limit, declared != ZSTD_CONTENTSIZE_UNKNOWN ? kMaxEagerReserve : kFirstStep));
  if (!buf) return no_memory;
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  std::size_t produced = 0;
  for (;;) {
    if (produced == buf->size()) {
      if (buf->size() == limit) {
        if (PAK_TRY(ends_here(ctx_.get(), in))) break;
        continue;
      }
      buf = out.resize(std::min(limit, std::max(buf->size() * 2, kFirstStep)));
      if (!buf) return no_memory;
    }
    ZSTD_outBuffer ob{buf->data(), buf->size(), produced};
    const std::size_t before = in.pos;
    const std::size_t rc = ZSTD_decompressStream(ctx_.get(), &ob, &in);
    if (ZSTD_isError(rc)) return std::unexpected(failure_of(rc));
    const bool progressed = ob.pos != produced || in.pos != before;
    produced = ob.pos;
    if (rc == 0 && in.pos == in.size) break;
    // Input used up with a frame still open and room left for output: the data is cut short.
    if (in.pos == in.size && produced < buf->size()) return fail;
    if (!progressed && produced < buf->size()) return fail;
  }
  if (!out.resize(produced)) return no_memory;
  return {};
}

Result<std::uint64_t, ZstdDecompressor::Failure> ZstdDecompressor::measure(
    std::span<const std::uint8_t> stored, std::uint32_t size) {
  const auto fail = std::unexpected(Failure::InvalidData);
  const auto no_memory = std::unexpected(Failure::OutOfMemory);
  const std::uint64_t limit = size;
  const unsigned long long declared = PAK_TRY(declared_size(stored, limit));
  // The fast path of decompress_into, as it is: its output is at most 16 MiB.
  VectorOutput out(scratch_);
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared <= kMaxEagerReserve)
    return std::uint64_t{
        PAK_TRY(decompress_frame(stored, static_cast<std::size_t>(declared), out))};
  // Its streaming path, with the output written over one buffer again and again.
  PAK_CHECK(start_stream(static_cast<std::size_t>(limit)));
  auto buf = out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kMaxEagerReserve)));
  if (!buf) return no_memory;
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  std::uint64_t produced = 0;
  for (;;) {
    const std::uint64_t room = std::min<std::uint64_t>(buf->size(), limit - produced);
    if (room == 0) {
      if (PAK_TRY(ends_here(ctx_.get(), in))) break;
      continue;
    }
    ZSTD_outBuffer ob{buf->data(), static_cast<std::size_t>(room), 0};
    const std::size_t before = in.pos;
    const std::size_t rc = ZSTD_decompressStream(ctx_.get(), &ob, &in);
    if (ZSTD_isError(rc)) return std::unexpected(failure_of(rc));
    produced += ob.pos;
    if (rc == 0 && in.pos == in.size) break;
    // Input used up with a frame still open and room left for output: the data is cut short.
    if (in.pos == in.size && ob.pos < room) return fail;
    if (ob.pos == 0 && in.pos == before) return fail;
  }
  return produced;
}

}  // namespace pak
