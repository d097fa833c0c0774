// The two python3 programs of the GX charger-instance management, compiled
// into the service from src/gx_instances/*.py.
#pragma once

#include <string_view>

namespace corvane::gx_instances::scripts {

// The instance manager: lists, adds, renames, restarts, updates and removes
// the chargers of the GX and uninstalls the default deployment.
std::string_view instance_manager();
// The update backup and recovery transaction the manager loads as a module.
std::string_view update_transaction();

}  // namespace corvane::gx_instances::scripts
