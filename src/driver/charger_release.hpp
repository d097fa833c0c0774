// What letting go of a charger did, kept for the answer of the save that
// caused it: the page tells the owner whether a session ended and whether
// the charger took back its own control, and if not, why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::driver {

struct ChargerRelease {
  // What became of the charger's own control.
  enum class Outcome : std::uint8_t {
    HandedBack,    // the charger holds nothing of Corvane's making now
    Refused,       // it answered, and kept a state Corvane made (`refusal` says why)
    NotReached,    // it gave no answer now, though it had answered before
    NeverReached,  // it never answered since it was set up (or since the start)
  };

  bool session_ended = false;  // a running session ended and is in the history
  bool handed_back = false;    // Outcome::HandedBack
  std::string charger;         // charger_name of the settings let go of
  Outcome outcome = Outcome::NeverReached;
  std::optional<std::string> refusal;  // Refused: the charger's (or adapter's) words

  friend bool operator==(const ChargerRelease&, const ChargerRelease&) = default;
};

// "handed_back", "refused", "not_reached", "never_reached".
constexpr std::string_view to_text(ChargerRelease::Outcome outcome) {
  switch (outcome) {
    case ChargerRelease::Outcome::HandedBack: return "handed_back";
    case ChargerRelease::Outcome::Refused: return "refused";
    case ChargerRelease::Outcome::NotReached: return "not_reached";
    case ChargerRelease::Outcome::NeverReached: return "never_reached";
  }
  return "never_reached";
}

}  // namespace corvane::driver
