// A private nginx for tests on a free loopback port, started and stopped by its pid.
#include "support/nginx.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace pak::test {

namespace fs = std::filesystem;

namespace {

// A port the kernel had free a moment ago (nginx binds it right after; a lost race is retried).
int free_loopback_port() {
  // Binding port 0 lets the kernel choose a free port, which getsockname reads back; any failure
  // gives 0, which start() reports as no free port.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// A connect that succeeds means nginx is already listening.
bool accepts_connections(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A missing file gives "" because the stream simply fails, so a log nginx never wrote adds nothing
// to the error message.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Waits for `pid` to end, at most `limit`; true when it was reaped.
bool reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as reaped.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

fs::path NginxServer::find_program() {
  // The first executable of these paths, checked in this order.
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

std::expected<NginxServer, std::string> NginxServer::start(const fs::path& root,
                                                           const fs::path& work) {
  const fs::path program = find_program();
  if (program.empty()) return std::unexpected("nginx is not installed");
  std::error_code ec;
  // Errors are ignored here; a missing folder shows up as nginx failing to start, with its log in
  // the message.
  fs::create_directories(work / "temp", ec);
  fs::create_directories(work / "logs", ec);
  std::string last_error;
  // At most three tries, each on a new port, because another process can take the port between the
  // probe and nginx's bind.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = free_loopback_port();
    if (port == 0) return std::unexpected("no free loopback port");
    const fs::path conf = work / "nginx.conf";
    const fs::path error_log = work / "logs/error.log";
    // Removes the previous try's log so that the message holds only this try's errors.
    fs::remove(error_log, ec);
    {
      // The scope closes the file, flushing it before nginx reads it; doubled braces in the format
      // string are literal braces.
      std::ofstream f(conf, std::ios::trunc);
      f << fmt::format(
          "daemon off;\n"
          "master_process off;\n"
          "worker_processes 1;\n"
          "pid {work}/nginx.pid;\n"
          "error_log {work}/logs/error.log warn;\n"
          "events {{ worker_connections 64; }}\n"
          "http {{\n"
          "  access_log off;\n"
          "  client_body_temp_path {work}/temp/body;\n"
          "  proxy_temp_path {work}/temp/proxy;\n"
          "  fastcgi_temp_path {work}/temp/fastcgi;\n"
          "  uwsgi_temp_path {work}/temp/uwsgi;\n"
          "  scgi_temp_path {work}/temp/scgi;\n"
          "  types {{ application/json json; application/octet-stream bin qfa; }}\n"
          "  default_type application/octet-stream;\n"
          "  server {{\n"
          "    listen 127.0.0.1:{port};\n"
          "    root {root};\n"
          "  }}\n"
          "}}\n",
          fmt::arg("work", fs::absolute(work).string()), fmt::arg("port", port),
          fmt::arg("root", fs::absolute(root).string()));
    }
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(fmt::format("fork: {}", std::strerror(errno)));
    if (pid == 0) {
      // Should the test process die without its teardown, the server goes with it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Standard input comes from /dev/null and both output streams go to stderr.log, which the
      // error message includes.
      const int null = ::open("/dev/null", O_RDWR);
      const int log =
          ::open((work / "logs/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (null >= 0) ::dup2(null, 0);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      // The -p prefix needs the trailing slash; _exit(127) after a failed exec keeps the child
      // from running the test process's exit handlers.
      const std::string c = conf.string(), p = fs::absolute(work).string() + "/";
      ::execl(program.c_str(), program.c_str(), "-c", c.c_str(), "-p", p.c_str(), nullptr);
      ::_exit(127);
    }
    // From here the object owns the pid, so every return below stops the process through the
    // destructor.
    NginxServer server(pid, port);
    // Ready when it accepts a connection; bounded to 10 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts_connections(port)) return server;
      int status;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        // An exited and reaped child must not be signalled again, since its pid may already belong
        // to another process.
        server.pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // E.g. "nginx exited on port 41234: " followed by both logs.
    last_error = fmt::format("nginx {} on port {}: {}{}", exited ? "exited" : "did not answer",
                             port, slurp(error_log), slurp(work / "logs/stderr.log"));
    // Another process may have taken the port in between: try another one.
  }
  return std::unexpected(last_error);
}

NginxServer::NginxServer(NginxServer&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), port_(o.port_) {}

void NginxServer::stop() {
  // A pid of -1 means never started, already stopped, or moved from; this is what makes a second
  // call do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!reap_within(pid_, std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    (void)reap_within(pid_, std::chrono::seconds(5));
  }
  pid_ = -1;
}

std::string NginxServer::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}/{}", port_, path);
}

}  // namespace pak::test
