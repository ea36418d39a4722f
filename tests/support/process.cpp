// Runs a program as a child process with a time limit and captures its status and both streams.
#include "support/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#ifndef PAK_PROCESS_LIMIT_SECONDS
#define PAK_PROCESS_LIMIT_SECONDS 240
#endif

namespace pak::test {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, as poll takes them (0 once it has passed).
int millis_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// The child may close both streams before it exits (or never exit at all): reaps it if it ends
// before `deadline`.
bool reaped_before(pid_t pid, Clock::time_point deadline, int& wstatus) {
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    const pid_t r = waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // nothing left to wait for
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
}

std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += a.find_first_of(" \t'\"") == std::string::npos ? a : "'" + a + "'";
  }
  return line;
}

}  // namespace

std::chrono::milliseconds default_process_limit() {
  return std::chrono::seconds(PAK_PROCESS_LIMIT_SECONDS);
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env, const std::string& cwd,
                          std::chrono::milliseconds limit) {
  ProcessResult result;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  const auto deadline = Clock::now() + limit;
  pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    // A group of its own, so that a hang is ended together with everything the child started.
    setpgid(0, 0);
    // No child reads the test's standard input; in a background group, reading a terminal
    // would stop it instead.
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (const auto& [k, v] : env) {
      if (v.empty())
        unsetenv(k.c_str());
      else
        setenv(k.c_str(), v.c_str(), 1);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Set from both sides: whichever runs first, the group exists before any kill below.
  setpgid(pid, pid);
  close(out_pipe[1]);
  close(err_pipe[1]);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    const int wait_ms = millis_left(deadline);
    if (wait_ms == 0 && Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    const int ready = poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int wstatus = 0;
  if (!result.timed_out && !reaped_before(pid, deadline, wstatus)) result.timed_out = true;
  if (result.timed_out) {
    kill(-pid, SIGKILL);
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.err +=
        fmt::format("run_process: {} did not finish within {} ms; its process group was killed\n",
                    command_line(argv), limit.count());
  }
  if (WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.status = 128 + WTERMSIG(wstatus);
  // A child that exited but left a process holding its streams did not finish either: no
  // caller may read its exit status as success.
  if (result.timed_out) result.status = 128 + SIGKILL;
  return result;
}

std::string built_program(const std::string& relative) {
  const char* dir = std::getenv("PAK_BINARY_DIR");
  return std::string(dir ? dir : PAK_BINARY_DIR) + "/" + relative;
}

}  // namespace pak::test
