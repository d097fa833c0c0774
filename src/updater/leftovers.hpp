// What an update cut short (the process killed, the power gone) leaves
// beside the program and in TMPDIR, and its removal at start-up: a GX's
// /data is small, its /tmp in memory, and nothing else ever takes these
// away.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "updater/installation.hpp"

namespace corvane::updater {

// Whether `name` is one of the updater's own temporary names in the
// installation directory: an extraction directory, a prepared
// web-interface copy, a download directory (or an earlier version's
// download file) (the prefixes of staging_dir.hpp), or the new binary or
// watchdog not yet renamed into place (`binary_name` with ".new",
// "update-watchdog.new"). Backups (".old") are none of these: a rollback or
// the operator restores from them; the watchdog's backup, which nothing
// restores from, is settled on its own (below).
bool is_interrupted_update_name(std::string_view name, std::string_view binary_name);

// Whether `name` is one of the updater's own temporary names in TMPDIR: the
// directory of an uploaded bundle's verified package, or a download's.
bool is_interrupted_update_temporary(std::string_view name);

// Removes those entries from the directory of the installed program, or
// from the temporary directory: only directories and regular files of this
// user, never through a symbolic link, none that a running process of the
// service holds. Beside the program, the watchdog's backup
// ("update-watchdog.old") goes too, or becomes "update-watchdog.sh" again
// where that is missing. Give the names removed. Block.
std::vector<std::string> remove_interrupted_update_files(const Installation& installation);
std::vector<std::string> remove_interrupted_update_temporaries(const Installation& installation);

}  // namespace corvane::updater
