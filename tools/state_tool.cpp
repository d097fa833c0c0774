// corvane_state_tool: drives a "state.json" through the service's own store
// and persistence subscriber, for black-box tests and for looking at a file
// by hand.
//
//   corvane_state_tool load STATE_FILE
//       loads the file; prints the state as the store would write it, or
//       "error: " and the failure (exit status 1)
//   corvane_state_tool run STATE_FILE [NAME=VALUE ...]
//       runs the persistence subscriber over the file, sends one driver
//       change event per NAME=VALUE (mode, start_stop, auto_start, position,
//       set_current, desired_phases, lifetime_energy_kwh), then closes the
//       channel and waits for the subscriber to end
//
// Log lines (DEBUG and up) go to standard output.

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>

#include "logging/subscriber.hpp"
#include "persistence/events.hpp"
#include "persistence/state_store.hpp"
#include "persistence/subscriber.hpp"
#include "ports/clock.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/task.hpp"

namespace {

using namespace corvane;

int usage() {
  std::fputs(
      "usage: corvane_state_tool load STATE_FILE\n"
      "       corvane_state_tool run STATE_FILE [NAME=VALUE ...]\n",
      stderr);
  return 2;
}

std::optional<double> number(std::string_view text) {
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<persistence::DriverEvent> event_of(std::string_view arg) {
  auto eq = arg.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto name = arg.substr(0, eq);
  auto v = number(arg.substr(eq + 1));
  if (!v) return std::nullopt;
  namespace ev = persistence::event;
  if (name == "mode")
    return ev::Mode{persistence::ChargingMode::Manual, static_cast<persistence::ChargingMode>(*v)};
  if (name == "start_stop") return ev::StartStop{*v != 0};
  if (name == "auto_start") return ev::AutoStart{*v != 0};
  if (name == "position") return ev::Position{static_cast<std::uint8_t>(*v)};
  if (name == "set_current") return ev::SetCurrent{static_cast<float>(*v)};
  if (name == "desired_phases") return ev::DesiredPhases{static_cast<std::uint8_t>(*v)};
  if (name == "lifetime_energy_kwh") return ev::LifetimeEnergy{*v};
  return std::nullopt;
}

void log_to_standard_output() {
  logging::SubscriberSpec spec;
  spec.outputs.push_back(logging::LogOutput{logging::LogOutput::Filter::Fixed, logging::Level::Debug,
                                            logging::standard_output_sink()});
  spec.clock = ports::SystemClock::shared();
  spec.filter = logging::LogFilter::for_level(logging::Level::Debug);
  logging::install_subscriber(std::move(spec));
}

int load(const std::string& path) {
  persistence::DataStore store(path);
  if (auto r = store.load(); !r) {
    fmt::print("error: {}\n", r.error());
    return 1;
  }
  fmt::print("{}\n", persistence::serialize_persistent_state(store.state()).value());
  return 0;
}

int run(const std::string& path, const std::vector<persistence::DriverEvent>& events) {
  boost::asio::io_context ctx;
  auto clock = ports::SystemClock::shared();
  runtime::broadcast::Sender<persistence::DriverEvent> tx(persistence::kDriverEventCapacity);
  logging::LogContext log_context{"persistence_subscriber"};
  auto task = runtime::spawn(ctx.get_executor(), persistence::run_persistence_subscriber(
                                                     persistence::DataStore::create(path), tx.subscribe(),
                                                     std::move(log_context), clock, clock));
  for (const auto& e : events) tx.send(e);
  { auto closing = std::move(tx); }
  ctx.run();
  return task.is_finished() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() < 2) return usage();
  log_to_standard_output();
  std::string path(args[1]);
  if (args[0] == "load" && args.size() == 2) return load(path);
  if (args[0] != "run") return usage();
  std::vector<persistence::DriverEvent> events;
  for (std::size_t i = 2; i < args.size(); ++i) {
    auto e = event_of(args[i]);
    if (!e) return usage();
    events.push_back(*e);
  }
  return run(path, events);
}
