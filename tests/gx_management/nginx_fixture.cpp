/*
 * Runs a private nginx in a temporary directory and lets a test script how it misbehaves. The
 * constructor writes the configuration and a shell wrapper, then starts nginx through that
 * wrapper; code under test gets the same wrapper as its nginx binary, so its calls end up in one
 * log. Flags are files whose presence the wrapper checks, which is how a test steers a process it
 * does not start itself. The destructor stops the master process through its pid file.
 */
#include "gx_management/nginx_fixture.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "process/child_process.hpp"

namespace corvane::testing {

// The port is left zero, so bind makes the kernel pick a free one, and getsockname reads the
// choice back into the same struct.
std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

NginxPrefix::NginxPrefix() : http_port_(free_loopback_port()) {
  std::filesystem::create_directories(sites_dir());
  std::filesystem::create_directories(data_dir());
  std::filesystem::create_directories(dir_ / "logs");
  const auto t = dir_.path().string();
  write_conf("", true);
  // "fail-t" and "hang-reload" delete themselves and so fire once, while "skew" stays for later
  // reloads. The sed turns ":40123;" in the route header into ":1;" and depends on that line's
  // eight-space indent in the rendered site. The hang uses exec, so killing the wrapper's pid ends
  // the sleep itself.
  dir_.write("nginx-wrapper",
             fmt::format("#!/bin/sh\n"
                         "echo \"$*\" >> {t}/calls\n"
                         "if [ \"$1\" = \"-t\" ] && [ -e {t}/fail-t ]; then rm -f {t}/fail-t; exit 1; fi\n"
                         "if [ \"$1\" = \"-s\" ] && [ -e {t}/hang-reload ]; then rm -f {t}/hang-reload; "
                         "touch {t}/hanging; exec sleep 60; fi\n"
                         "if [ \"$1\" = \"-s\" ] && [ -e {t}/skew ]; then sed -i "
                         "'s/^\\(        add_header X-Corvane-Route [0-9a-f]*:\\)[0-9]*;/\\11;/' "
                         "{t}/data/gx-management.site; fi\n"
                         "exec /usr/sbin/nginx -p {t}/ -c {t}/nginx.conf -e {t}/logs/error.log \"$@\"\n",
                         fmt::arg("t", t)));
  ::chmod((dir_ / "nginx-wrapper").c_str(), 0755);
  auto started = process::run_child_blocking({(dir_ / "nginx-wrapper").string()});
  running_ = started && started->success();
  // Starting nginx logged an empty argument line; dropped here so that tests count from zero.
  clear_calls();
}

NginxPrefix::~NginxPrefix() {
  std::ifstream pid_file(dir_ / "nginx.pid");
  pid_t pid = 0;
  // A missing or unreadable pid file leaves nothing to stop. Zero and negative numbers are
  // excluded because kill would signal whole process groups.
  if (pid_file >> pid && pid > 0) {
    ::kill(pid, SIGTERM);
    // Signal 0 only asks whether the process exists; the wait ends after 200 x 10 ms, about two
    // seconds.
    for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void NginxPrefix::write_conf(const std::string& http_extra, bool include_sites) const {
  const auto t = dir_.path().string();
  std::string conf = fmt::format(
      // A master process: reloads need one. Run as root, its worker stays root.
      "{user}"
      "pid {t}/nginx.pid;\n"
      "error_log {t}/logs/error.log;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{\n"
      "    access_log off;\n"
      "    client_body_temp_path {t}/logs/body;\n"
      "    proxy_temp_path {t}/logs/proxy;\n"
      "    fastcgi_temp_path {t}/logs/fastcgi;\n"
      "    uwsgi_temp_path {t}/logs/uwsgi;\n"
      "    scgi_temp_path {t}/logs/scgi;\n"
      "{extra}"
      "{include}"
      "}}\n",
      fmt::arg("t", t), fmt::arg("user", ::geteuid() == 0 ? "user root root;\n" : ""),
      fmt::arg("extra", http_extra),
      fmt::arg("include", include_sites ? fmt::format("    include {}/sites-enabled/*;\n", t) : ""));
  dir_.write("nginx.conf", conf);
}

gx_management::nginx::GxRoutePaths NginxPrefix::paths(std::shared_ptr<ports::Timer> timer) const {
  return {.sites_dir = sites_dir(),
          .nginx_binary = dir_ / "nginx-wrapper",
          .lock_file = dir_ / "gx-management.lock",
          .timer = timer ? timer : ports::SystemClock::shared(),
          .http_port = http_port_};
}

// Hashes "modbus:" plus the data directory. The first two digest bytes become the last two octets:
// a digest starting 12c9 gives 127.77.18.201.
gx_management::ControlPanelPlan NginxPrefix::plan(std::uint16_t listener_port) const {
  const std::string identity = "modbus:" + data_dir().string();
  unsigned char d[32];
  SHA256(reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), d);
  gx_management::ControlPanelPlan plan;
  for (auto b : d) plan.digest += fmt::format("{:02x}", b);
  plan.data_dir = data_dir();
  plan.address = {127, 77, d[0], d[1]};
  plan.listener_port = listener_port;
  plan.web_port = 8088;
  plan.enabled = true;
  plan.modbus_identity = true;
  return plan;
}

// Without a log file the result is empty, so "never called" and "just cleared" look the same.
std::vector<std::string> NginxPrefix::calls() const {
  std::ifstream in(dir_ / "calls");
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void NginxPrefix::clear_calls() const {
  std::filesystem::remove(dir_ / "calls");
}

void NginxPrefix::flag(const std::string& name) const {
  dir_.write(name, "");
}

}  // namespace corvane::testing
