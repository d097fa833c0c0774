/*
 * Tests whether an Alfen socket accepts current control over Modbus, by writing back the setpoint
 * it already holds and judging its diagnostics from before and after. run_alfen_control_test leads
 * through the steps: connect, recognise the charger by its status, read, check the setpoint,
 * write, wait, read again, disconnect. Nothing is written until the status has matched and the
 * setpoint is a number from 0 to 32 A. A failed step is remembered until the connection is closed
 * and then becomes a logged Modbus error; a finished run becomes a JSON report, even when some of
 * its checks did not pass.
 */
#include "web/config_probe/alfen_test.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "charger_adapters/definition/charger_definition.hpp"
#include "charger_adapters/register_engine/codecs.hpp"
#include "core/float_text.hpp"
#include "logging/log.hpp"
#include "web/config_probe/probe_rules.hpp"

namespace corvane::web::config_probe {

namespace {

constexpr std::string_view kLogTarget = "corvane::web::config_probe";
// The pause between the write and the second read, which gives the charger time to show the write
// in its registers.
constexpr std::chrono::milliseconds kSettleTime{200};
// In amperes, with the limit included: a setpoint of 16.0 A that reads back as 16.04 A passes, and
// one of 16.1 A does not.
constexpr double kReadbackTolerance = 0.05;

// The high word comes first: 0x4180 followed by 0x0000 forms 0x41800000, which is 16.0. It reads
// `w[i + 1]` too, so `i` must stay below the last index.
double f32_at(std::span<const std::uint16_t, kAlfenDiagnosticsCount> w, std::size_t i) {
  const std::uint32_t bits = (std::uint32_t{w[i]} << 16) | w[i + 1];
  return static_cast<double>(std::bit_cast<float>(bits));
}

// JSON has no form for NaN or infinity, so a reading that is not finite is shown as null.
nlohmann::json number_or_null(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

AlfenControlCheck check(std::string_view key, bool ok, std::string_view severity, std::string summary,
                        std::string_view recommendation) {
  return AlfenControlCheck{std::string(key), ok, std::string(severity), std::move(summary),
                           std::string(recommendation)};
}

// Nine registers from 1206 on the socket's unit, decoded.
boost::asio::awaitable<AppResult<AlfenDiagnostics>> read_diagnostics(AlfenRegisterLink& link,
                                                                     std::uint8_t unit) {
  auto words = co_await link.read_holding_registers(unit, kAlfenDiagnosticsStart, kAlfenDiagnosticsCount);
  if (!words) co_return Err(std::move(words).error());
  // The span below has a fixed size and must not be made over fewer words than that. Of a longer
  // answer only the first registers are used.
  if (words->size() < kAlfenDiagnosticsCount) {
    co_return Err(AppError::modbus(fmt::format("Expected {} Alfen diagnostic registers, got {}",
                                               kAlfenDiagnosticsCount, words->size())));
  }
  co_return decode_alfen_diagnostics(
      std::span<const std::uint16_t, kAlfenDiagnosticsCount>(words->data(), kAlfenDiagnosticsCount));
}

// The status of an Alfen socket as the built-in register map names it: its
// registers, and the charging states of its status mapping with "F", the
// fault state the mapping leaves out (an Alfen at fault still answers as
// one).
struct AlfenStatusRule {
  // These values stand when the built-in definition cannot be parsed or resolved: registers 1201
  // to 1205, with "F" as the only state that is recognised.
  std::uint16_t address = 1201;
  std::uint16_t count = 5;
  std::vector<std::string> states{"F"};
};

// Worked out on the first call and kept for the life of the program; the language makes that first
// initialisation safe between threads. No device is read for it.
const AlfenStatusRule& alfen_status_rule() {
  static const AlfenStatusRule rule = [] {
    AlfenStatusRule r;
    auto definition =
        charger_adapters::parse_definition_text(charger_adapters::builtin_alfen_definition_text());
    if (!definition) return r;
    // Resolved with a default ModbusConfig, so the settings of the owner's own charger do not
    // change what counts as an Alfen.
    auto profile = charger_adapters::resolve_charger_profile(*definition, config::ModbusConfig{});
    if (!profile) return r;
    const auto& status = profile->point(charger_adapters::Point::Status);
    r.address = status.address;
    r.count = status.count;
    for (const auto& m : profile->status_mapping) r.states.push_back(m.charger_status);
    return r;
  }();
  return rule;
}

// A failed exchange in the owner's words, for the socket `unit`.
std::string exchange_text(const AppError& e, std::uint8_t unit, std::string_view detail) {
  return modbus_failure_text(
      e, fmt::format("the device answers, but nothing behind it as unit {}: check the socket ID", unit),
      detail);
}

// A status text as the failure names it: quoted when it is short printable
// ASCII, so that nothing a device sends reaches the text otherwise.
std::string status_words(std::string_view text) {
  if (text.empty()) return "nothing";
  // Five registers of two characters each hold at most ten, so a longer text is not quoted.
  // Testing both ends of the range keeps bytes from 0x80 up out, whether `char` is signed or not.
  const bool plain = text.size() <= 10 &&
                     std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
  return plain ? fmt::format("\"{}\"", text) : std::string("no readable text");
}

// Why the socket's unit does not answer like an Alfen, or none when its
// status reads a charging state.
boost::asio::awaitable<std::optional<std::string>> not_alfen_because(AlfenRegisterLink& link,
                                                                     std::uint8_t unit) {
  const auto& rule = alfen_status_rule();
  // The last register is included: address 1201 with a count of 5 gives "registers 1201-1205".
  const auto registers = fmt::format("registers {}-{}", rule.address, rule.address + rule.count - 1);
  auto words = co_await link.read_holding_registers(unit, rule.address, rule.count);
  // A failed read is a reason like any other here, so the caller reports it as no Alfen having
  // answered and not as a failed test step.
  if (!words) {
    co_return exchange_text(
        words.error(), unit,
        fmt::format("reading its status ({}) failed: {}", registers, words.error().to_string()));
  }
  auto text = charger_adapters::decode_text(*words);
  const std::string state = text ? std::string(*text) : std::string();
  // The whole text must equal a listed state, with the same letter case; a text that merely begins
  // like one is refused.
  if (text && std::find(rule.states.begin(), rule.states.end(), state) != rule.states.end())
    co_return std::nullopt;
  co_return fmt::format("its status ({}) reads {}, which is no Alfen charging state", registers,
                        text ? status_words(state) : std::string("no readable text"));
}

}  // namespace

nlohmann::json AlfenDiagnostics::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["actual_applied_a"] = number_or_null(actual_applied_a);
  out["safe_current_a"] = number_or_null(safe_current_a);
  out["setpoint_a"] = number_or_null(setpoint_a);
  out["setpoint_accounted"] = setpoint_accounted;
  out["valid_time_s"] = valid_time_s;
  return out;
}

// Words 0-1 are the applied current, 2-3 the remaining validity in seconds, 4-5 the setpoint, 6-7
// the safe current and 8 the flag. Counted from register 1206, the setpoint lies at 1210 and 1211.
AlfenDiagnostics decode_alfen_diagnostics(std::span<const std::uint16_t, kAlfenDiagnosticsCount> w) {
  AlfenDiagnostics d;
  d.actual_applied_a = f32_at(w, 0);
  // The high word comes first here too: the words 0 and 60 are 60 seconds, 1 and 0 are 65536.
  d.valid_time_s = (std::uint32_t{w[2]} << 16) | w[3];
  d.setpoint_a = f32_at(w, 4);
  d.safe_current_a = f32_at(w, 6);
  // Only the value 1 counts as accounted for; any other value reads as false.
  d.setpoint_accounted = w[8] == 1;
  return d;
}

// The reverse of f32_at: 16.0 becomes 0x4180, 0x0000. A setpoint that was decoded from a 32-bit
// float survives the way through double unchanged, so the write repeats the value that was read.
std::vector<std::uint16_t> alfen_setpoint_words(double amps) {
  const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(amps));
  return {static_cast<std::uint16_t>(bits >> 16), static_cast<std::uint16_t>(bits & 0xffff)};
}

// Both limits are allowed, so a socket paused at 0 A can be tested as well. NaN and infinity are
// refused.
bool is_writable_alfen_setpoint(double amps) {
  return std::isfinite(amps) && amps >= 0.0 && amps <= 32.0;
}

nlohmann::json AlfenControlCheck::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["key"] = key;
  out["ok"] = ok;
  out["recommendation"] = recommendation;
  out["severity"] = severity;
  out["summary"] = summary;
  return out;
}

// Call this only after an accepted write, because the first check is entered as passed without
// looking at either reading. The timer and the accounted flag are judged from `after`, since the
// write is what should set them, and the safe current from `before`.
std::vector<AlfenControlCheck> judge_alfen_control(const AlfenDiagnostics& before,
                                                   const AlfenDiagnostics& after) {
  std::vector<AlfenControlCheck> checks;
  checks.push_back(check("modbus_write", true, "info", "Alfen accepted the Modbus FC16 current write.",
                         "No action required for basic write permission."));
  // A difference that is not a number fails the comparison.
  const double drift = std::fabs(after.setpoint_a - before.setpoint_a);
  checks.push_back(check("setpoint_readback", drift <= kReadbackTolerance, "error",
                         "The current setpoint readback matches the value written by Corvane.",
                         "Check the selected Alfen socket ID."));
  checks.push_back(
      check("validity_timer", after.valid_time_s != 0, "error", "The Alfen EMS validity timer is active.",
            "Configure TCP/IP EMS validity time longer than Corvane's current update interval."));
  const bool safe_ok = std::isfinite(before.safe_current_a) && before.safe_current_a >= 0.0;
  checks.push_back(check(
      "safe_current", safe_ok, "warning",
      safe_ok ? fmt::format("Alfen reports a fallback safe current of {} A. This test does not validate the "
                            "installation's fallback setting.",
                            float_display(before.safe_current_a))
              : std::string("The Alfen fallback safe current reading is invalid or unavailable."),
      "Check the safe current readback and the installation's fallback setting in ACE Active balancing."));
  checks.push_back(
      check("setpoint_accounted", after.setpoint_accounted, "error",
            "Alfen reports that the Modbus setpoint is accounted for.",
            "Check Active Load Balancing license, Data Source = Energy Management System, TCP/IP EMS "
            "mode = Socket, Allow writing maximum currents, and safe current."));
  return checks;
}

// The same text goes to the log and to the caller, so an error shown to the owner can be found in
// the log word for word.
AppError report_alfen_step_failure(std::string_view step, const AlfenTarget& target, const AppError& error) {
  auto text =
      fmt::format("Alfen control test failed at {}, endpoint {}:{}, unit {}: {}", step, target.address,
                  target.port, target.socket, exchange_text(error, target.socket, error.to_string()));
  LOG_WARN(kLogTarget, text);
  return AppError::modbus(std::move(text));
}

AppError not_alfen_error(const AlfenTarget& target, std::string_view because) {
  auto text = fmt::format("No Alfen charger answered at {}:{}, socket {}: {}. Nothing was written.",
                          target.address, target.port, target.socket, because);
  LOG_WARN(kLogTarget, text);
  return AppError::modbus(std::move(text));
}

// `link`, `target` and `timer` are references and must outlive the coroutine; `after_rewrite` is
// its own copy and may be empty.
boost::asio::awaitable<AppResult<nlohmann::json>> run_alfen_control_test(
    AlfenRegisterLink& link, const AlfenTarget& target, ports::Timer& timer,
    std::function<boost::asio::awaitable<void>()> after_rewrite) {
  if (auto connected = co_await link.connect(); !connected) {
    co_return Err(report_alfen_step_failure(kStepConnect, target, connected.error()));
  }
  // From here every way out closes the connection first.
  std::optional<AlfenDiagnostics> before;
  std::optional<AlfenDiagnostics> after;
  std::string_view failed_step;
  std::optional<AppError> failure;
  std::optional<AppError> not_alfen;
  // Set once the charger has accepted the write, so that `after_rewrite` runs even when the second
  // read fails: by then the charger has taken the write, whatever the test concludes.
  bool rewritten = false;
  // Runs once; `break` is the common way to the disconnect below. A co_return from inside it would
  // leave the connection open.
  do {
    // Nothing is written to a device that does not answer like an Alfen.
    auto because = co_await not_alfen_because(link, target.socket);
    if (because) {
      not_alfen = not_alfen_error(target, *because);
      break;
    }
    auto first = co_await read_diagnostics(link, target.socket);
    if (!first) {
      failed_step = kStepReadBefore;
      failure = std::move(first).error();
      break;
    }
    before = *first;
    // The value read is about to be sent back, so a NaN or a reading such as 40 A stops the test
    // before the write.
    if (!is_writable_alfen_setpoint(before->setpoint_a)) {
      failed_step = kStepValidate;
      failure = AppError::modbus("Invalid Alfen current setpoint readback");
      break;
    }
    // A socket that holds 16 A is told 16 A again, so the test exercises the write without asking
    // for another current.
    auto written = co_await link.write_multiple_registers(target.socket, kAlfenSetpointRegister,
                                                          alfen_setpoint_words(before->setpoint_a));
    if (!written) {
      failed_step = kStepWrite;
      failure = std::move(written).error();
      break;
    }
    rewritten = true;
    co_await timer.sleep(kSettleTime);
    auto second = co_await read_diagnostics(link, target.socket);
    if (!second) {
      failed_step = kStepReadAfter;
      failure = std::move(second).error();
      break;
    }
    after = *second;
  } while (false);
  // Closed before `after_rewrite` is awaited, so that this connection is not held while the
  // callback runs.
  link.disconnect();
  if (rewritten && after_rewrite) co_await after_rewrite();
  // This error was logged when it was made; passing it through report_alfen_step_failure would log
  // it a second time and wrap its text.
  if (not_alfen) co_return Err(std::move(*not_alfen));
  if (failure) co_return Err(report_alfen_step_failure(failed_step, target, *failure));

  // Both readings are present here: every `break` above sets one of the two errors, and those have
  // already returned.
  auto checks = judge_alfen_control(*before, *after);
  bool all_ok = true;
  nlohmann::json check_list = nlohmann::json::array();
  for (const auto& c : checks) {
    // Every check counts, whatever its severity: a failed "safe_current" is only a warning, yet it
    // makes the report's "ok" false.
    all_ok = all_ok && c.ok;
    check_list.push_back(c.to_json());
  }
  nlohmann::json report = nlohmann::json::object();
  report["after"] = after->to_json();
  report["before"] = before->to_json();
  report["checks"] = std::move(check_list);
  report["diagnostic"] = "alfen_control_acceptance";
  report["endpoint"] = fmt::format("{}:{}", target.address, target.port);
  report["ok"] = all_ok;
  report["socket_id"] = target.socket;
  // The setpoint from the first read is also the value that was written, so it stands as the test
  // current.
  report["test_current_a"] = number_or_null(before->setpoint_a);
  co_return report;
}

}  // namespace corvane::web::config_probe
