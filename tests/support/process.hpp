// Runs a program as a child process and captures its exit status and both output streams.
#pragma once

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace pak::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
  // The child (or something it started in its process group) outlived the time limit: the
  // whole group was killed, `status` is 128 + SIGKILL and `err` ends with a line naming the
  // command and the limit.
  bool timed_out = false;
};

// The time limit of run_process when the caller gives none: long enough for any program a test
// runs here (sanitizer builds included), short enough that a hang fails the test before CTest's
// own timeout ends the whole test program without saying which command hung.
std::chrono::milliseconds default_process_limit();

// Runs argv[0] (a path) with the given arguments; `env` entries are set on top of the current
// environment (an empty value unsets the variable); wrappers (setpriv, unshare, script, ...) go
// in front of the command in argv. Standard input is /dev/null. The child runs in a process group
// of its own, which is killed when it runs longer than `limit` (see ProcessResult::timed_out).
// Never throws; a failure to start gives status 127.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          const std::string& cwd = {},
                          std::chrono::milliseconds limit = default_process_limit());

// The path of an executable built in this build tree, e.g. built_program("src/cli/pak-slicer").
std::string built_program(const std::string& relative);

// Whether strace can trace a child here, for the tests that inject faults through it. Inline, so
// that the includer's build decides: the leak checker of a sanitizer build cannot run under
// ptrace, so the injected runs are for the plain build only.
inline bool strace_works() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#else
  return run_process({"strace", "-f", "-o", "/dev/null", "true"}).status == 0;
#endif
}

// The system calls of an `strace -o` log of one process, each with its count among the calls of
// its name (strace's `when=`), from the first line `starts(name, line)` accepts on, leaving out the
// process's own exit: the points at which a test injects a kill or an error.
template <typename Starts>
std::vector<std::pair<std::string, int>> traced_calls_from(const std::string& log, Starts starts) {
  std::vector<std::pair<std::string, int>> calls;
  std::map<std::string, int> seen;
  bool started = false;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const auto paren = line.find('(');
    if (line.starts_with("+++") || line.starts_with("---") || paren == std::string::npos) continue;
    const auto name = line.substr(0, paren);
    const int n = ++seen[name];
    started = started || starts(name, line);
    if (started && name != "exit_group" && name != "exit") calls.emplace_back(name, n);
  }
  return calls;
}

}  // namespace pak::test
