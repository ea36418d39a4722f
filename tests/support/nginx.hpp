// A private nginx for tests: its own configuration, pid file, logs and temporary folders under a
// work folder, serving one folder on a free loopback port, stopped by its process id whatever the
// outcome of the test.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace pak::test {

class NginxServer {
 public:
  // The nginx program, or an empty path when it is not installed.
  static std::filesystem::path find_program();

  // Starts nginx (no daemon, no master process) serving `root` on 127.0.0.1 at a free port, with
  // everything it writes under `work`, and waits until it accepts connections (at most 10 s).
  // Fails with a message that includes nginx's error log.
  static std::expected<NginxServer, std::string> start(const std::filesystem::path& root,
                                                       const std::filesystem::path& work);

  NginxServer(NginxServer&& o) noexcept;
  NginxServer& operator=(NginxServer&&) = delete;
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;
  ~NginxServer() { stop(); }

  // Terminates the server (SIGTERM, then SIGKILL after 5 s) and reaps it. Safe to call twice.
  void stop();

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT/" + path.
  std::string url(const std::string& path) const;

 private:
  NginxServer(pid_t pid, int port) : pid_(pid), port_(port) {}
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace pak::test
