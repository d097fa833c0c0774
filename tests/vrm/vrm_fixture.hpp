// The VRM portal simulator (tools/vrm_sim) over TLS with a test CA made by
// openssl, and a private io_context on the fake clock for the VRM tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "runtime/task.hpp"
#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/run_program.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"
#include "vrm/client.hpp"

namespace corvane::vrm::test {

inline constexpr const char* kToken = "vrm-test-token";
inline constexpr std::uint64_t kUserId = 4242;
inline constexpr std::uint64_t kSiteId = 151734;
inline constexpr const char* kPortalId = "c0619ab1b2c3";

using corvane::testing::run_program;

// A test CA and a server certificate for the VRM host and 127.0.0.1, made
// once per run.
struct Certificates {
  corvane::testing::TempDir dir;
  std::string ca_pem;
  Certificates() {
    run_program(
        {"/usr/bin/python3", CORVANE_CLOUD_NS, "certs", dir.path().string(), "vrmapi.victronenergy.com"});
    ca_pem = corvane::testing::TempDir::read(dir / "ca.pem");
  }
};

inline const Certificates& certificates() {
  static Certificates c;
  return c;
}

class VrmSim : public corvane::testing::SimProcess {
 public:
  VrmSim()
      : SimProcess({"/usr/bin/python3", CORVANE_VRM_SIM, "--cert",
                    (certificates().dir / "server.pem").string(), "--key",
                    (certificates().dir / "server.key").string()}) {}
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port()) + "/v2"; }
  std::vector<nlohmann::json> requests() {
    std::vector<nlohmann::json> out;
    for (const auto& line : command("requests")) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

inline net::TrustAnchors test_trust() {
  net::TrustAnchors t;
  t.system_store = false;
  t.pem = {certificates().ca_pem};
  return t;
}

// Seconds of a UTC date-time written as "2024-05-01T10:07:30".
inline std::int64_t at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  using namespace std::chrono;
  const auto date = sys_days(year{y} / month{mo} / day{d});
  return duration_cast<seconds>(date.time_since_epoch()).count() + h * 3600 + mi * 60 + s;
}

inline ports::UtcTime utc(std::int64_t unix) {
  return ports::UtcTime(std::chrono::seconds(unix));
}

struct Loop {
  std::shared_ptr<corvane::testing::FakeClock> clock =
      std::make_shared<corvane::testing::FakeClock>(utc(at(2024, 5, 1, 12)));
  boost::asio::io_context ctx;

  // Runs the loop in short real-time slices until `done` holds.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return corvane::testing::run_until(ctx, done, limit);
  }
  template <class T>
  runtime::JoinHandle<T> start(boost::asio::awaitable<T> aw) {
    return runtime::spawn(ctx.get_executor(), std::move(aw));
  }
  template <class T>
  T finish(runtime::JoinHandle<T>& h) {
    if (!run_until([&] { return h.is_finished(); })) throw std::runtime_error("the task did not finish");
    return corvane::testing::run_sync(ctx, h.join()).value();
  }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    auto h = start(std::move(aw));
    return finish(h);
  }
};

}  // namespace corvane::vrm::test
