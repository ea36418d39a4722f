// The command-line surface: value parsers, exit statuses, streams, start and error lines.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <regex>
#include <sstream>

#include "cli/cli.hpp"
#include "cli/dispatch.hpp"
#include "cli/exit_status.hpp"
#include "cli/prune.hpp"
#include "cli/verify.hpp"
#include "common/version.hpp"
#include "errors/tool_error.hpp"
#include "store/output_layout.hpp"
#include "store/output_lock.hpp"
#include "support/bake_fixture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace pak {
namespace {

// Each accepted spelling must parse to 0xA9B4, which is 43444 in decimal: an 0x or 0X prefix, no
// prefix, either letter case, or a leading plus. value_or(0) turns a failed parse into a plain
// mismatch.
TEST(ParseHexU32, AcceptsPrefixesCaseAndPlusRejectsTheRest) {
  const std::pair<const char*, std::string> ok[] = {
      {"0xA9B4", ""}, {"0XA9B4", ""}, {"A9B4", ""}, {"a9b4", ""}, {"+a9b4", ""}};
  for (const auto& [text, _] : ok) EXPECT_EQ(parse_hex_u32(text).value_or(0), 43444u) << text;
  // Leading zeros do not count toward the width, so twelve hex digits that encode 1 still fit in
  // 32 bits.
  EXPECT_EQ(parse_hex_u32("0x000000000001").value(), 1u);
  // The largest accepted value, one below the 0x100000000 case that the bad table rejects as too
  // large.
  EXPECT_EQ(parse_hex_u32("0xFFFFFFFF").value(), 0xFFFFFFFFu);
  // Each rejected text maps to the whole message, which is the quoted input followed by the
  // parser's reason. "0x" alone counts as an empty string because the prefix is removed before
  // digits are read. A sign after the prefix, a lone plus, or any minus counts as an invalid
  // digit.
  const std::pair<const char*, const char*> bad[] = {
      {"0x", "invalid hex u32 \"0x\": cannot parse integer from empty string"},
      {"", "invalid hex u32 \"\": cannot parse integer from empty string"},
      {"-1", "invalid hex u32 \"-1\": invalid digit found in string"},
      {"0xG1", "invalid hex u32 \"0xG1\": invalid digit found in string"},
      {"+", "invalid hex u32 \"+\": invalid digit found in string"},
      {"0x+", "invalid hex u32 \"0x+\": invalid digit found in string"},
      {"0x100000000", "invalid hex u32 \"0x100000000\": number too large to fit in target type"},
  };
  // The messages name no option. The command line adds the option name in front, as the
  // --boot-landblock check further down shows.
  for (const auto& [text, msg] : bad) EXPECT_EQ(parse_hex_u32(text).error(), msg) << text;
}

// A leading zero stays decimal (010 is ten) and a leading plus is allowed. The whole 32-bit range
// up to 4294967295 is accepted.
TEST(ParseDecimalU32, IsStrictDecimal) {
  EXPECT_EQ(parse_decimal_u32("010").value(), 10u);
  EXPECT_EQ(parse_decimal_u32("+2").value(), 2u);
  EXPECT_EQ(parse_decimal_u32("4294967295").value(), 4294967295u);
  // Each text contains something other than decimal digits: a hex prefix, a space, a minus, an
  // exponent, a bare plus or hex letters. Each gets the same bare reason, with no quoted input in
  // front as parse_hex_u32 adds.
  for (const char* text : {"0x3", " 4", "4 ", "-1", "1e3", "+", "ff"})
    EXPECT_EQ(parse_decimal_u32(text).error(), "invalid digit found in string") << text;
  // One past 4294967295 reports overflow rather than an invalid digit.
  EXPECT_EQ(parse_decimal_u32("4294967296").error(), "number too large to fit in target type");
  EXPECT_EQ(parse_decimal_u32("").error(), "cannot parse integer from empty string");
}

// render() prints the error's variant name followed by its arguments as quoted strings.
TEST(ToolError, RenderingQuotesPathsAndMessages) {
  // An io error renders under the Validation name, and the double quotes inside its message are
  // escaped as \".
  EXPECT_EQ(
      ToolError::io("create output dir \"/srv/out\": Permission denied (os error 13)").render(),
      R"x(Validation("create output dir \"/srv/out\": Permission denied (os error 13)"))x");
  // A newline inside a path is escaped as \n, while the valid UTF-8 bytes of the em dash pass
  // through unchanged.
  EXPECT_EQ(ToolError::dat_open("/data/a\nb.dat", "bad \xE2\x80\x94 thing").render(),
            "DatOpen(\"/data/a\\nb.dat\", \"bad \xE2\x80\x94 thing\")");
  // A byte that is not valid UTF-8 is written as the escape \xFF, so the rendered line stays
  // printable text.
  EXPECT_EQ(ToolError::qfa_write("/o/\xFF/boot.qfa", "x").render(),
            R"(QfaWrite("/o/\xFF/boot.qfa", "x"))");
}

// Real failures of a bake, verify and prune carry the category a caller can act on, while the
// error line stays the specified text.
TEST(ToolError, FailuresSayWhetherTheUsageTheInputTheOutputFolderOrTheSystemFailed) {
  using Category = ToolError::Category;
  // Fixture: the tiny world's DATs, a folder to lock, an empty folder and a plain file. Each
  // serves as the input or output of one failing case below.
  test::TempDir dir;
  const auto world = dir.path() / "world";
  std::filesystem::create_directory(world);
  test::write_dats(test::tiny_world(), world);
  std::filesystem::create_directory(dir.path() / "locked");
  std::filesystem::create_directory(dir.path() / "empty");
  { std::ofstream(dir.path() / "a-file") << "x"; }
  // Opening the folder as a descriptor comes before taking its lock. Both steps are asserted
  // because every case aimed at the locked folder means nothing without the lock.
  auto locked = DirFd::open(dir.path() / "locked");
  ASSERT_TRUE(locked);
  // The exclusive lock is held until the test ends, so any bake or prune aimed at locked/ finds
  // the folder busy.
  auto held = FolderLock::acquire(*locked, OutputLayout::kLockName, FolderLock::Mode::Exclusive);
  ASSERT_TRUE(held);

  // Starts from options that would bake the world into out/ with syncing off. Each case's edit
  // changes one field, so that field alone causes the failure.
  const auto bake = [&](auto edit) {
    PakSlicerOptions o;
    o.eor_portal = world / "client_portal.dat";
    o.output = dir.path() / "out";
    o.no_sync = true;
    edit(o);
    return shard_bundle_dispatch(o);
  };
  // One failing run, the category it must carry, and the start of its rendered error.
  struct Case {
    const char* what;
    ToolResult<BakeOutput> result;
    Category category;
    std::string rendered;  // a prefix of the error line's text
  };
  // The bakes run while the array is built, in order, before the loop checks them. The category
  // does not follow the rendered name: the output-is-a-file case renders as Validation but reports
  // Io.
  const Case cases[] = {
      {"schema 3", bake([](PakSlicerOptions& o) { o.manifest_version = 3; }), Category::Usage,
       R"(Validation("unsupported manifest version 3: this build supports 1 or 2"))"},
      {"no input", bake([](PakSlicerOptions& o) { o.eor_portal.reset(); }), Category::Usage,
       R"(Validation("--eor-portal or --input required"))"},
      {"missing DAT", bake([&](PakSlicerOptions& o) { o.eor_portal = dir.path() / "missing.dat"; }),
       Category::Input, "DatOpen("},
      {"locked folder", bake([&](PakSlicerOptions& o) { o.output = dir.path() / "locked"; }),
       Category::OutputFolder, R"(Validation("output dir )"},
      {"output is a file", bake([&](PakSlicerOptions& o) { o.output = dir.path() / "a-file"; }),
       Category::Io, R"(Validation("create output dir )"},
  };
  // Every result must be an error. The rendered text is checked by prefix only, because the tail
  // of the DatOpen and output-dir lines is the underlying reason, which these cases do not fix.
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.what;
    EXPECT_EQ(c.result.error().category(), c.category) << c.what;
    EXPECT_TRUE(c.result.error().render().starts_with(c.rendered))
        << c.what << ": " << c.result.error().render();
  }

  // An empty folder holds no bake, so verify fails with an OutputFolder error. The findings
  // callback does nothing here.
  const auto not_a_bake = verify_output(dir.path() / "empty", [](const Finding&) {});
  ASSERT_FALSE(not_a_bake.has_value());
  EXPECT_EQ(not_a_bake.error().category(), Category::OutputFolder);
  // Prune aimed at the folder whose lock is still held fails as busy, with the same OutputFolder
  // category as the locked bake.
  const auto busy = prune_output(dir.path() / "locked", true, Retention{}, {}, {});
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().category(), Category::OutputFolder) << busy.error().render();
}

// Runs the built command in a fresh folder.
struct Cli : testing::Test {
  // A fresh temporary folder for each test, used as the child's working directory, so relative
  // paths such as "out" land inside it.
  test::TempDir dir;
  // Puts the built pak-slicer binary in front of the arguments and runs it inside the test's
  // folder.
  test::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), test::built_program("src/cli/pak-slicer"));
    return test::run_process(args, {}, dir.path().string());
  }
};

// Each case is a mistake caught while reading the command line: a bad input combination, an
// unknown, misspelt or stray option, a missing or empty value, a malformed or too-large number, a
// leftover positional, a bake option mixed with a subcommand, or conflicting flags.
TEST_F(Cli, CommandLineErrorsExitTwoWithNothingOnStdoutAndNoFiles) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--output", "out", "--input", "a.qfa", "--eor-cell", "c.dat"},
      {"--output", "out", "--input", "a.qfa", "--eor-portal", "p.dat"},
      {"--output", "out", "--bogus", "1"},
      {"--output"},
      {"--output", "out", "--manifest-version", "0x3"},
      {"--output", "out", "--manifest-version", "4294967296"},
      {"--output", "out", "--boot-landblock", "0xG1"},
      {"--output", "out", "positional"},
      {"--output", ""},
      {"--outpt", "out"},
      {"--output", "out", "verify", "out"},
      {"verify"},
      {"verify", ""},
      {"verify", "out", "--output", "x"},
      {"prune", "out", "--strict"},
      {"prune", "out", "--json", "--null"},
      {"verify", "a", "b"},
      {"--output", "out"},
      {"--output", "out", "--eor-cell", "c.dat", "--eor-local", "l.dat"},
      {"--output", "out", "--input", "a.qfa", "-z"},
  };
  // For each case: exit status 2, nothing on stdout, something on stderr, and a working folder
  // that stays empty.
  for (const auto& args : cases) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args) << r.err;
    EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    EXPECT_FALSE(r.err.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
    // Counting every entry in the working folder catches any stray file, such as a lock or list
    // file, not only out/.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
  }
  // With no arguments at all, the message names the missing required --output.
  EXPECT_NE(run({}).err.find("--output"), std::string::npos);
  // A parse failure names its option and then repeats the parser's own message verbatim.
  auto hex = run({"--output", "out", "--boot-landblock", "0xG1"});
  EXPECT_NE(hex.err.find("--boot-landblock"), std::string::npos);
  EXPECT_NE(hex.err.find("invalid hex u32 \"0xG1\": invalid digit found in string"),
            std::string::npos);
}

// Each case pins the whole stderr text: one line naming the real problem, then the fixed hint
// line.
TEST_F(Cli, DiagnosticsNameTheRightProblem) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--output", ""},
       "--output: the output directory must not be empty\nRun with --help for more information.\n"},
      // A mistyped option is reported, not the --output it kept from being given.
      {{"--outpt", "x"},
       "The following arguments were not expected: --outpt x\nRun with --help for more "
       "information.\n"},
      {{"--output", "out", "a", "b", "c"},
       "The following arguments were not expected: a b c\nRun with --help for more "
       "information.\n"},
      {{"--input", "x.qfa", "prune", "out"},
       "--input is a bake option: it cannot be given with prune\nRun with --help for more "
       "information.\n"},
      {{"--eor-cell", "c.dat"}, "--output is required\nRun with --help for more information.\n"},
      {{"--output", "out", "--changes", ""},
       "--changes: the file path must not be empty\nRun with --help for more information.\n"},
      {{"--output", "out", "--eor-cell", "c.dat"},
       "--eor-portal or --input required\nRun with --help for more information.\n"},
      {{"--changes", "list.txt", "verify", "out"},
       "--changes is a bake option: it cannot be given with verify\nRun with --help for more "
       "information.\n"},
  };
  // The full stderr is compared, so an extra line or a different problem named first fails the
  // case.
  for (const auto& [args, err] : cases) {
    auto r = run(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(r.err, err) << testing::PrintToString(args);
  }
}

// The top-level help lists the subcommands. Each subcommand's help exits 0 and shows its own
// options, and verify's help leaves out the bake option --output.
TEST_F(Cli, SubcommandsHaveTheirOwnHelp) {
  auto h = run({"--help"});
  EXPECT_NE(h.out.find("Subcommands:"), std::string::npos) << h.out;
  for (const char* needle : {"verify", "prune"}) EXPECT_NE(h.out.find(needle), std::string::npos);
  auto v = run({"verify", "--help"});
  EXPECT_EQ(v.status, 0);
  EXPECT_NE(v.out.find("--json"), std::string::npos) << v.out;
  EXPECT_EQ(v.out.find("--output"), std::string::npos) << v.out;
  auto p = run({"prune", "--help"});
  EXPECT_EQ(p.status, 0);
  EXPECT_NE(p.out.find("--dry-run"), std::string::npos) << p.out;
}

// --version prints exactly the product name and kVersion on one line. -h gives the help text,
// which must show the option placeholders and the 0xA9B4 example.
TEST_F(Cli, HelpAndVersionExitZeroOnStdout) {
  auto v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, fmt::format("quillfen-tools {}\n", kVersion));
  auto h = run({"-h"});
  EXPECT_EQ(h.status, 0);
  for (const char* needle :
       {"quillfen-tools", "--boot-landblock BOOT_LANDBLOCK", "0xA9B4", "--manifest-version VERSION",
        "--output DIR", "--input QFA", "--eor-portal DAT", "Slice a quillfen asset bundle"})
    EXPECT_NE(h.out.find(needle), std::string::npos) << needle;
}

// "3" and "0" pass the decimal parser, so they are not command-line errors. The version check
// fails after the start line with status 1, and no output folder is created.
TEST_F(Cli, UnsupportedVersionIsAnnouncedThenFailsWithoutCreatingOutput) {
  for (const char* version : {"3", "0"}) {
    auto r = run({"--output", "out", "--manifest-version", version});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string("pak-slicer: starting (manifest v") + version + ")...\n");
    EXPECT_EQ(r.err, std::string("Error: Validation(\"unsupported manifest version ") + version +
                         ": this build supports 1 or 2\")\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
  }
}

// An input that cannot be opened (a mistyped path, a folder, a file that is not a DAT or an
// archive) fails the run with the loader's error before the output folder is created or touched:
// no folder, no lock file, and an existing folder left exactly as it was.
TEST_F(Cli, AnInputThatCannotBeOpenedLeavesNoOutputFolder) {
  namespace fs = std::filesystem;
  // The DATs are written straight into the working folder so the cases can name them by relative
  // path.
  test::write_dats(test::tiny_world(), dir.path());
  fs::create_directory(dir / "a-folder");
  // Files too short to be a real DAT or archive, so opening them must fail as well.
  test::write_file(dir / "short.dat", "not a DAT");
  test::write_file(dir / "short.qfa", "QFA?");
  fs::create_directory(dir / "existing");
  const std::vector<std::string> good_portal = {"--eor-portal", "client_portal.dat"};
  struct Case {
    std::vector<std::string> inputs;
    std::string error;  // the error line's beginning
  };
  // Each case breaks the inputs in a different way. A missing portal, a missing cell after a good
  // portal, a folder given as the local DAT, a short portal file, and a missing or short archive
  // through --input.
  const Case cases[] = {
      {{"--eor-portal", "nope.dat"}, R"(Error: DatOpen("nope.dat", )"},
      {{"--eor-portal", "client_portal.dat", "--eor-cell", "nope.dat"},
       R"(Error: DatOpen("nope.dat", )"},
      {{"--eor-portal", "client_portal.dat", "--eor-cell", "client_cell_1.dat", "--eor-local",
        "a-folder"},
       R"(Error: DatOpen("a-folder", )"},
      {{"--eor-portal", "short.dat"}, R"(Error: DatOpen("short.dat", )"},
      {{"--input", "nope.qfa"}, R"(Error: DatOpen("nope.qfa", )"},
      {{"--input", "short.qfa"}, R"(Error: DatOpen("short.qfa", )"},
  };
  for (const auto& c : cases) {
    // Each case runs twice: once with an output that does not exist yet, and once with an existing
    // empty folder that must stay empty.
    for (const char* out : {"out", "existing"}) {
      SCOPED_TRACE(testing::PrintToString(c.inputs) + " into " + out);
      auto args = c.inputs;
      // --changes is added so the check also shows that the upload list is never written.
      args.insert(args.end(), {"--output", out, "--changes", "up.lst"});
      auto r = run(args);
      EXPECT_EQ(r.status, 1);
      // The start line still comes before the loader fails, and with no --manifest-version it
      // announces v2.
      EXPECT_EQ(r.out, "pak-slicer: starting (manifest v2)...\n");
      EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
      // Exactly one newline, so the error is a single line with nothing else printed.
      EXPECT_EQ(std::ranges::count(r.err, '\n'), 1) << r.err;
      EXPECT_FALSE(fs::exists(dir / "out"));
      EXPECT_TRUE(fs::is_empty(dir / "existing"));
      EXPECT_FALSE(fs::exists(dir / "up.lst"));
    }
  }
  // The same inputs, opened, bake.
  auto good = good_portal;
  // Control case: the good portal bakes with status 0, so the failures above come only from the
  // broken inputs.
  good.insert(good.end(), {"--output", "out"});
  EXPECT_EQ(run(good).status, 0);
}

// --json replaces the start and completion lines by the completion line's fields as one JSON
// object; --quiet prints neither. Errors still come as the one error line on standard error.
TEST_F(Cli, JsonAndQuietBakesReportAsAskedAndErrorsStillShow) {
  test::write_dats(test::tiny_world(), dir.path());
  // Both manifest versions are checked, each baking into folders named after the version so no two
  // runs share an output.
  for (const char* version : {"2", "1"}) {
    SCOPED_TRACE(version);
    const std::vector<std::string> inputs = {"--eor-portal",       "client_portal.dat",
                                             "--eor-cell",         "client_cell_1.dat",
                                             "--manifest-version", version};
    const auto bake = [&](const char* out, std::vector<std::string> extra) {
      auto args = inputs;
      args.insert(args.end(), {"--output", out});
      args.insert(args.end(), extra.begin(), extra.end());
      return run(args);
    };
    // A plain bake gives the reference numbers. The regex captures the manifest version, the
    // unique shard count and the boot cover count from its completion line.
    auto text = bake(fmt::format("text{}", version).c_str(), {});
    ASSERT_EQ(text.status, 0) << text.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        text.out, m,
        std::regex(R"(done \S+ manifest v(\d+), (\d+) unique shards, (\d+) boot covers)")))
        << text.out;
    const std::string json_out = fmt::format("json{}", version);
    auto json = bake(json_out.c_str(), {"--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    // The JSON line must carry the same three numbers the text run printed, plus the manifest path
    // under the output folder as given. Doubled braces are fmt's escape for literal braces.
    EXPECT_EQ(json.out, fmt::format(R"({{"summary":{{"manifest_version":{},"unique_shards":{},)"
                                    R"("boot_covers":{},"manifest":"{}/manifest.json"}}}})",
                                    m[1].str(), m[2].str(), m[3].str(), json_out) +
                            "\n");
    // --quiet prints nothing on either stream, yet the bake still writes manifest.json.
    auto quiet = bake(fmt::format("quiet{}", version).c_str(), {"--quiet"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
    EXPECT_TRUE(std::filesystem::exists(dir / fmt::format("quiet{}", version) / "manifest.json"));
  }
  // None of these flags hides the error line of a failed bake, and stdout stays empty because the
  // start line is left out too.
  for (const char* option : {"--json", "--quiet", "-q"}) {
    SCOPED_TRACE(option);
    auto failed = run({"--eor-portal", "nope.dat", "--output", "out", option});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_TRUE(failed.err.starts_with(R"(Error: DatOpen("nope.dat", )")) << failed.err;
    // Bake options, not the subcommands'.
    EXPECT_EQ(run({option, "verify", "out"}).status, 2);
  }
}

// The upload list may not land on what it describes: a root file, the bookkeeping, anything below
// shards/ or manifest/ of the output folder. Refused before anything is done.
TEST_F(Cli, TheUploadListMayNotNameTheOutputFoldersOwnFiles) {
  namespace fs = std::filesystem;
  // Builds a partial output folder with shards/ and manifest/, plus a symlink to it, so one case
  // reaches the folder through another spelling.
  fs::create_directories(dir / "out/shards/eor-portal");
  fs::create_directories(dir / "out/manifest");
  fs::create_directory_symlink("out", dir / "link-to-out");
  // The refused paths are root files, the bookkeeping files, both subtrees and anything under
  // them, a path with a "." part, one reached through the symlink, and a temporary name in the
  // root. The refused paths include a shard folder that does not exist yet.
  for (const char* list :
       {"out/manifest.json", "out/boot.qfa", "out/.pak-slicer.journal", "out/.pak-slicer.lock",
        "out/.pak-slicer.links", "out/shards", "out/manifest", "out/shards/eor-portal/x",
        "out/manifest/eor-portal.bin", "out/shards/new/x", "out/./manifest.json",
        "link-to-out/manifest.json", "out/.manifest.json.tmp-1-2"}) {
    auto r = run({"--input", "a.qfa", "--output", "out", "--changes", list});
    // Refusal is a command-line error: status 2 with the message quoting the path exactly as
    // given.
    EXPECT_EQ(r.status, 2) << list << r.err;
    EXPECT_EQ(r.out, "") << list;
    EXPECT_EQ(r.err,
              fmt::format("--changes: \"{}\" names one of the output folder's own files or "
                          "folders (a root file, its bookkeeping, or a path under shards/ or "
                          "manifest/)\nRun with --help for more information.\n",
                          list))
        << list;
    // The absence of a lock file shows the refusal came before the output folder was touched.
    EXPECT_FALSE(fs::exists(dir / "out/.pak-slicer.lock")) << list;
  }
  // Beside the folder, or in its root under a name of its own, a list is fine.
  for (const char* list : {"list.txt", "out/list.txt"}) {
    // These lists pass the check. a.qfa does not exist, so the run ends with status 1 at the input
    // instead of 2.
    auto r = run({"--input", "a.qfa", "--output", "out", "--changes", list});
    EXPECT_EQ(r.status, 1) << list << r.err;  // the missing input, after the start line
  }
}

// Standard output that refuses its bytes (a full disk) fails every command, short output or
// long, with one error line on standard error, instead of success or an abort.
TEST_F(Cli, AStandardOutputThatCannotBeWrittenFailsTheCommand) {
  test::write_dats(test::tiny_world(), dir.path());
  const std::string out = (dir / "out").string();
  const std::vector<std::string> bake = {"--eor-portal", (dir / "client_portal.dat").string(),
                                         "--output", out};
  // A first bake with normal output makes out/ a real bake, so verify and prune have something to
  // read.
  ASSERT_EQ(test::run_slicer(bake).status, 0);
  // Leftovers of killed runs: enough findings and removals to fill standard output's buffer
  // several times over.
  for (int i = 0; i < 200; ++i)
    test::write_file(dir / "out" / fmt::format(".f{:03}.bin.tmp-1-0", i), "");
  // The slicer runs through bash with stdout redirected to /dev/full, where every write fails with
  // "No space left on device". "full" fills $0 so that "$@" is the slicer command.
  const std::vector<std::string> to_full = {"bash", "-c", "exec \"$@\" >/dev/full", "full"};
  // Commands with short and long output: a bake, a text verify, a JSON verify, and a dry-run prune
  // over the 200 leftovers.
  const std::vector<std::vector<std::string>> commands = {
      bake, {"verify", out}, {"verify", out, "--json"}, {"prune", out, "--dry-run"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front());
    auto r = test::run_slicer(args, to_full);
    // A verify that could not report has not checked the folder.
    EXPECT_EQ(r.status, args.front() == "verify" ? 3 : 1);
    // Every command prints the same single error line naming the failed write to standard output.
    EXPECT_EQ(r.err,
              "Error: Validation(\"write standard output: No space left on device (os "
              "error 28)\")\n");
  }
}

// The exit statuses are declared once; the help lists them and the documented table says the
// same, status for status and word for word.
TEST(ExitStatuses, TheHelpAndTheDocumentedTableMatchTheDeclaredStatuses) {
  const auto page = test::read_file(std::filesystem::path(PAK_SOURCE_DIR) / "docs/command-line.md");
  // Only the "## Exit statuses" section is read. The loop stops at the next "## " heading, so
  // tables elsewhere on the page add no rows.
  const auto section = page.find("## Exit statuses");
  ASSERT_NE(section, std::string::npos);
  std::map<int, std::string> documented;
  // A row is "| status | text |". The whole rest of the line is the text, so wording is compared
  // exactly.
  const std::regex row(R"(^\| (\d+) \| (.*) \|$)");
  std::istringstream lines(page.substr(section));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("## ") && !line.starts_with("## Exit statuses")) break;
    if (std::smatch m; std::regex_match(line, m, row)) documented[std::stoi(m[1])] = m[2];
  }
  std::map<int, std::string> declared;
  for (const auto& s : exit_statuses()) declared[s.status] = std::string(s.when);
  EXPECT_EQ(documented, declared);
  // Exactly four statuses are declared. This runs after the map comparison, so a content mismatch
  // is reported first.
  ASSERT_EQ(declared.size(), 4u);

  auto help = test::run_process({test::built_program("src/cli/pak-slicer"), "--help"});
  ASSERT_EQ(help.status, 0);
  // The help must end with a blank line, the exit-status text, and a final newline.
  EXPECT_TRUE(help.out.ends_with("\n\n" + exit_status_help() + "\n")) << help.out;
  // Status lines are indented by two spaces, with two spaces after the number.
  EXPECT_NE(exit_status_help().find("\n  3  verify could not check the folder: "),
            std::string::npos)
      << exit_status_help();
}

// run_command_guarded turns a std::bad_alloc thrown by the command into one error line on stderr
// and status 1.
TEST(CommandGuard, OutOfMemoryIsOneErrorLine) {
  testing::internal::CaptureStderr();
  const int status = run_command_guarded([]() -> int { throw std::bad_alloc(); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error: Validation(\"out of memory: Cannot allocate memory (os error 12)\")\n");
  // A normal return value passes through unchanged.
  EXPECT_EQ(run_command_guarded([] { return 2; }), 2);
  testing::internal::CaptureStderr();
  // The optional second argument replaces the failure status, here 3, and the error line is still
  // written.
  EXPECT_EQ(run_command_guarded([]() -> int { throw std::bad_alloc(); }, 3), 3);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace pak
