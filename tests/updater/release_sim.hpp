// The release simulator (tools/release_sim) for the updater's tests: one
// process per test suite with its fixture directory and test CA, and an
// UpdaterEnv that trusts that CA and names the simulator as feed and GitHub
// API.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "ports/clock.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"
#include "updater/repo.hpp"

namespace corvane::updater::testing {

class ReleaseSim : public corvane::testing::SimProcess {
 public:
  explicit ReleaseSim(const corvane::testing::TempDir& dir)
      : SimProcess({"/usr/bin/python3", CORVANE_RELEASE_SIM, "--fixture", (dir / "fixture").string(),
                    "--cert-dir", (dir / "certs").string()}),
        fixture_(dir / "fixture"),
        ca_(dir / "certs" / "ca.pem") {
    for (const auto& line : command("ports")) {
      auto space = line.find(' ');
      auto port = static_cast<std::uint16_t>(std::stoi(line.substr(space + 1)));
      if (line.starts_with("alt ")) alt_port_ = port;
      if (line.starts_with("plain ")) plain_port_ = port;
    }
  }

  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port()); }
  std::string alt_origin() const { return "https://127.0.0.1:" + std::to_string(alt_port_); }
  std::string plain_origin() const { return "http://127.0.0.1:" + std::to_string(plain_port_); }
  const std::filesystem::path& fixture() const { return fixture_; }
  const std::filesystem::path& ca() const { return ca_; }

  // Writes a fixture file below the fixture directory.
  void put(const std::filesystem::path& rel, const std::string& content) const {
    std::filesystem::create_directories((fixture_ / rel).parent_path());
    std::FILE* f = std::fopen((fixture_ / rel).c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  void rule(const std::string& text) { command("rule " + text); }
  void clear() { command("clear"); }
  // The requests seen since the last clear.
  std::vector<nlohmann::json> requests() {
    std::vector<nlohmann::json> out;
    for (const auto& l : command("requests")) out.push_back(nlohmann::json::parse(l));
    return out;
  }

  // Feed at the simulator, GitHub's web host "github.example" with its API
  // at the simulator, the simulator's CA trusted.
  std::shared_ptr<UpdaterEnv> env() const {
    auto e = std::make_shared<UpdaterEnv>();
    e->sources.feed_base_url = origin();
    e->sources.github_web_host = "github.example";
    e->sources.github_api_base = origin();
    e->sources.extra_ca_file = ca_;
    auto clock = ports::SystemClock::shared();
    e->timer = clock;
    e->clock = clock;
    return e;
  }

 private:
  std::filesystem::path fixture_;
  std::filesystem::path ca_;
  std::uint16_t alt_port_ = 0;
  std::uint16_t plain_port_ = 0;
};

}  // namespace corvane::updater::testing
