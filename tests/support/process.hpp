// Runs a program as a child process and captures its exit status and both output streams.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace pak::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the given arguments; `env` entries are set on top of the current
// environment (an empty value unsets the variable). `wrap` is prepended to argv (for setpriv,
// unshare, ...). Never throws; a failure to start gives status 127.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          const std::string& cwd = {});

// The path of an executable built in this build tree, e.g. built_program("src/cli/pak-slicer").
std::string built_program(const std::string& relative);

}  // namespace pak::test
