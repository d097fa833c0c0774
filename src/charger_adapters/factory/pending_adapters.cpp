// Constructors of the charger families whose adapters are not part of the
// program yet. Each family's adapter replaces its entry here.
#include <fmt/format.h>

#include "charger_adapters/factory/adapter_constructors.hpp"

namespace corvane::charger_adapters {

AppError adapter_not_available(std::string_view family) {
  return AppError::config(fmt::format("The {} charger adapter is not available yet", family));
}

AdapterResult make_zaptec_charger(const config::integration::ZaptecCloud&, std::string, std::string,
                                  std::shared_ptr<const ports::Clock>) {
  return Err(adapter_not_available("Zaptec"));
}

}  // namespace corvane::charger_adapters
