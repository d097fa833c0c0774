// What letting go of a charger did, kept for the answer of the save that
// caused it: the page tells the owner whether a session ended and whether
// the charger took back its own control.
#pragma once

#include <optional>
#include <string>

namespace corvane::driver {

struct ChargerRelease {
  bool session_ended = false;  // a running session ended and is in the history
  bool handed_back = false;    // false: the charger could not be reached
  std::string charger;         // charger_name of the settings let go of

  friend bool operator==(const ChargerRelease&, const ChargerRelease&) = default;
};

}  // namespace corvane::driver
