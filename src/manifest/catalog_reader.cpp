// The namespace catalog read back: trailer, CRC-32, header, then every record.
#include "manifest/catalog_reader.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace pak {

namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'F', 'N', 'S'};
constexpr std::uint8_t kTrailer[4] = {'S', 'N', 'F', 'Q'};
constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kChecksumAndTrailer = 8;
// The shortest record: a one-byte delta, the digest prefix and a one-byte size.
constexpr std::size_t kMinRecordSize = 1 + std::tuple_size_v<DigestPrefix> + 1;

std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

std::unexpected<CatalogReadError> damaged(std::string message) {
  return std::unexpected(CatalogReadError{CatalogReadError::Kind::Damaged, std::move(message)});
}

}  // namespace

// Builds the value 7 bits at a time, low group first; the loop allows only as many bytes as
// `max_bits` needs (5 for 32 bits, 10 for 64), and a byte read is consumed even when the call then
// fails, so `*pos` is only meaningful on success.
bool read_leb128(std::span<const std::uint8_t> in, std::size_t* pos, unsigned max_bits,
                 std::uint64_t* value) {
  std::uint64_t v = 0;
  for (unsigned shift = 0; shift < max_bits; shift += 7) {
    if (*pos >= in.size()) return false;
    const std::uint8_t byte = in[(*pos)++];
    const std::uint64_t bits = byte & 0x7F;
    // The last byte may only carry the bits that are left.
    if (max_bits - shift < 7 && (bits >> (max_bits - shift)) != 0) return false;
    v |= bits << shift;
    if ((byte & 0x80) == 0) {
      *value = v;
      return true;
    }
  }
  // Reached when the byte at the highest allowed shift still had its continuation bit set, for
  // example a sixth byte announced for a 32-bit number.
  return false;  // still continued after the last byte a number of this width can have
}

std::optional<CatalogReadError> check_catalog_trailer(std::span<const std::uint8_t> last4) {
  if (last4.size() == 4 && std::memcmp(last4.data(), kTrailer, 4) == 0) return std::nullopt;
  return damaged("no trailer \"SNFQ\" at the end (cut short or not a catalog)").error();
}

// Files too short for a header and trailer pass here so that decode_catalog reports them with its
// own "shorter than" message.
std::optional<CatalogReadError> check_catalog_room(std::uint64_t file_size, std::uint32_t count) {
  if (file_size < kHeaderSize + kChecksumAndTrailer) return std::nullopt;  // judged by the decoder
  // Every record takes at least kMinRecordSize (18) bytes: a 48-byte file leaves (48 - 8 - 16) /
  // 18 = 1 record of room, so a count of 2 is refused before anything is reserved.
  const std::uint64_t room = (file_size - kChecksumAndTrailer - kHeaderSize) / kMinRecordSize;
  if (count <= room) return std::nullopt;
  return damaged(
             fmt::format("{} records announced, but the file has room for at most {}", count, room))
      .error();
}

// Checks run in this order: length, trailer, CRC over header and records, magic, version, flags,
// the room for the count, each record, and the end of the records; the first failing check is the
// one reported.
Result<DecodedCatalog, CatalogReadError> decode_catalog(std::span<const std::uint8_t> file) {
  if (file.size() < kHeaderSize + kChecksumAndTrailer)
    return damaged(fmt::format("{} bytes, shorter than the {} of an empty catalog", file.size(),
                               kHeaderSize + kChecksumAndTrailer));
  const std::size_t body_size = file.size() - kChecksumAndTrailer;
  if (auto e = check_catalog_trailer(file.last(4))) return std::unexpected(std::move(*e));
  const auto body = file.first(body_size);
  const std::uint32_t stored_crc = get_u32(file.data() + body_size);
  // A start value of 0 makes zlib compute the checksum from scratch over the body alone, matching
  // the writer's CRC of everything before it.
  const auto crc = static_cast<std::uint32_t>(crc32_z(0, body.data(), body.size()));
  if (crc != stored_crc)
    return std::unexpected(
        CatalogReadError{CatalogReadError::Kind::BadCrc,
                         fmt::format("CRC-32 {:08x} stored, {:08x} computed", stored_crc, crc)});
  if (std::memcmp(body.data(), kMagic, 4) != 0) return damaged("no magic \"QFNS\" at the start");
  if (body[4] != kCatalogVersion)
    return damaged(fmt::format("catalog version {}, only {} is known", body[4], kCatalogVersion));
  DecodedCatalog out;
  out.flags = body[5];
  if (out.flags != 0) return damaged(fmt::format("unsupported flags 0x{:02x}", out.flags));
  const std::uint32_t count = get_u32(body.data() + 8);
  // The count comes from the file: reserve no more records than its bytes can hold.
  if (auto e = check_catalog_room(file.size(), count)) return std::unexpected(std::move(*e));
  out.entries.reserve(count);

  std::size_t pos = kHeaderSize;
  // Kept in 64 bits so that adding a delta of up to 32 bits to an id that is still within 32 bits
  // cannot wrap before the range check below.
  std::uint64_t file_id = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t start = pos;
    std::uint64_t delta = 0, size = 0;
    if (!read_leb128(body, &pos, 32, &delta))
      return damaged(
          fmt::format("record {} at offset {}: file-id delta cut short or overlong", i, start));
    file_id += delta;
    // For example, a previous id of 0xFFFFFFF0 plus a delta of 0x20 gives 0x100000010 and is
    // refused.
    if (file_id > UINT32_MAX)
      return damaged(fmt::format("record {} at offset {}: file id beyond 0xFFFFFFFF", i, start));
    CatalogEntry e;
    // `pos` never passes body.size() because read_leb128 only advances within `in`, so this
    // subtraction cannot wrap.
    if (body.size() - pos < e.digest_prefix.size())
      return damaged(fmt::format("record {} at offset {}: digest cut short", i, start));
    std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(pos), e.digest_prefix.size(),
                e.digest_prefix.begin());
    pos += e.digest_prefix.size();
    if (!read_leb128(body, &pos, 64, &size))
      return damaged(fmt::format("record {} at offset {}: size cut short or overlong", i, start));
    e.size = size;
    e.file_id = static_cast<std::uint32_t>(file_id);
    out.entries.push_back(e);
  }
  // Catches bytes between the last announced record and the checksum; a count that is too high has
  // already failed inside the loop.
  if (pos != body_size)
    return damaged(fmt::format("{} bytes after the last of {} records", body_size - pos, count));
  return out;
}

}  // namespace pak
