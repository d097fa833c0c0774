#include "main/run_main.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "config/data_dir.hpp"
#include "core/private_file.hpp"
#include "logging/log.hpp"
#include "logging/setup.hpp"
#include "main/cli.hpp"
#include "ports/clock.hpp"

namespace corvane::app {

namespace {

void write_out(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

// Serves until the process is stopped by its supervisor.
boost::asio::awaitable<MainResult<void>> run_service() {
  auto dir = config::resolve_data_dir();
  if (auto made = config::create_private_dir(dir); !made) {
    co_return Err(Failure(made.error())
                      .context(fmt::format("Cannot prepare the data directory {}", path_display(dir))));
  }
  logging::run_logging_init(config::LoggingConfig{});
  if (auto failure = logging::logging_init_failure()) co_return Err(Failure(AppError::config(*failure)));
  LOG_INFO("corvane", "Corvane Driver starting up");
  auto clock = ports::SystemClock::shared();
  for (;;) co_await clock->sleep(ports::kMaxWait);
}

}  // namespace

boost::asio::awaitable<MainResult<void>> run_main(std::vector<std::string> args) {
  auto parsed = parse_command_line(args);
  if (!parsed) {
    write_out(stderr, command_line_error_text(parsed.error()));
    std::_Exit(2);
  }
  const auto& cmd = *parsed;
  switch (cmd.kind) {
    case CliCommand::Kind::Done:
      write_out(stdout, cmd.output);
      co_return MainResult<void>{};
    case CliCommand::Kind::Run:
      co_return co_await run_service();
    case CliCommand::Kind::InitInstance:
    case CliCommand::Kind::SetDemoState:
    case CliCommand::Kind::ControlPanel:
    case CliCommand::Kind::Uninstall:
    case CliCommand::Kind::ReleaseGxModbus:
      break;
  }
  co_return Err(Failure("This command is not available in this build"));
}

}  // namespace corvane::app
