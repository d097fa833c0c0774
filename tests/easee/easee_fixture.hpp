// What the Easee tests share: the Easee cloud simulator (tools/easee_sim)
// over TLS with its test CA, a fake clock starting where the simulator's
// clock starts, and helpers that run the io_context until an effect shows,
// moving fake time only while nothing else is left to do.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "../modbus/io_helpers.hpp"
#include "charger_adapters/easee_cloud/http.hpp"
#include "core/rfc3339.hpp"
#include "support/fake_clock.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::charger_adapters::easee::testing {

using namespace std::chrono_literals;

inline const std::filesystem::path& tls_dir() {
  static corvane::testing::TempDir dir;
  return dir.path();
}

class EaseeSim : public corvane::testing::SimProcess {
 public:
  explicit EaseeSim(std::vector<std::string> options = {}) : SimProcess(argv(std::move(options))) {}

  std::string origin() const { return "https://api.easee.com:" + std::to_string(port()); }
  std::string hub() const { return "https://streams.easee.com:" + std::to_string(port()) + "/hubs/chargers"; }
  static std::string ca() {
    std::ifstream in(tls_dir() / "ca.pem");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The requests since the last call, "METHOD PATH BODY" (hub records as "HUB TEXT").
  std::vector<std::string> requests() { return command("requests"); }
  // Only the REST requests.
  std::vector<std::string> rest_requests() {
    std::vector<std::string> out;
    for (auto& r : requests()) {
      if (r.rfind("HUB ", 0) != 0) out.push_back(r);
    }
    return out;
  }
  // Sets the simulator's wall clock (its observation timestamps).
  void set_time(ports::UtcTime t) { command("time " + core::format_utc_datetime(t)); }

  EaseeApiOptions api_options() const {
    EaseeApiOptions o;
    o.base_url = origin();
    o.hub_url = hub();
    o.username = "owner@example.com";
    o.password = "secret";
    o.timeout = 5000ms;
    o.user_agent = "Corvane/test";
    o.trust.system_store = false;
    o.trust.pem = {ca()};
    const auto lo = boost::asio::ip::make_address("127.0.0.1");
    o.pinned["api.easee.com"] = {lo};
    o.pinned["streams.easee.com"] = {lo};
    o.random = [] { return std::uint64_t{0}; };
    return o;
  }

 private:
  static std::vector<std::string> argv(std::vector<std::string> options) {
    std::vector<std::string> a{"/usr/bin/python3", CORVANE_EASEE_SIM,
                               "--tls-dir",        tls_dir().string(),
                               "--ping-every",     "0",
                               "--refresh",        "0",
                               "--time",           "2024-05-01T12:00:00Z"};
    a.insert(a.end(), options.begin(), options.end());
    return a;
  }
};

// The kind of a failed result; none for a success.
template <class T>
std::optional<EaseeError::Kind> kind_of(const EaseeResult<T>& r) {
  if (r) return std::nullopt;
  return r.error().kind();
}

using corvane::testing::Pending;
using corvane::testing::start;

// Runs `ctx` in real time until `done()` holds (bounded); fake time stays.
// The simulator is a Python process, so the bound is wider than the shared
// helper's default.
template <class Pred>
bool run_until(boost::asio::io_context& ctx, Pred done, std::chrono::milliseconds limit = 10s) {
  return corvane::testing::run_until(ctx, std::move(done), limit);
}

// Like run_until, but whenever the context has been idle for a while, fake
// time moves on by `step` (at most `fake_limit` in total).
template <class Pred>
bool drive_until(boost::asio::io_context& ctx, corvane::testing::FakeClock& clock, Pred done,
                 ports::Duration step = 100ms, ports::Duration fake_limit = 600s,
                 std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  ports::Duration moved{0};
  int idle = 0;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end || moved > fake_limit) return false;
    ctx.restart();
    const auto n = ctx.run_for(3ms);
    idle = n == 0 ? idle + 1 : 0;
    if (idle >= 4 && clock.sleepers() > 0) {
      clock.advance(step);
      moved += step;
      idle = 0;
    }
  }
  return true;
}

}  // namespace corvane::charger_adapters::easee::testing
