#include "worldgen/worldgen_cli.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cstdio>

#include "common/result.hpp"
#include "common/text.hpp"
#include "worldgen/world_writer.hpp"

namespace pak::worldgen {

Result<std::uint64_t, std::string> parse_seed(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::unexpected("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(ch - '0');
    if (value > (UINT64_MAX - d) / 10)
      return std::unexpected("number too large to fit in target type");
    value = value * 10 + d;
  }
  return value;
}

std::variant<WorldgenOptions, int> parse_worldgen_command_line(int argc, const char* const* argv) {
  CLI::App app{
      "Write a synthetic game world (three DAT files, optionally one QFA archive) for "
      "trying and measuring pak-slicer",
      "pak-worldgen"};
  app.set_version_flag("-V,--version", "pak-worldgen 0.1.0");

  std::string preset = "demo", seed = "1", output;
  bool archive = false, reuse = false;
  app.add_option("--preset", preset,
                 "World size: `demo` (a few thousand files) or `large` (over a million files, "
                 "over 2 GB)")
      ->type_name("PRESET")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            return parse_preset(value)
                       ? std::string()
                       : fmt::format("unknown preset {}: expected demo or large", quote(value));
          },
          "", "PRESET"));
  app.add_option("--seed", seed, "Seed of the world (decimal); the same seed gives the same bytes")
      ->type_name("SEED")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            auto r = parse_seed(value);
            return r ? std::string()
                     : fmt::format("invalid seed {}: not an unsigned 64-bit decimal: {}",
                                   quote(value), r.error());
          },
          "", "U64"));
  app.add_option("--output", output, "Folder to write into; created if missing")
      ->type_name("DIR")
      ->required();
  app.add_flag("--archive", archive, "Also write the same bundle as one QFA archive, world.qfa");
  app.add_flag("--reuse", reuse,
               "Do nothing when the folder already holds this world (its stamp file matches)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  WorldgenOptions o;
  o.preset = *parse_preset(preset);
  o.seed = *parse_seed(seed);
  o.output = output;
  o.archive = archive;
  o.reuse = reuse;
  return o;
}

int run_worldgen(int argc, const char* const* argv) {
  auto parsed = parse_worldgen_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& o = std::get<WorldgenOptions>(parsed);

  const std::string stamp = preset_stamp(o.preset, o.seed, o.archive);
  if (o.reuse && stamp_matches(o.output, stamp)) {
    fmt::print("pak-worldgen: {} world (seed {}) already in {}, nothing written\n",
               preset_name(o.preset), o.seed, quote_path(o.output));
    return 0;
  }
  const World world(preset_params(o.preset, o.seed));
  auto written = write_world(world, o.output, {.archive = o.archive, .stamp = stamp});
  if (!written) {
    fmt::print(stderr, "Error: {}\n", written.error().message);
    return 1;
  }
  const WorldWriteSummary& s = *written;
  fmt::print(
      "pak-worldgen: {} world (seed {}): {} files, {} bytes of contents, {} bytes in 3 DAT "
      "files{} in {:.2f} s at {}\n",
      preset_name(o.preset), o.seed, s.files(), s.content_bytes(), s.dat_bytes(),
      o.archive ? fmt::format(" and {} in {}", s.archive_bytes, kArchiveName) : std::string(),
      s.seconds, quote_path(o.output));
  return 0;
}

}  // namespace pak::worldgen
