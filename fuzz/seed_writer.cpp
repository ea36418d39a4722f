// Writes the seed corpus of every fuzz target, from the project's own format writers, into
// <out>/<target>/<name>: pak_fuzz_seeds <out>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "encode/sample_records.hpp"
#include "encode/stress_inputs.hpp"
#include "fuzz_support.hpp"
#include "manifest/catalog.hpp"
#include "manifest/manifest_v1.hpp"
#include "manifest/v2.hpp"
#include "store/journal_format.hpp"
#include "store/link_ledger.hpp"
#include "world_model.hpp"

namespace fs = std::filesystem;

namespace {

// Creates the folder if needed and truncates any earlier file of the same name. The stream is
// checked once, after the write; a failed open also fails the write and so leaves it false. Any
// failure ends the whole run with status 1 rather than carrying on.
void write(const fs::path& dir, const std::string& name, const pak::Bytes& bytes) {
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "pak_fuzz_seeds: cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

// Each sample goes to its own name in `dir`, so two samples with the same name leave only the
// later one.
void write_all(const fs::path& dir, const std::vector<pak::Sample>& samples) {
  for (const auto& s : samples) write(dir, s.name, s.bytes);
}

// Asset files of the demo world: a few dozen of each kind that has a fuzz target, as the
// generator writes them (damaged ones included).
void write_world_assets(const fs::path& out) {
  const pak::worldgen::World world(pak::worldgen::preset_params(pak::worldgen::Preset::Demo, 1));
  // Each pair ties the top byte of a portal file id to the fuzz target folder that the file seeds.
  const std::pair<std::uint8_t, const char*> kinds[] = {{0x01, "gfx_obj"},
                                                        {0x02, "setup_model"},
                                                        {0x05, "surface_texture"},
                                                        {0x06, "texture"},
                                                        {0x08, "surface"}};
  // One buffer is reused for every file that `file_contents` fills.
  pak::Bytes bytes;
  for (const auto& [top, target] : kinds) {
    int taken = 0;
    for (std::uint32_t id : world.file_ids(pak::worldgen::DatKind::Portal)) {
      // Ids of other kinds are skipped, and each kind stops at 40 files. For example, id
      // 0x06000010 shifted right by 24 gives 0x06, so it goes to "texture".
      if ((id >> 24) != top || taken == 40) continue;
      world.file_contents(pak::worldgen::DatKind::Portal, id, bytes);
      // A skipped large file does not count toward the 40, so a later, smaller file of the same
      // kind can take its place.
      if (bytes.size() > 64 * 1024) continue;  // keep the corpus small and fast
      write(out / target, "world_" + std::to_string(id), bytes);
      ++taken;
    }
  }
  int landblocks = 0;
  for (std::uint32_t id : world.file_ids(pak::worldgen::DatKind::Cell)) {
    // Only cell ids whose low 16 bits are 0xFFFE are taken, at most 40 of them. Unlike the portal
    // files, these have no size limit.
    if ((id & 0xFFFF) != 0xFFFE || landblocks == 40) continue;
    ++landblocks;
    world.file_contents(pak::worldgen::DatKind::Cell, id, bytes);
    write(out / "landblock", "world_" + std::to_string(id), bytes);
  }
}

// Copies the characters as they are, with no terminating zero.
pak::Bytes bytes_of_text(const std::string& text) {
  return pak::Bytes(text.begin(), text.end());
}

// The readers of an output folder: catalogs, manifest.json of both schemas and link ledgers, as
// a bake writes them.
void write_output_folder_seeds(const fs::path& out) {
  // A sink that keeps everything written to it in memory. It always reports the whole span as
  // accepted, so the writer never sees a short write.
  struct Collect : pak::ByteSink {
    pak::Bytes bytes;
    pak::IoResult<std::size_t> write(std::span<const std::uint8_t> data) override {
      bytes.insert(bytes.end(), data.begin(), data.end());
      return data.size();
    }
  };
  std::vector<pak::CatalogEntry> entries;
  for (std::uint32_t i = 0; i < 64; ++i) {
    pak::CatalogEntry e;
    // The gap between entries i and i+1 is 37*(2i+1): 37 between the first two, growing to 4625
    // between the last two.
    e.file_id = 0x06000000u + i * i * 37;  // deltas of one to several LEB128 bytes
    // Each entry gets its own digest prefix, every byte equal to its index.
    e.digest_prefix.fill(static_cast<std::uint8_t>(i));
    // Sizes are powers of two from 1 up to 2^39; at i = 40 they start again at 1.
    e.size = std::uint64_t{1} << (i % 40);
    entries.push_back(e);
  }
  // Each catalog takes the first `count` entries: none, one, or all 64.
  const std::pair<const char*, std::size_t> catalogs[] = {{"empty", 0}, {"one", 1}, {"many", 64}};
  for (const auto& [name, count] : catalogs) {
    Collect sink;
    const std::vector<pak::CatalogEntry> some(entries.begin(),
                                              entries.begin() + static_cast<std::ptrdiff_t>(count));
    // If the catalog writer fails, the run ends with status 1.
    if (!pak::NamespaceCatalog("eor/portal", 0, some).write_to(sink)) std::exit(1);
    write(out / "catalog", name, sink.bytes);
  }

  pak::ManifestV2 v2;
  v2.generated_at = "2026-01-02T03:04:05Z";
  v2.source = {1, 2, 3};
  v2.boot_pack = pak::BootPackV2("boot.qfa", 1234, std::string(64, 'a'));
  v2.namespaces = {"eor/cell", "eor/local", "eor/portal"};
  write(out / "manifest_json", "v2", bytes_of_text(v2.to_json()));
  // The second v2 manifest has the template cleared and the namespace list emptied.
  v2.catalog_url_template.reset();
  v2.namespaces = {};
  write(out / "manifest_json", "v2_null_template", bytes_of_text(v2.to_json()));
  pak::Manifest v1;
  v1.generated_at = "2026-01-02T03:04:05Z";
  v1.boot_pack.size = 7;
  v1.boot_pack.sha256 = std::string(64, 'b');
  v1.boot_pack.covers = {"eor/portal:0x00000001"};
  pak::Sha256Digest d{};
  for (std::uint32_t i = 0; i < 4; ++i) {
    // The four digests are filled with 0x00, 0x11, 0x22 and 0x33. Even i goes to "eor/cell" and
    // odd i to "eor/portal", with sizes 0, 10, 20 and 30.
    d.fill(static_cast<std::uint8_t>(0x11 * i));
    v1.shards.add_shard(i % 2 ? "eor/portal" : "eor/cell", i, d, 10 * i);
  }
  write(out / "manifest_json", "v1", bytes_of_text(v1.to_json()));

  pak::LinkLedger ledger;
  // The ledger's text is taken once while it is empty, and again after three adds.
  write(out / "link_ledger", "empty", bytes_of_text(ledger.text()));
  struct stat st {};
  st.st_dev = 2049;
  st.st_ino = 1234567;
  st.st_ctim = timespec{1765000000, 123456789};
  const std::string slugs[] = {"eor-cell", "eor-local", "eor-portal"};
  for (std::size_t i = 0; i < 3; ++i) {
    // The increment adds up across passes, so the inode numbers are 1234567, 1234568 and 1234570.
    st.st_ino += i;
    // The three slugs get 0, 10 and 20 catalog entries; `entries` holds 64, so each prefix exists.
    ledger.add(slugs[i], std::span(entries).first(10 * i), st);
  }
  write(out / "link_ledger", "three", bytes_of_text(ledger.text()));

  // The second record has an empty third field.
  const std::vector<pak::JournalEntry> set = {
      {"manifest.json", ".manifest.json.tmp-7-1", ".manifest.json.bak-7-2"},
      {"manifest/eor-cell.bin", "manifest/.eor-cell.bin.tmp-7-3", ""}};
  const std::string temp = pak::journal_temp_record("shards/ab/.x.bin.tmp-7-4");
  write(out / "journal", "temps", bytes_of_text(temp));
  // Three journals: a temp record alone, a temp record followed by set records, and set records
  // followed by a roll-back record.
  write(out / "journal", "set", bytes_of_text(temp + pak::journal_set_records(set)));
  write(out / "journal", "rolling-back",
        bytes_of_text(pak::journal_set_records(set) + pak::journal_roll_back_record()));
}

}  // namespace

int main(int argc, char** argv) {
  // Anything other than exactly one argument prints the usage and exits with status 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: pak_fuzz_seeds <output folder>\n");
    return 2;
  }
  const fs::path out = argv[1];
  // The generated samples go first; the world assets and output-folder seeds below write into some
  // of the same target folders.
  write_all(out / "lrs", pak::sample_lrs_streams());
  write_all(out / "setup_model", pak::sample_setup_models());
  write_all(out / "surface", pak::sample_surfaces());
  write_all(out / "surface_texture", pak::sample_surface_textures());
  write_all(out / "texture", pak::sample_textures());
  write_all(out / "gfx_obj", pak::sample_gfx_objs());
  write_all(out / "landblock", pak::sample_landblock_infos());
  write_all(out / "qfa", pak::sample_archives());
  write_world_assets(out);
  write_output_folder_seeds(out);

  // Two DAT images, one with block size 64 and one with 256. A failure prints the error and exits
  // with status 1.
  for (std::uint32_t block_size : {64u, 256u}) {
    fs::create_directories(out / "dat");
    const auto path = out / "dat" / ("blocks_" + std::to_string(block_size));
    if (auto r = pak::write_sample_dat(path, block_size); !r) {
      std::fprintf(stderr, "pak_fuzz_seeds: %s\n", r.error().to_string().c_str());
      return 1;
    }
  }

  // Input assembly: the first byte tells an archive (even) from a DAT file (odd).
  const auto tagged = [](std::uint8_t tag, const pak::Bytes& bytes) {
    // The tag byte comes first, and the file's bytes follow it unchanged.
    pak::Bytes out{tag};
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
  };
  for (const auto& s : pak::sample_archives())
    write(out / "input", "qfa_" + s.name, tagged(0, s.bytes));
  // Every file present in out/dat is tagged, including any left there by an earlier run into the
  // same folder.
  for (const auto& entry : fs::directory_iterator(out / "dat")) {
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses make this a variable built from two iterators, not a function
    // declaration.
    const pak::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    write(out / "input", "dat_" + entry.path().filename().string(), tagged(1, bytes));
  }
  // These bytes are reused below, tagged for the input folder and untagged for the boot folder.
  const pak::Bytes labels = pak::label_heavy_archive(3000, 4);
  // Entries sharing one frame: a small bundle, and one past the harness's storage cap.
  const pak::Bytes shared_small = pak::shared_frame_archive(100, 64 * 1024);
  const pak::Bytes shared_large = pak::shared_frame_archive(20, 16 << 20);
  write(out / "input", "labels", tagged(0, labels));
  write(out / "input", "shared_small", tagged(0, shared_small));
  write(out / "input", "shared_large", tagged(0, shared_large));
  // The chain DAT is written to a temporary path outside out/dat, so the loop above never sees it.
  // It is removed once its tagged copy exists.
  const auto chain = out / "shared_chain.dat";
  if (auto r = pak::write_shared_chain_dat(chain, 200, 256 * 1024, true); !r) {
    std::fprintf(stderr, "pak_fuzz_seeds: %s\n", r.error().to_string().c_str());
    return 1;
  }
  {
    std::ifstream in(chain, std::ios::binary);
    const pak::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    write(out / "input", "shared_chain", tagged(1, bytes));
  }
  fs::remove(chain);

  // The boot folder gets the archives untagged, with no leading tag byte.
  write_all(out / "boot", pak::sample_archives());
  write(out / "boot", "labels", labels);
  write(out / "boot", "world", pak::label_heavy_archive(0, 20));
  write(out / "boot", "shared_small", shared_small);

  // The texts cover hex prefixes in both cases, signs, a leading zero, both sides of the 32-bit
  // limit, an empty string, a leading space, a negative number and trailing junk.
  for (const char* text : {"0xA9B4", "0XA9B4", "+10", "010", "4294967295", "4294967296", "ffffffff",
                           "0x+1", "+", "0x", "", " 4", "-1", "99999999999x"})
    write(out / "cli_values", "v" + std::to_string(std::hash<std::string>{}(text) % 100000),
          pak::Bytes(text, text + std::char_traits<char>::length(text)));

  // join_portal_files cuts any file longer than 0xFFFF bytes. Both walk seeds carry the same files
  // and differ only in their root id.
  pak::fuzz::PortalFiles world;
  world.root = pak::kSamplePortalRoot;
  world.files = pak::sample_portal_files();
  write(out / "walk", "world", pak::fuzz::join_portal_files(world));
  world.root = 0x01000002;  // a walk starting at a gfx obj
  write(out / "walk", "from_gfx_obj", pak::fuzz::join_portal_files(world));
  return 0;
}
