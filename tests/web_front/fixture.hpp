// Shared set-up of the front-door tests: an authentication state over a
// temporary data directory with a fake clock and a cheap hash cost, and an
// AppState around it whose driver state the test chooses.
#pragma once

#include <boost/asio/io_context.hpp>

#include "support/async.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"
#include "web/state/app_state.hpp"
#include "web/auth/auth_state.hpp"

namespace corvane::testing {

inline constexpr config::WebPasswordCost kCheapCost{1, 8, 1};

// Member order matters: config_path is built from dir, so dir must be declared before it. auth
// stays null until load() has succeeded.
struct AuthFixture {
  boost::asio::io_context io;
  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::filesystem::path config_path = dir / "config.yaml";
  runtime::watch::Sender<driver::DriverSnapshot> snapshots{driver::DriverSnapshot{}};
  std::shared_ptr<web::auth::AuthState> auth;

  static config::WebConfig web_config(std::string user = "admin", std::string password = "secret",
                                      bool enabled = true) {
    config::WebConfig w;
    w.username = std::move(user);
    w.password = std::move(password);
    w.auth_enabled = enabled;
    return w;
  }

  // Call this before app_state(), which copies auth as it stands. A failed load throws with the
  // store's error text and leaves the earlier auth in place; a repeated one works on the same
  // config_path and clock.
  void load(const config::WebConfig& web = web_config()) {
    auto st = web::auth::WebSessionStore::load(web, config_path, {clock, kCheapCost});
    if (!st) throw std::runtime_error(st.error().to_string());
    auth = *st;
  }

  // Sends a whole new snapshot, so fields other than driver_state go back to their defaults on
  // each call.
  void set_driver_state(std::string name) {
    driver::DriverSnapshot s;
    s.driver_state = std::move(name);
    snapshots.send(std::move(s));
  }

  // Each call subscribes anew to the fixture's snapshots sender, which must therefore be the one
  // that set_driver_state() feeds. The driver and history pointers are null here.
  web::AppState app_state() {
    return web::AppState{.host = "0.0.0.0",
                         .port = 8088,
                         .driver = nullptr,
                         .snapshots = snapshots.subscribe(),
                         .auth = auth,
                         .config_path = std::make_shared<const std::filesystem::path>(config_path),
                         .cors_origins = std::make_shared<web::AllowedOrigins>(),
                         .history = nullptr};
  }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return run_sync(io, std::move(aw));
  }
};

}  // namespace corvane::testing
