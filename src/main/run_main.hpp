// run_main: the main body of the service. The process entry drives it once
// on the runtime; its result decides the exit status.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/failure.hpp"
#include "core/outside_endpoints.hpp"

namespace corvane::app {

// `args` are the arguments after the program name. A command-line error
// ends the process with status 2 before anything else runs.
// `outside` are the addresses and keys of release feeds, metrics and VRM;
// the process entry passes the production record.
boost::asio::awaitable<MainResult<void>> run_main(std::vector<std::string> args,
                                                  core::OutsideEndpoints outside);

// The whole process after `prepare_process`: builds the runtime, drives
// run_main and returns the exit status. Shared by the service's entry and
// the service harness.
int run_process(std::vector<std::string> args, core::OutsideEndpoints outside);

// The url of the first-run setup line: "https://{host}:{port}/" with
// "<this-host>" for an empty or "0.0.0.0" host.
std::string setup_url(const std::string& host, std::uint16_t port);

// The WARN text of a rolled-back update from the bytes of
// "update-rollback.json" at `path`: members that are missing or not texts
// (all of them when the document is not an object) read "unknown".
std::string rollback_report_text(std::string_view bytes, const std::filesystem::path& path);

}  // namespace corvane::app
