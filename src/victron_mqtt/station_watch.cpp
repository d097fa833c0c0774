/*
 * Keeps two separate facts under one mutex: a station heard on the shared device id, and a client
 * that took the session over. Readers get copies, so nothing they hold changes after the lock is
 * released. Time only enters as an argument and no timer runs here, so a silent station stays
 * listed until forget_if_silent() is called.
 */
#include "victron_mqtt/station_watch.hpp"

#include <chrono>

namespace corvane::victron_mqtt {

namespace {
using namespace std::chrono_literals;
constexpr auto kForgottenAfter = 60s;
}  // namespace

bool StationWatch::seen(std::string_view device_id, ports::MonoTime now) {
  std::lock_guard lk(mu_);
  shared_ = std::string(device_id);
  heard_at_ = now;
  // heard_at_ is already refreshed by now, so a repeated answer extends the 60 s even though it
  // gives false.
  if (warned_for_ == device_id) return false;
  warned_for_ = std::string(device_id);
  return true;
}

bool StationWatch::forget_if_silent(ports::MonoTime now) {
  std::lock_guard lk(mu_);
  if (!shared_ || now - heard_at_ < kForgottenAfter) return false;
  // warned_for_ stays set, so the same device id heard again after a silence still gives false
  // from seen().
  shared_.reset();
  return true;
}

std::optional<ports::MonoTime> StationWatch::silent_at() const {
  std::lock_guard lk(mu_);
  if (!shared_) return std::nullopt;
  return heard_at_ + kForgottenAfter;
}

std::optional<std::string> StationWatch::shared_device_id() const {
  std::lock_guard lk(mu_);
  return shared_;
}

void StationWatch::taken_over(std::string client_id) {
  std::lock_guard lk(mu_);
  taken_over_ = std::move(client_id);
}

void StationWatch::takeover_ended() {
  std::lock_guard lk(mu_);
  taken_over_.reset();
}

std::optional<std::string> StationWatch::taken_over_client_id() const {
  std::lock_guard lk(mu_);
  return taken_over_;
}

void StationWatch::clear() {
  std::lock_guard lk(mu_);
  shared_.reset();
  warned_for_.reset();
  taken_over_.reset();
}

StationWatch& station_watch() {
  static StationWatch watch;
  return watch;
}

}  // namespace corvane::victron_mqtt
