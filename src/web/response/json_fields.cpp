/*
 * Gives each phase mode its JSON text; a value outside the three named ones ends up as
 * "three_phase".
 */
#include "web/response/json_fields.hpp"

namespace corvane::web {

nlohmann::json json_value(config::PhaseMode v) {
  switch (v) {
    case config::PhaseMode::ThreePhase:
      return "three_phase";
    case config::PhaseMode::SinglePhase:
      return "single_phase";
    case config::PhaseMode::SingleOrThreePhase:
      return "single_or_three_phase";
  }
  return "three_phase";
}

}  // namespace corvane::web
