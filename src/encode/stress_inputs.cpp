// Valid inputs shaped to stress loading and label lookups.
#include "encode/stress_inputs.hpp"

#include <fmt/format.h>

#include "assets/file_type/setup_model.hpp"
#include "assets/landblock.hpp"
#include "common/try.hpp"
#include "encode/asset_encoders.hpp"
#include "encode/dat_writer.hpp"
#include "encode/lrs_encoder.hpp"
#include "encode/qfa_image.hpp"

namespace pak {

// x runs 0xA8..0xAA and y 0xB3..0xB5, giving 9 landblocks numbered 0..8; x = 0xA9, y = 0xB4 yields
// id 0xA9B4FFFE. Serial numbers are index * models_per_landblock + k, so with 100 models landblock
// 4 uses serials 400..499 and no two landblocks reuse a model or part id.
Bytes label_heavy_archive(std::uint32_t extra_labels, std::uint32_t models_per_landblock) {
  QfaImage img;
  std::uint32_t landblock_index = 0;
  for (std::uint32_t x = 0xA8; x <= 0xAA; ++x) {
    for (std::uint32_t y = 0xB3; y <= 0xB5; ++y, ++landblock_index) {
      LandblockInfo info;
      info.id = (x << 24) | (y << 16) | 0xFFFE;
      for (std::uint32_t k = 0; k < models_per_landblock; ++k) {
        const std::uint32_t serial = landblock_index * models_per_landblock + k;
        SetupModel model;
        model.id = 0x02000000 + serial;
        model.parts = {0x01000000 + serial};
        img.add_file("eor/portal", model.id, encode_setup_model(model));
        img.add_file("eor/portal", model.parts[0],
                     encode_gfx_obj_surfaces(std::vector<std::uint32_t>{}));
        info.objects.push_back(landblock::Stab{model.id, {}});
      }
      img.add_file("eor/cell", info.id, encode_landblock_info(info));
      img.add_file("eor/cell", info.id | 1, Bytes{1});  // the landblock's cell file 0x...FFFF
    }
  }
  for (std::uint32_t k = 0; k < extra_labels; ++k) {
    // The {:07} format zero-pads to seven digits, so k = 42 gives "data/0000042". Each label is
    // its own namespace holding file id 1, whose three bytes are k from its low byte up.
    const auto label = fmt::format("data/{:07}", k);
    const Bytes data{static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8),
                     static_cast<std::uint8_t>(k >> 16)};
    img.add_file(label, 1, data);
  }
  // Sorting groups each namespace into one run, so build() derives exactly one namespace record
  // per label.
  img.sort_index();
  return img.build();
}

Bytes shared_frame_archive(std::uint32_t entries, std::uint32_t entry_size) {
  QfaImage img;
  const Bytes zeros(entry_size, 0);
  // The record is copied by value, so each copy keeps the first record's offset, sizes and zstd
  // flag and differs only in file_id. Ids are added in ascending order, so no sort is needed. With
  // `entries` of 0 or 1 only the first record is written.
  QfaEntry first = img.add_file("eor/portal", 1, zeros, true);
  for (std::uint32_t id = 2; id <= entries; ++id) {
    QfaEntry e = first;
    e.file_id = id;
    img.add_entry(e);
  }
  return img.build();
}

DatResult<void> write_shared_chain_dat(const std::filesystem::path& path, std::uint32_t entries,
                                       std::uint32_t entry_size, bool compressed) {
  // Stores the bytes once with write_chain, then points every directory entry at that chain. The
  // leading field is 1 for compressed entries and 0 otherwise, and the size recorded is that of
  // the stored bytes.
  auto w = PAK_TRY(DatWriter::create(path));
  const Bytes zeros(entry_size, 0);
  const Bytes stored = compressed ? compress_lrs(zeros) : zeros;
  const std::uint32_t chain = PAK_TRY(w.write_chain(stored));
  for (std::uint32_t id = 1; id <= entries; ++id)
    w.add_entry(DatFileEntry{compressed ? 1u : 0u, id, chain,
                             static_cast<std::uint32_t>(stored.size()), 0, 0});
  return w.finish();
}

}  // namespace pak
