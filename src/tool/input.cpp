/*
 * Builds the run's input bundle either from a QFA archive (--input) or from the canonical DAT
 * files, portal required and cell and local optional. Each source feeds every resource into one
 * BundleMap::Builder under its namespace label while a Progress line ticks by bytes, then finishes
 * it into an InputBundle. Only the DAT path fills ManifestSource with iteration numbers; an
 * archive leaves it default. Read failures become validation errors.
 */
#include "tool/input.hpp"

#include <fmt/format.h>

#include "archive/qfa_reader.hpp"
#include "common/try.hpp"
#include "tool/progress.hpp"

namespace pak {

namespace {

// For a label L and id 26 the message starts "read L/0x1a: ".
ToolError read_failure(std::string_view label, std::uint32_t id, const DatError& e) {
  return ToolError::validation(fmt::format("read {}/{:#x}: {}", label, id, e.to_string()));
}

ToolResult<InputBundle> read_from_archive(const std::filesystem::path& path) {
  auto reader = QfaReader::open(path);
  if (!reader) return std::unexpected(ToolError::dat_open(path, reader.error().to_string()));

  BundleMap::Builder builder;
  Progress progress("loading", reader->header().entry_count);
  auto loaded =
      reader->load_all([&](const QfaEntry& entry, const ResourceNamespace& ns, Bytes&& data) {
        progress.tick(data.size());
        builder.add(ns, entry.file_id, data);
        return DatResult<void>{};
      });
  // Cleared on success and failure alike, before any error is returned.
  progress.clear();
  if (!loaded) {
    const auto& e = loaded.error();
    // Fetch and Consumer failures name the entry as label/id; the other two stages get only a
    // stage prefix.
    switch (e.stage) {
      case QfaLoadError::Stage::ReadEntry:
        return std::unexpected(ToolError::validation("QFA entry read: " + e.error.to_string()));
      case QfaLoadError::Stage::Namespace:
        return std::unexpected(
            ToolError::validation("QFA entry namespace decode: " + e.error.to_string()));
      case QfaLoadError::Stage::Fetch:
      case QfaLoadError::Stage::Consumer:
        return std::unexpected(read_failure(e.ns, e.file_id, e.error));
    }
  }
  return InputBundle{std::move(builder).finish(), ManifestSource{}};
}

// Opens one DAT file and ingests it; returns its iteration number.
ToolResult<std::uint32_t> ingest_dat_file(const std::filesystem::path& path, std::string_view label,
                                          BundleMap::Builder& builder) {
  auto db = DatDatabase::open(path);
  if (!db) return std::unexpected(ToolError::dat_open(path, db.error().to_string()));
  PAK_CHECK(ingest_dat_into(*ResourceNamespace::make(label), *db, builder));
  // The header's master_map_id is reported as this file's iteration number.
  return db->header().master_map_id;
}

}  // namespace

ToolResult<void> ingest_dat_into(const ResourceNamespace& label, DatDatabase& database,
                                 BundleMap::Builder& bundle) {
  const auto entries = database.entries_by_id();
  Progress progress(fmt::format("loading {}", label.as_str()), entries.size());
  Bytes scratch;  // one buffer for every file; the bundle keeps its own copy
  for (const auto& entry : entries) {
    // The first failed read stops ingestion; entries added before it stay in the builder.
    if (auto r = database.read_entry_into(entry, scratch); !r)
      return std::unexpected(read_failure(label.as_str(), entry.id, r.error()));
    progress.tick(scratch.size());
    bundle.add(label, entry.id, scratch);
  }
  return {};
}

ToolResult<InputBundle> read_from_canonical_dats(const PakSlicerOptions& options) {
  // Checked only when --input is absent, since read_input_bundle tries the archive first.
  if (!options.eor_portal)
    return std::unexpected(ToolError::validation("--eor-portal or --input required"));
  BundleMap::Builder builder;
  ManifestSource source;
  source.portal_dat_iteration =
      PAK_TRY(ingest_dat_file(*options.eor_portal, kPortalLabel, builder));
  if (options.eor_cell)
    source.cell_dat_iteration = PAK_TRY(ingest_dat_file(*options.eor_cell, kCellLabel, builder));
  if (options.eor_local)
    source.local_dat_iteration = PAK_TRY(ingest_dat_file(*options.eor_local, kLocalLabel, builder));
  return InputBundle{std::move(builder).finish(), source};
}

ToolResult<InputBundle> read_input_bundle(const PakSlicerOptions& options) {
  // An --input archive wins; any --eor-* paths are then ignored.
  if (options.input) return read_from_archive(*options.input);
  return read_from_canonical_dats(options);
}

}  // namespace pak
