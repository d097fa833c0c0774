// What an update cut short (the process killed, the power gone) leaves
// beside the program, and its removal at start-up: a GX's /data is small,
// and nothing else ever takes these away.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "updater/installation.hpp"

namespace corvane::updater {

// Whether `name` is one of the updater's own temporary names in the
// installation directory: an extraction directory ("update-staging-" and
// six letters or digits), a prepared web-interface copy ("webui-prepared-"
// and six), a download directory (or an earlier version's download file),
// or the new binary or watchdog not yet renamed into place (`binary_name`
// with ".new", "update-watchdog.new"). Backups (".old") are none of these:
// a rollback or the operator restores from them.
bool is_interrupted_update_name(std::string_view name, std::string_view binary_name);

// Removes those entries from the directory of the installed program: only
// directories and regular files of this user, never through a symbolic
// link. Gives the names removed. Blocks.
std::vector<std::string> remove_interrupted_update_files(const Installation& installation);

}  // namespace corvane::updater
