// What letting go of a charger did, kept for the answer of the save that
// caused it: the page tells the owner whether a session ended and whether
// the charger took back its own control.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace corvane::driver {

struct DriverRuntime;

struct ChargerRelease {
  bool session_ended = false;  // a running session ended and is in the history
  bool handed_back = false;    // false: the charger could not be reached
  std::string charger;         // charger_name of the settings let go of

  friend bool operator==(const ChargerRelease&, const ChargerRelease&) = default;
};

// let_go_of_charger, noting what it did in `DriverRuntime::charger_release`
// (left empty when no charger was set up and no session ran). Under the
// driver lock.
boost::asio::awaitable<void> let_go_and_note(DriverRuntime& rt);

}  // namespace corvane::driver
