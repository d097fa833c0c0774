// The one-shot commands of the command line. Each runs before logging is
// set up: only the printed messages reach the operator.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/failure.hpp"
#include "main/cli.hpp"

namespace corvane::app {

// Runs a one-shot command (not Run or Done) with the data directory
// `data_dir`; printed messages go to standard output.
boost::asio::awaitable<MainResult<void>> run_one_shot(const CliCommand& command,
                                                      const std::filesystem::path& data_dir);

// "Demo state set to {}; actual power remains zero" names.
std::string demo_state_display_name(std::string_view cli_name);

// The warning printed before the uninstall confirmation is read.
std::string uninstall_warning();

}  // namespace corvane::app
