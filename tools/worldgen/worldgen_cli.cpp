// The command line of pak-worldgen: its values parsed, its options, and the run.
#include "worldgen/worldgen_cli.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>

#include "common/result.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "worldgen/world_writer.hpp"

namespace pak::worldgen {

// Digits are accumulated one at a time, and each step is checked before the multiply so the value
// never wraps. For example, with "18446744073709551616" the last digit sees value
// 1844674407370955161 against (UINT64_MAX - 6) / 10 = 1844674407370955160 and fails, while a final
// 5 passes.
Result<std::uint64_t, std::string> parse_seed(std::string_view text) {
  // Signs, prefixes and spaces fall through to the digit check below and are rejected there.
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

// The text is split at the first dot and both sides must be digits. Then "1." and ".5" are
// refused, as is "1.2.3", whose fraction holds a dot.
Result<std::uint32_t, std::string> parse_patch_percent(std::string_view text) {
  constexpr std::size_t kDecimals = 4;  // a millionth of the files is a ten-thousandth of a percent
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  if (whole.empty() || !digits(whole) || !digits(fraction) ||
      (dot != std::string_view::npos && fraction.empty()))
    return std::unexpected("expected a decimal number such as 1 or 0.5");
  if (fraction.size() > kDecimals) return std::unexpected("at most 4 decimals");
  // Leading zeros aside, more than three digits is more than 100 whatever they are.
  const std::string_view significant =
      whole.substr(std::min(whole.find_first_not_of('0'), whole.size()));
  if (significant.size() > 3) return std::unexpected("more than 100");
  // The percentage in ten-thousandths is its digits with the fraction padded to four places.
  std::string scaled(significant);
  // Here "0.5" becomes "" + "5" + "000" = 5000 and "100" becomes "1000000". At most seven digits
  // reach the loop, so the uint32 cannot overflow.
  scaled.append(fraction).append(kDecimals - fraction.size(), '0');
  std::uint32_t value = 0;
  for (char ch : scaled) value = value * 10 + static_cast<std::uint32_t>(ch - '0');
  // This catches values from 100 to 999 that exceed exactly 100, such as "100.0001" (1000001).
  if (value > kPatchWhole) return std::unexpected("more than 100");
  return value;
}

// Each option's validator runs the same parser used after parsing succeeds. That is why the
// dereferences below can assume a valid preset, seed and patch share.
std::variant<WorldgenOptions, int> parse_worldgen_command_line(int argc, const char* const* argv) {
  CLI::App app{
      "Write a synthetic game world (three DAT files, optionally one QFA archive) for "
      "trying and measuring pak-slicer",
      "pak-worldgen"};
  app.set_version_flag("-V,--version", fmt::format("pak-worldgen {}", kVersion));

  // Seed and patch are kept as text so the validators can report errors in the parsers' own words,
  // and an empty patch can mean the option was not given.
  std::string preset = "demo", seed = "1", output, patch;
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
  app.add_option("--patch", patch,
                 "Change the contents of this percentage of each data file's files (e.g. 1 or "
                 "0.5), as a content update would, never a damaged file nor a reference between "
                 "assets; every other file keeps the bytes it has in the same world without "
                 "--patch")
      ->type_name("PERCENT")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            auto r = parse_patch_percent(value);
            return r ? std::string()
                     : fmt::format("invalid patch share {}: {}", quote(value), r.error());
          },
          "", "PERCENT"));
  app.add_option("--output", output, "Folder to write into; created if missing")
      ->type_name("DIR")
      ->required();
  app.add_flag("--archive", archive, "Also write the same bundle as one QFA archive, world.qfa");
  app.add_flag("--reuse", reuse,
               "Do nothing when the folder already holds this world (its stamp file matches)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit prints help, the version or the error. Zero stays 0 and any other code becomes the
    // usage status 2.
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  WorldgenOptions o;
  o.preset = *parse_preset(preset);
  o.seed = *parse_seed(seed);
  o.output = output;
  o.archive = archive;
  o.reuse = reuse;
  // --patch has no default, so an empty string means it was absent: no patch, and the stamp names
  // no share.
  o.patch_per_million = patch.empty() ? 0 : *parse_patch_percent(patch);
  return o;
}

int run_worldgen(int argc, const char* const* argv) {
  auto parsed = parse_worldgen_command_line(argc, argv);
  // Help, version or a usage error ends the run with the status already chosen.
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const auto& o = std::get<WorldgenOptions>(parsed);

  // The stamp is computed before the reuse check. It is the same text write_world stores last, so
  // a later --reuse run with equal settings matches it.
  const std::string stamp = preset_stamp(o.preset, o.seed, o.archive, o.patch_per_million);
  if (o.reuse && stamp_matches(o.output, stamp)) {
    fmt::print("pak-worldgen: {} world (seed {}) already in {}, nothing written\n",
               preset_name(o.preset), o.seed, quote_path(o.output));
    return 0;
  }
  WorldParams params = preset_params(o.preset, o.seed);
  // The patch share is set on top of the preset's knobs; the preset itself never fills it.
  params.patch_per_million = o.patch_per_million;
  const World world(params);
  // The stamp is handed over so it is written only after every output file succeeded.
  auto written = write_world(world, o.output, {.archive = o.archive, .stamp = stamp});
  if (!written) {
    fmt::print(stderr, "Error: {}\n", written.error().message);
    return 1;
  }
  const WorldWriteSummary& s = *written;
  std::string patched;
  if (o.patch_per_million != 0) {
    std::size_t n = 0;
    // The summary counts patched files across all three data files, each chosen separately by the
    // world.
    for (DatKind kind : kAllDats) n += world.patched_ids(kind).size();
    patched = fmt::format(", {} of them patched ({}%)", n, patch_percent_text(o.patch_per_million));
  }
  // The archive clause appears only with --archive, and the patched clause only when a share was
  // given.
  fmt::print(
      "pak-worldgen: {} world (seed {}): {} files{}, {} bytes of contents, {} bytes in 3 DAT "
      "files{} in {:.2f} s at {}\n",
      preset_name(o.preset), o.seed, s.files(), patched, s.content_bytes(), s.dat_bytes(),
      o.archive ? fmt::format(" and {} in {}", s.archive_bytes, kArchiveName) : std::string(),
      s.seconds, quote_path(o.output));
  return 0;
}

}  // namespace pak::worldgen
