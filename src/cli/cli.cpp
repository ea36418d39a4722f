// The command line of pak-slicer: the options in groups, their one validation, and the run
// driver that hands each command to its runner.
#include "cli/cli.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <vector>

#include "bake/clock.hpp"
#include "cli/dispatch.hpp"
#include "cli/exit_status.hpp"
#include "cli/prune.hpp"
#include "cli/verify.hpp"
#include "common/json_string.hpp"
#include "common/log.hpp"
#include "common/progress.hpp"
#include "common/result.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "store/output_layout.hpp"

namespace pak {

namespace {

// Unsigned 32-bit conversion in the given base, with one optional leading "+".
Result<std::uint32_t, std::string> parse_u32(std::string_view digits, unsigned base) {
  // An empty string and a lone "+" both fail, each with the same reason texts that
  // parse_decimal_u32 documents for them.
  if (digits.empty()) return std::unexpected("cannot parse integer from empty string");
  // Only one leading '+' is stripped: in "++5" the second '+' reaches the digit loop and fails as
  // an invalid digit.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("invalid digit found in string");
  }
  // Accumulated in 64 bits: before each step the value is at most 0xFFFFFFFF, and at most 35 is
  // added, so value * base + d still fits for any base up to 36, and overflow shows as a value
  // above the 32-bit maximum.
  std::uint64_t value = 0;
  bool overflow = false;
  // Worked example in base 16, "1F": '1' gives value 1, then 'F' gives 1 * 16 + 15 = 31.
  for (char ch : digits) {
    unsigned d;
    // Letters of either case map to 10..35 whatever the base. A letter at or above the base is
    // refused below, so in decimal "1a" fails on 'a'.
    if (ch >= '0' && ch <= '9')
      d = static_cast<unsigned>(ch - '0');
    else if (ch >= 'a' && ch <= 'z')
      d = static_cast<unsigned>(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'Z')
      d = static_cast<unsigned>(ch - 'A' + 10);
    else
      return std::unexpected("invalid digit found in string");
    if (d >= base) return std::unexpected("invalid digit found in string");
    // Keep scanning after an overflow so that a later bad digit still reports as one.
    if (!overflow) {
      // Once overflow is set, the value stops growing, so it stays bounded however many digits
      // follow.
      value = value * base + d;
      // Example: "4294967296" in decimal reaches 4294967296 on its last digit, which is one above
      // 0xFFFFFFFF, so overflow is set.
      if (value > 0xFFFFFFFFull) overflow = true;
    }
  }
  // Overflow is reported only after the whole string has been scanned, so "99999999999x" reports
  // an invalid digit rather than a number too large.
  if (overflow) return std::unexpected("number too large to fit in target type");
  // Here the value is at most 0xFFFFFFFF, so the narrowing cast keeps it whole.
  return static_cast<std::uint32_t>(value);
}

// Help text of --boot-landblock, whose default is stored as the text built in BakeArgs.
constexpr const char* kBootLandblockHelp =
    "Spawn-area landblock for boot-pack inclusion. Hex (`0xA9B4`, default Marrowby). The default "
    "is kept as text, not as a number, so that the value goes through `parse_hex_u32` exactly "
    "once (a numeric default would be shown in decimal and then re-read as hexadecimal, "
    "scrambling it)";

}  // namespace

// The "0x"/"0X" prefix is removed before parse_u32 strips a '+'. So "0x+A9" parses, while "+0xA9"
// fails: after the '+' goes, 'x' is digit 33, which is not below 16. "0x" alone leaves an empty
// string and fails as empty.
Result<std::uint32_t, std::string> parse_hex_u32(std::string_view text) {
  std::string_view digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
    digits.remove_prefix(2);
  auto r = parse_u32(digits, 16);
  // The message quotes the text exactly as given, prefix included, with parse_u32's reason
  // appended.
  if (!r) return std::unexpected(fmt::format("invalid hex u32 {}: {}", quote(text), r.error()));
  return r;
}

// No prefix handling, so "0x10" fails at 'x'; leading zeros such as "007" give 7.
Result<std::uint32_t, std::string> parse_decimal_u32(std::string_view text) {
  return parse_u32(text, 10);
}

Result<std::uint64_t, std::string> parse_duration_seconds(std::string_view text) {
  // Seconds per unit; the unit is looked up by its character, case-sensitively, so "2H" is
  // refused.
  constexpr std::pair<char, std::uint64_t> kUnits[] = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  if (text.empty()) return std::unexpected(std::string("empty"));
  // The unit must be the last character: "90s" takes 's', while "s90" fails because '0' is not a
  // unit.
  const auto unit = std::ranges::find(kUnits, text.back(), &std::pair<char, std::uint64_t>::first);
  if (unit == std::end(kUnits))
    return std::unexpected(std::string("a number ends with its unit: s, m, h or d"));
  const auto digits = text.substr(0, text.size() - 1);
  // Checked here, before parse_u32, because parse_u32 would accept a leading '+'; "+5m" is refused
  // by this line.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
    return std::unexpected(std::string("only the digits 0-9 may come before the unit"));
  // The number is capped at the u32 maximum. Multiplied by at most 86400, it stays far below the
  // u64 limit.
  auto n = parse_u32(digits, 10);
  if (!n) return std::unexpected(n.error());
  // Worked example: "7d" gives 7 * 86400 = 604800 seconds; "30m" gives 1800.
  return std::uint64_t{*n} * unit->second;
}

namespace {

// True when the list path `changes` would land on one of the output folder's own files or
// folders: a root file, the bookkeeping, a name below shards/ or manifest/. Links on the way are
// resolved as the run would resolve them.
bool names_own_file(const std::string& output, const std::string& changes) {
  // canonical needs the folder to exist; a failure here means the output folder does not exist
  // yet, or cannot be resolved.
  std::error_code ec;
  const auto out = std::filesystem::canonical(output, ec);
  if (ec) return false;  // no folder yet: nothing of it can be named
  const std::filesystem::path list(changes);
  auto parent = list.parent_path();
  // A bare file name such as "list.txt" has an empty parent; "." makes it resolve against the
  // current folder.
  if (parent.empty()) parent = ".";
  // weakly_canonical resolves links along the existing part of the path and tolerates a tail that
  // does not exist yet, so a list in a new subfolder is still placed correctly.
  const auto dir = std::filesystem::weakly_canonical(parent, ec);
  if (ec) return false;
  const auto name = list.filename().string();
  // The list directly inside the output folder: its file name alone decides, against every name
  // the folder keeps at its root.
  if (dir == out)
    return OutputLayout::is_root_file(name) || OutputLayout::is_bookkeeping(name) ||
           name == OutputLayout::kShardsDir || name == OutputLayout::kCatalogDir ||
           name == OutputLayout::kHistoryName || name == OutputLayout::kGenerationsDir ||
           is_leftover_name(name);
  // Deeper down, only the first component below the folder decides. Example: output /o and list
  // /o/shards/ab/x give rel "shards/ab", which is refused; /o/notes/x gives "notes", which is
  // allowed.
  const auto rel = dir.lexically_relative(out);
  // An empty result (no relative path exists) or a leading ".." means the list lies outside the
  // output folder.
  if (rel.empty() || *rel.begin() == "..") return false;
  const auto first = rel.begin()->string();
  return first == OutputLayout::kShardsDir || first == OutputLayout::kCatalogDir ||
         first == OutputLayout::kGenerationsDir;
}

// A command-line error found after the parser has run: the message and the parser's usage hint
// on standard error, status 2, as the parser itself does it.
int usage_error(const std::string& message) {
  // Same shape as the parser's own diagnostics. The caller returns this status instead of a
  // Command.
  fmt::print(stderr, "{}\nRun with --help for more information.\n", message);
  return kExitUsage;
}

// The parser lists unexpected arguments back to front; this lists them as they were given.
int extras_error(const CLI::App& app) {
  // Passing true includes the leftovers of subcommands as well, and the vector comes back in the
  // order the arguments were given.
  std::vector<std::string> extras = app.remaining(true);
  return usage_error(
      fmt::format("The following arguments were not expected: {}", fmt::join(extras, " ")));
}

// The bake's options as the parser fills them, and the options themselves (to ask which were
// given). The parser holds references into this: it must stay where it is while parsing.
struct BakeArgs {
  std::string input, portal, cell, local, output;
  // The default is stored as hex text, at least four uppercase digits after "0x". The validator
  // checks it, and bake_of parses it, exactly like a value given on the command line.
  std::string boot_landblock = fmt::format("0x{:04X}", kDefaultSpawnLandblock);
  // Kept as text so the U32 check and the parse in bake_of treat the default and a given value
  // alike.
  std::string manifest_version = "2";
  bool check_contents = false;
  std::string changes;
  bool null_separated = false;
  bool no_sync = false;
  bool json = false;
  bool quiet = false;
  // These pointers are set by the add_*_options functions; bake_of calls count() on them, so all
  // of those functions must have run first.
  CLI::Option* input_opt = nullptr;
  CLI::Option* portal_opt = nullptr;
  CLI::Option* output_opt = nullptr;
  CLI::Option* changes_opt = nullptr;
  // Filled by all three add_*_options functions; subcommand_of refuses any of these options that
  // was given.
  std::vector<const CLI::Option*> all;  // every bake option, refused with a subcommand
};

// The subcommands as the parser fills them.
struct SubcommandArgs {
  // Compared by address in subcommand_of to tell verify from prune.
  CLI::App* verify_cmd = nullptr;
  VerifyOptions verify;
  std::string verify_dir;
  CLI::App* prune_cmd = nullptr;
  PruneOptions prune;
  std::string prune_dir;
  // Parsed only in subcommand_of, after the validator has accepted it. An empty keep_younger_than
  // means the option was not given.
  std::string keep = "2";
  std::string keep_younger_than;
};

// --input or the retail DAT files.
void add_input_options(CLI::App& app, BakeArgs& a) {
  a.input_opt = app.add_option("--input", a.input,
                               "Existing QFA bundle to shard. Mutually-exclusive with "
                               "`--eor-portal` / `--eor-cell` / `--eor-local`")
                    ->type_name("QFA");
  a.portal_opt = app.add_option("--eor-portal", a.portal,
                                "Canonical retail `client_portal.dat`. Read into the "
                                "`eor/portal` namespace")
                     ->type_name("DAT");
  auto* cell = app.add_option("--eor-cell", a.cell,
                              "Canonical retail `client_cell_1.dat`. Read into the "
                              "`eor/cell` namespace")
                   ->type_name("DAT");
  auto* local = app.add_option("--eor-local", a.local,
                               "Canonical retail `client_local_English.dat`. Read into the "
                               "`eor/local` namespace")
                    ->type_name("DAT");
  // Any DAT option given together with --input is rejected by the parser itself. The DAT options
  // do not require one another here.
  a.input_opt->excludes(a.portal_opt)->excludes(cell)->excludes(local);
  a.all.insert(a.all.end(), {a.input_opt, a.portal_opt, cell, local});
}

// What the bake writes and where: the boot landblock, the manifest schema, the output folder.
void add_output_options(CLI::App& app, BakeArgs& a) {
  auto* landblock =
      app.add_option("--boot-landblock", a.boot_landblock, kBootLandblockHelp)
          ->type_name("BOOT_LANDBLOCK")
          ->capture_default_str()
          ->check(CLI::Validator(
              [](std::string& value) -> std::string {
                // Returning an empty string means the value is accepted; any other text is the
                // parser's error message.
                auto r = parse_hex_u32(value);
                return r ? std::string() : fmt::format("invalid value '{}': {}", value, r.error());
              },
              "", "HEX_U32"));
  auto* version =
      app.add_option("--manifest-version", a.manifest_version,
                     "Manifest schema version to emit (1 or 2). Phase 5.2 obj 5 added v2 as the "
                     "new default; v1 stays available for one release cycle to drain in-flight CDN "
                     "deploys. v2 emission produces a \u22482 KB top-level JSON + per-namespace "
                     "binary catalogs in `manifest/` + 2-level-prefix shard layout + "
                     "convention-URL symlinks")
          ->type_name("VERSION")
          ->capture_default_str()
          ->check(CLI::Validator(
              [](std::string& value) -> std::string {
                // Any u32 passes here; whether the schema version is supported is decided later.
                auto r = parse_decimal_u32(value);
                return r ? std::string()
                         : fmt::format("invalid value '{}': not an unsigned 32-bit decimal: {}",
                                       value, r.error());
              },
              "", "U32"));
  a.output_opt =
      app.add_option("--output", a.output,
                     "Output directory. Created if missing. Will contain `manifest.json`, "
                     "`shards/`, `boot.qfa`, and (v2 only) `manifest/<namespace>.bin` "
                     "per-namespace catalogs")
          ->type_name("DIR");
  a.all.insert(a.all.end(), {landblock, version, a.output_opt});
}

// How the run goes: checks, the upload list, flushing, what it prints.
void add_run_options(CLI::App& app, BakeArgs& a) {
  auto* check = app.add_flag(
      "--check-contents", a.check_contents,
      "Keep an existing shard only when its bytes are right (read and compared), not "
      "already when a regular file of the right size stands at its path, and look at every "
      "link; a repair run");
  a.changes_opt =
      app.add_option("--changes", a.changes,
                     "After a successful run, write to FILE the upload list: the paths "
                     "(relative to the output directory) in which the folder differs from its "
                     "last publication, one per line, in the order that is safe to upload: "
                     "shards, links, the copies of the root files and the generation index, then "
                     "boot.qfa, the catalogs, generations.json, manifest.json last")
          ->type_name("FILE");
  // needs() makes -z without --changes a parser error. This is why changes_opt is created above,
  // before this flag.
  auto* null = app.add_flag("-z,--null", a.null_separated,
                            "End each path of the --changes list with a NUL byte instead of a "
                            "newline, and write every path as it is (for xargs -0)")
                   ->needs(a.changes_opt);
  auto* no_sync = app.add_flag(
      "--no-sync", a.no_sync,
      "Do not flush the output to the disk before publishing it: faster, but a power loss may "
      "leave published files empty or missing (for scratch bakes)");
  auto* json = app.add_flag("--json", a.json,
                            "Instead of the start and completion lines, print the completion "
                            "line's fields as one JSON object on standard output");
  auto* quiet = app.add_flag("-q,--quiet", a.quiet,
                             "Print no progress line and no start or completion line (errors "
                             "still go to standard error)");
  // The bake-only options are recorded in `all`, so they can be refused when a subcommand is
  // chosen.
  a.all.insert(a.all.end(), {check, a.changes_opt, null, no_sync, json, quiet});
}

void add_verify_command(CLI::App& app, SubcommandArgs& s) {
  s.verify_cmd = app.add_subcommand(
      "verify",
      "Check a baked output folder against its manifest.json: every catalog, shard, link and the "
      "boot pack, reading every byte once. Changes nothing. Exit status 0 when no error was "
      "found (warnings allowed), 1 when errors were found, 3 when the folder could not be "
      "checked");
  // required() makes a missing DIR a parser error; an empty DIR given as "" is caught in
  // subcommand_of.
  s.verify_cmd->add_option("DIR", s.verify_dir, "The output folder of a bake")->required();
  s.verify_cmd->add_flag("--json", s.verify.json,
                         "One JSON object per line for each finding and for the summary");
  s.verify_cmd->add_flag(
      "--strict", s.verify.strict,
      "Exit with status 1 when any warning is found too (unreadable, unreferenced, "
      "leftover): for a folder that must be served exactly as baked");
}

void add_prune_command(CLI::App& app, SubcommandArgs& s) {
  s.prune_cmd = app.add_subcommand(
      "prune",
      "Remove from a baked output folder what neither its published manifest nor a retained "
      "generation reaches: old shards, links and link folders, catalogs of dropped namespaces, "
      "forgotten generations, leftovers of interrupted runs. Only names a bake makes are "
      "removed");
  s.prune_cmd->add_option("DIR", s.prune_dir, "The output folder of a bake")->required();
  s.prune_cmd->add_flag("--dry-run", s.prune.dry_run,
                        "List what would be removed (one path per line, then the count and bytes) "
                        "and remove nothing");
  auto* prune_null =
      s.prune_cmd->add_flag("-z,--null", s.prune.null_separated,
                            "Write each path as its raw bytes ended by a NUL byte instead of a "
                            "line (for `xargs -0`), and the count and bytes on standard error");
  // For prune only, --json and -z cannot be combined.
  s.prune_cmd
      ->add_flag("--json", s.prune.json,
                 "One JSON object per line for each path removed (or that would be) and each "
                 "entry left alone, then one for the totals")
      ->excludes(prune_null);
  s.prune_cmd
      ->add_option("--keep", s.keep,
                   "Keep the N newest generations (at least 1: the current one) and what they "
                   "reach; a client that opened one of them keeps reading it")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // The check accepts "+3" and "003"; it refuses "0" below.
            auto r = parse_decimal_u32(value);
            if (!r) return fmt::format("invalid value '{}': {}", value, r.error());
            // The parse succeeded here, so dereferencing the value is guaranteed to work.
            return *r >= 1 ? std::string()
                           : fmt::format(
                                 "invalid value '{}': the current generation is always "
                                 "kept (at least 1)",
                                 value);
          },
          "", "N"));
  s.prune_cmd
      ->add_option("--keep-younger-than", s.keep_younger_than,
                   "Also keep every generation published less than DURATION ago (a number and "
                   "its unit: 90s, 30m, 2h, 7d); whichever of the two keeps more")
      ->type_name("DURATION")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // The same parser as in subcommand_of, so any value accepted here parses there too.
            auto r = parse_duration_seconds(value);
            return r ? std::string() : fmt::format("invalid value '{}': {}", value, r.error());
          },
          "", "DURATION"));
}

// A subcommand as given: no bake option with it, and a folder that is not empty.
std::variant<Command, int> subcommand_of(const CLI::App& chosen, const BakeArgs& a,
                                         SubcommandArgs& s) {
  // count() is the number of times the option was given, so a bake option given with a subcommand
  // is refused.
  for (const CLI::Option* o : a.all)
    if (o->count() > 0)
      return usage_error(fmt::format("{} is a bake option: it cannot be given with {}",
                                     o->get_name(), chosen.get_name()));
  const bool verify = &chosen == s.verify_cmd;
  // verify and prune keep their DIR in separate fields, so the chosen subcommand picks which one
  // to read.
  const std::string& dir = verify ? s.verify_dir : s.prune_dir;
  if (dir.empty()) return usage_error(fmt::format("{}: DIR must not be empty", chosen.get_name()));
  if (verify) {
    s.verify.dir = dir;
    return Command(s.verify);
  }
  s.prune.dir = dir;
  // Dereferenced without a check: the validator accepted the given text, and the default "2" is
  // valid too.
  s.prune.retention.keep = *parse_decimal_u32(s.keep);
  if (!s.keep_younger_than.empty())
    s.prune.retention.younger_than = *parse_duration_seconds(s.keep_younger_than);
  return Command(s.prune);
}

// A bake as given: an output folder, an input, an upload list that is none of the folder's own
// files. Each refusal is found before anything is created.
std::variant<Command, int> bake_of(const CLI::App& app, const BakeArgs& a) {
  // --output is checked here instead of being marked required in the parser, so an unknown option
  // is reported first.
  if (a.output_opt->count() == 0) return usage_error("--output is required");
  // An empty value (an unset shell variable) would otherwise mean the current folder.
  if (a.output.empty()) return usage_error("--output: the output directory must not be empty");

  if (a.changes_opt->count() > 0 && a.changes.empty())
    return usage_error("--changes: the file path must not be empty");
  // Without an input the run could only fail later. (An unsupported schema is announced and
  // refused by the run itself, input or not.) Both values were validated by their checks.
  const auto version = *parse_decimal_u32(a.manifest_version);
  if (a.input_opt->count() == 0 && a.portal_opt->count() == 0 && (version == 1 || version == 2))
    return usage_error("--eor-portal or --input required");
  // Checked before any folder is created, so a refused list path leaves nothing behind.
  if (a.changes_opt->count() > 0)
    if (names_own_file(a.output, a.changes))
      return usage_error(
          fmt::format("--changes: {} names one of the output folder's own files or folders (a "
                      "root file, its bookkeeping, or a path under shards/ or manifest/)",
                      quote_path(a.changes)));

  PakSlicerOptions o;
  // Only options that were actually given are copied, so inputs not named on the command line stay
  // unset in o.
  if (app.count("--input")) o.input = a.input;
  if (app.count("--eor-portal")) o.eor_portal = a.portal;
  if (app.count("--eor-cell")) o.eor_cell = a.cell;
  if (app.count("--eor-local")) o.eor_local = a.local;
  // Either the default text or a given value, both already accepted by the HEX_U32 check.
  o.boot_landblock = *parse_hex_u32(a.boot_landblock);
  o.manifest_version = version;
  o.output = a.output;
  o.check_contents = a.check_contents;
  if (a.changes_opt->count() > 0) o.changes = a.changes;
  o.null_separated = a.null_separated;
  o.no_sync = a.no_sync;
  return Command(BakeCommand{o, a.json, a.quiet});
}

}  // namespace

std::variant<Command, int> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{
      "Slice a quillfen asset bundle into content-addressable shards + a manifest + a boot pack",
      "quillfen-tools"};
  app.set_version_flag("-V,--version", fmt::format("quillfen-tools {}", kVersion));
  // At most one subcommand; no subcommand means a bake.
  app.require_subcommand(0, 1);
  // The options in the order --help lists them.
  BakeArgs bake;
  add_input_options(app, bake);
  add_output_options(app, bake);
  add_run_options(app, bake);
  app.footer(exit_status_help());
  SubcommandArgs sub;
  add_verify_command(app, sub);
  add_prune_command(app, sub);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ExtrasError&) {
    // Caught before ParseError: it is a kind of ParseError, and the next clause would otherwise
    // take it.
    return extras_error(app);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help, the version or the diagnostic, and returns the parser's code.
    int code = app.exit(e);
    // Help and version requests succeed; every other parser failure is a usage error.
    return code == 0 ? kExitSuccess : kExitUsage;
  }

  // require_subcommand(0, 1) allows at most one subcommand, so the first one is the whole choice.
  if (const auto& chosen = app.get_subcommands(); !chosen.empty())
    return subcommand_of(*chosen.front(), bake, sub);
  return bake_of(app, bake);
}

std::string format_bake_summary_json(const BakeSummary& s, const std::filesystem::path& manifest) {
  // In the format string "{{" and "}}" stand for literal braces; the three counts are written as
  // bare JSON numbers.
  std::string out =
      fmt::format(R"({{"summary":{{"manifest_version":{},"unique_shards":{},"boot_covers":{},)"
                  R"("manifest":)",
                  s.version, s.shards, s.boot_covers);
  // The path is made valid UTF-8 and then escaped as a JSON string.
  append_json_string(out, lossy_utf8(manifest.string()));
  // Plain string text, not a format string, so "}}" closes both the "summary" object and the outer
  // object.
  out += "}}";
  return out;
}

namespace {

// The bake command: start line, bake, completion or error line; its exit status.
int run_bake_command(const BakeCommand& command) {
  // A copy, because source_date_epoch is filled in below.
  PakSlicerOptions options = command.options;
  const bool status_lines = !command.json && !command.quiet;
  // Progress is silenced before anything can print.
  if (command.quiet) Progress::silence();
  if (status_lines) {
    fmt::print("pak-slicer: starting (manifest v{})...\n", options.manifest_version);
    // Flushed so the start line appears before any later output on standard error.
    std::fflush(stdout);
  }

  // A malformed fixed clock fails the run before anything is written.
  auto clock = source_date_epoch_from_env();
  // A bad fixed clock is reported as a usage error, but the exit status is kExitFailure, not
  // kExitUsage.
  if (!clock) {
    fmt::print(stderr, "Error: {}\n", ToolError::usage(clock.error()).render());
    return kExitFailure;
  }
  options.source_date_epoch = *clock;

  auto result = shard_bundle_dispatch(options);
  if (!result) {
    fmt::print(stderr, "Error: {}\n", result.error().render());
    return kExitFailure;
  }
  // Only a v2 result carries warnings; they go to standard error whatever the flags.
  if (const auto* v2 = std::get_if<BakeV2>(&*result))
    for (const auto& w : v2->warnings) fmt::print(stderr, "pak-slicer: warning: {}\n", w);
  const BakeSummary s = summarize(*result);
  const auto manifest = options.output / OutputLayout::kManifestName;
  // --json is checked first, so --json with --quiet still prints the JSON object.
  if (command.json)
    fmt::print("{}\n", format_bake_summary_json(s, manifest));
  else if (status_lines)
    fmt::print(
        "pak-slicer: done \u2014 manifest v{}, {} unique shards, {} boot covers, manifest.json at "
        "{}\n",
        s.version, s.shards, s.boot_covers, quote_path(manifest));
  return kExitSuccess;
}

}  // namespace

int run_pak_slicer(int argc, const char* const* argv) {
  std::optional<Command> command;
  // A marker that parse_command_line's documented statuses, 0 and 2, never take.
  constexpr int kParsed = -1;
  const int parsed = run_command_guarded([&] {
    // The logger is installed inside the guard before parsing, so whatever parsing reports is
    // covered.
    log::install();
    auto p = parse_command_line(argc, argv);
    if (const int* status = std::get_if<int>(&p)) return *status;
    // Set only when the lambda returns kParsed, so the dereferences below always find a command.
    command = std::move(std::get<Command>(p));
    return kParsed;
  });
  if (parsed != kParsed) return parsed;
  // A verify that fails to finish, whatever the reason, has not checked the folder: its own
  // status, never the one that says the folder is damaged.
  if (auto* verify = std::get_if<VerifyOptions>(&*command))
    return run_command_guarded([&] { return run_verify_command(*verify); }, kExitNotChecked);
  if (auto* prune = std::get_if<PruneOptions>(&*command))
    return run_command_guarded([&] { return run_prune_command(*prune); });
  return run_command_guarded([&] { return run_bake_command(std::get<BakeCommand>(*command)); });
}

}  // namespace pak
