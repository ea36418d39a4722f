// The boot pack written: the spawn area's files in one archive, re-read and hashed once on disk.
#include "bake/boot_pack.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/qfa_writer.hpp"
#include "assets/boot_ids.hpp"
#include "assets/landblock.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
#include "dat/file_io.hpp"
#include "manifest/digest.hpp"

namespace pak {

namespace {

// The landblock's cell file whose id ends in 0xFFFF (its info file ends in 0xFFFE).
std::uint32_t landblock_cell_file(std::uint32_t landblock) {
  return landblock << 16 | 0xFFFF;
}

}  // namespace

std::vector<std::uint32_t> spawn_neighborhood_cells(std::uint32_t landblock) {
  const int x = static_cast<int>((landblock >> 8) & 0xFF);
  const int y = static_cast<int>(landblock & 0xFF);
  std::vector<std::uint32_t> out;
  for (int dx = -1; dx <= 1; ++dx) {
    for (int dy = -1; dy <= 1; ++dy) {
      const int nx = x + dx, ny = y + dy;
      if (nx >= 0 && nx <= 255 && ny >= 0 && ny <= 255)
        out.push_back(static_cast<std::uint32_t>(nx * 256 + ny));
    }
  }
  return out;
}

DatResult<KeepSet> compute_boot_keep_set(const BundleMap& bundle, std::uint32_t boot_landblock) {
  KeepSet keep;
  for (std::uint32_t id : kFixedPortalFiles) keep.insert(kPortalLabel, id);
  const auto landblocks = spawn_neighborhood_cells(boot_landblock);
  for (std::uint32_t lb : landblocks) {
    keep.insert(kCellLabel, landblock_cell_file(lb));
    keep.insert(kCellLabel, landblock::landblock_info_id(lb));
  }
  // Objects before buildings, landblock by landblock: the walk's depth limit makes this order
  // decide which files get in.
  const BundleSource source(bundle);
  Bytes scratch;
  for (std::uint32_t lb : landblocks) {
    const auto at = bundle.find_index(kCellLabel, landblock::landblock_info_id(lb));
    if (!at) continue;
    const auto info_bytes = bundle.read(*at, scratch);
    if (!info_bytes) return std::unexpected(info_bytes.error());
    auto info = LandblockInfo::unpack(*info_bytes);
    if (!info) continue;  // an undecodable landblock only contributes its two cell files
    for (const auto& object : info->objects) walk_model(source, object.id, keep, 0);
    for (const auto& building : info->buildings) walk_model(source, building.model_id, keep, 0);
  }
  // The walk takes a file it cannot read for one that is not there: a file that could not be read
  // again from the input fails the run instead.
  if (source.failure()) return std::unexpected(*source.failure());
  return keep;
}

ToolResult<BootPack> write_boot_pack(const BundleMap& bundle, std::uint32_t boot_landblock,
                                     RootFiles& root_files) {
  const std::string name(OutputLayout::kBootPackName);
  const auto final_path = root_files.layout().path(name);
  const auto qfa_error = [&](const DatError& e) {
    return ToolError::qfa_write(final_path, e.to_string());
  };

  // The archive is written under a unique name beside its final path and published with the
  // other root files once the whole run has succeeded.
  // The file is written and read back through the descriptor that created it, never reopened
  // by name: nothing put at its name meanwhile is written through.
  auto temp = PAK_TRY(root_files.stage(OutputLayout::Published::BootPack, name));
  UniqueFd reader(::fcntl(temp.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader.valid()) return std::unexpected(qfa_error(DatError(IoError::from_errno(errno))));
  auto writer = QfaStreamWriter::create_on(std::move(temp.fd));
  if (!writer) return std::unexpected(qfa_error(writer.error()));

  const auto keep = compute_boot_keep_set(bundle, boot_landblock);
  if (!keep) return std::unexpected(ToolError::input(keep.error().text()));
  BootPack pack;
  const auto items = bundle.items();
  Bytes scratch;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const auto label = bundle.label(item.ns).as_str();
    if (!keep->contains(label, item.file_id)) continue;
    const auto bytes = bundle.read(i, scratch);
    if (!bytes) return std::unexpected(ToolError::input(bytes.error().text()));
    if (auto r = writer->add(label, item.file_id, 0, Bytes(bytes->begin(), bytes->end())); !r)
      return std::unexpected(qfa_error(r.error()));
    pack.covers.push_back(format_shard_key(label, item.file_id));
  }
  if (auto r = std::move(*writer).finish(); !r) return std::unexpected(qfa_error(r.error()));

  // Read back what reached the disk, and hash that.
  auto reread = [&]() -> IoResult<Bytes> {
    struct stat st;
    if (::fstat(reader.get(), &st) != 0) return os_error(errno);
    Bytes data(static_cast<std::size_t>(st.st_size));
    if (auto r = pread_exact(reader.get(), data, 0); !r) return std::unexpected(r.error());
    return data;
  }();
  if (!reread)
    return std::unexpected(ToolError::io(fmt::format(
        "re-read boot pack {}: {}", quote_path(final_path), reread.error().to_string())));
  pack.size = reread->size();
  pack.sha256 = sha256_hex(std::span<const std::uint8_t>(*reread));
  return pack;
}

}  // namespace pak
