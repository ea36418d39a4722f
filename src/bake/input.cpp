// The run's input (an archive or the retail DAT files) opened and loaded into the bundle.
#include "bake/input.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "archive/qfa_reader.hpp"
#include "common/progress.hpp"
#include "common/text.hpp"
#include "common/try.hpp"

namespace pak {

namespace {

ToolError read_failure(std::string_view label, std::uint32_t id, const DatError& e) {
  return ToolError::input(fmt::format("read {}/{:#x}: {}", label, id, e.to_string()));
}

bool is_out_of_memory(const DatError& e) {
  return e.kind() == DatError::Kind::Io && e.io()->kind() == IoError::Kind::Os &&
         e.io()->code() == ENOMEM;
}

// The error of a load that ran out of memory: the input, how much the bundle held, and how much
// more the failing file asked for (what its storage could not get, or else its recorded size).
ToolError out_of_memory(const std::filesystem::path& input, const BundleMap::Builder& builder,
                        std::string_view label, std::uint32_t id, std::uint64_t recorded_size,
                        const DatError& e) {
  const std::uint64_t more =
      builder.failed_request() != 0 ? builder.failed_request() : recorded_size;
  return ToolError::input(fmt::format(
      "load {}: out of memory: the bundle needed {} bytes ({} bytes of {} files, then {} for "
      "{}/{:#x}): {}",
      quote_path(input), builder.held_bytes() + more, builder.held_bytes(), builder.size(), more,
      label, id, e.io()->to_string()));
}

ToolResult<InputBundle> read_from_archive(const QfaReader& reader,
                                          const std::filesystem::path& path,
                                          std::uint64_t memory_limit, HashFiles hash) {
  BundleMap::Builder builder;
  builder.set_memory_limit(memory_limit);
  if (hash == HashFiles::WhileLoading) builder.hash_as_added();
  Progress progress("loading", reader.header().entry_count);
  const QfaEntry* current = nullptr;  // the record whose file is being filed
  // Each file is decompressed straight into the bundle's storage and then filed under its key.
  auto loaded = reader.load_all(builder.next_file(),
                                [&](const QfaEntry& entry, const ResourceNamespace& ns,
                                    std::span<const std::uint8_t> data) -> DatResult<void> {
                                  current = &entry;
                                  progress.tick(data.size());
                                  PAK_CHECK(builder.add_filled(ns, entry.file_id));
                                  return {};
                                });
  progress.clear();
  if (!loaded) {
    const auto& e = loaded.error();
    if ((e.stage == QfaLoadError::Stage::Fetch || e.stage == QfaLoadError::Stage::Consumer) &&
        is_out_of_memory(e.error)) {
      // A fetch that failed asked the bundle's storage for more; a file that could not be filed
      // asked for the bookkeeping of its record.
      const std::uint64_t recorded =
          e.stage == QfaLoadError::Stage::Consumer && current != nullptr ? current->size : 0;
      return std::unexpected(out_of_memory(path, builder, e.ns, e.file_id, recorded, e.error));
    }
    switch (e.stage) {
      case QfaLoadError::Stage::ReadEntry:
        return std::unexpected(ToolError::input("QFA entry read: " + e.error.to_string()));
      case QfaLoadError::Stage::Namespace:
        return std::unexpected(
            ToolError::input("QFA entry namespace decode: " + e.error.to_string()));
      case QfaLoadError::Stage::Fetch:
      case QfaLoadError::Stage::Consumer:
        return std::unexpected(read_failure(e.ns, e.file_id, e.error));
    }
  }
  return InputBundle{std::move(builder).finish(), ManifestSource{}};
}

// Opens one DAT file, its header and directory read.
ToolResult<DatDatabase> open_dat_file(const std::filesystem::path& path) {
  auto db = DatDatabase::open(path);
  if (!db) return std::unexpected(ToolError::dat_open(path, db.error().to_string()));
  return std::move(*db);
}

// Ingests one opened DAT file and closes it; returns its iteration number.
ToolResult<std::uint32_t> ingest_dat_file(std::optional<DatDatabase>& db,
                                          const std::filesystem::path& path, std::string_view label,
                                          BundleMap::Builder& builder) {
  PAK_CHECK(ingest_dat_into(*ResourceNamespace::make(label), *db, builder, path));
  const std::uint32_t iteration = db->header().master_map_id;
  // Its directory is not needed any more: the next file loads without it. A bundle that left
  // the files in it keeps the file open to read them again.
  if (builder.leaves_in_inputs()) {
    if (auto r = builder.keep_database(std::move(*db)); !r)
      return std::unexpected(ToolError::input(
          fmt::format("load {}: out of memory: {}", quote_path(path), r.error().to_string())));
  }
  db.reset();
  return iteration;
}

}  // namespace

ToolResult<void> ingest_dat_into(const ResourceNamespace& label, DatDatabase& database,
                                 BundleMap::Builder& bundle, const std::filesystem::path& source) {
  const auto entries = database.entries_by_id();
  Progress progress(fmt::format("loading {}", label.as_str()), entries.size());
  const auto no_memory = [&](const DatFileEntry& entry, const DatError& e) {
    return std::unexpected(
        out_of_memory(source.empty() ? std::filesystem::path(label.as_str()) : source, bundle,
                      label.as_str(), entry.id, entry.size, e));
  };
  for (const auto& entry : entries) {
    // Read and decoded straight into the bundle's storage, then filed under its key.
    if (auto r = database.read_entry_into(entry, bundle.next_file()); !r) {
      if (is_out_of_memory(r.error())) return no_memory(entry, r.error());
      return std::unexpected(read_failure(label.as_str(), entry.id, r.error()));
    }
    progress.tick(bundle.next_file().bytes().size());
    if (auto r = bundle.add_filled(label, entry.id, entry); !r)
      return no_memory(entry, DatError(r.error()));
  }
  return {};
}

ToolResult<OpenedInput> open_input(const PakSlicerOptions& options) {
  OpenedInput opened;
  if (options.input) {
    auto reader = QfaReader::open(*options.input);
    if (!reader)
      return std::unexpected(ToolError::dat_open(*options.input, reader.error().to_string()));
    opened.archive.emplace(std::move(*reader));
    return opened;
  }
  if (!options.eor_portal)
    return std::unexpected(ToolError::usage("--eor-portal or --input required"));
  opened.portal.emplace(PAK_TRY(open_dat_file(*options.eor_portal)));
  if (options.eor_cell) opened.cell.emplace(PAK_TRY(open_dat_file(*options.eor_cell)));
  if (options.eor_local) opened.local.emplace(PAK_TRY(open_dat_file(*options.eor_local)));
  return opened;
}

ToolResult<InputBundle> load_input(OpenedInput& opened, const PakSlicerOptions& options,
                                   std::uint64_t memory_limit, HashFiles hash, HoldFiles hold) {
  if (opened.archive) return read_from_archive(*opened.archive, *options.input, memory_limit, hash);
  BundleMap::Builder builder;
  builder.set_memory_limit(memory_limit);
  if (hash == HashFiles::WhileLoading) builder.hash_as_added();
  if (hold == HoldFiles::LeftInInputs) (void)builder.leave_in_inputs();
  ManifestSource source;
  source.portal_dat_iteration =
      PAK_TRY(ingest_dat_file(opened.portal, *options.eor_portal, kPortalLabel, builder));
  if (opened.cell)
    source.cell_dat_iteration =
        PAK_TRY(ingest_dat_file(opened.cell, *options.eor_cell, kCellLabel, builder));
  if (opened.local)
    source.local_dat_iteration =
        PAK_TRY(ingest_dat_file(opened.local, *options.eor_local, kLocalLabel, builder));
  InputBundle input{std::move(builder).finish(), source};
  // A file left in the input is checked against its digest whenever it is read again: without
  // the digests (the hashing thread ran out of memory) there is nothing to check it against.
  if (input.bundle.left_in_inputs() && input.bundle.digest_prefixes().size() != input.bundle.size())
    return std::unexpected(ToolError::input(
        fmt::format("load {}: out of memory: no memory left to hash the files while loading",
                    quote_path(*options.eor_portal))));
  return input;
}

ToolResult<InputBundle> read_from_canonical_dats(const PakSlicerOptions& options,
                                                 std::uint64_t memory_limit) {
  if (!options.eor_portal)
    return std::unexpected(ToolError::usage("--eor-portal or --input required"));
  PakSlicerOptions dats = options;
  dats.input.reset();
  auto opened = PAK_TRY(open_input(dats));
  return load_input(opened, dats, memory_limit);
}

ToolResult<InputBundle> read_input_bundle(const PakSlicerOptions& options,
                                          std::uint64_t memory_limit) {
  auto opened = PAK_TRY(open_input(options));
  return load_input(opened, options, memory_limit);
}

}  // namespace pak
