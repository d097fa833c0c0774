// run_main: the main body of the service. The process entry drives it once
// on the runtime; its result decides the exit status.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/failure.hpp"

namespace corvane::app {

// `args` are the arguments after the program name. A command-line error
// ends the process with status 2 before anything else runs.
boost::asio::awaitable<MainResult<void>> run_main(std::vector<std::string> args);

}  // namespace corvane::app
