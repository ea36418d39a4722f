// The test process runner: exit statuses and streams, and the time limit that ends a hang.
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace pak::test {
namespace {

using namespace std::chrono_literals;

TEST(RunProcess, ReturnsStatusAndBothStreams) {
  const auto r = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, ChildKilledBySignalReportsTheSignal) {
  const auto r = run_process({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, StandardInputIsEmpty) {
  const auto r = run_process({"sh", "-c", "cat; echo end"}, {}, {}, 20s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "end\n");
}

// Whether `pid` is gone (or a zombie waiting for its new parent to reap it).
bool ended(const std::string& pid) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto state = line.find(") ");
    if (state != std::string::npos && line[state + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunProcess, HangIsKilledWithItsGroupAndNamed) {
  struct Case {
    const char* what;
    const char* script;
    bool prints_pid;  // the script's first output line is the pid of a process it left running
  };
  const Case cases[] = {
      {"hangs with its streams open", "sleep 1000", false},
      {"closes its streams, then hangs", "exec >&- 2>&-; sleep 1000", false},
      {"exits, leaving a process that holds its streams", "sleep 1000 & echo $!", true},
      {"waits for a process it started", "sleep 1000 & echo $!; wait", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_process({"sh", "-c", c.script}, {}, {}, 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(r.err, "run_process: sh -c '" + std::string(c.script) +
                         "' did not finish within 300 ms; its process group was killed\n");
    if (c.prints_pid) {
      const std::string pid = r.out.substr(0, r.out.find('\n'));
      ASSERT_FALSE(pid.empty());
      EXPECT_TRUE(ended(pid)) << "process " << pid << " outlived the limit";
    }
  }
}

}  // namespace
}  // namespace pak::test
