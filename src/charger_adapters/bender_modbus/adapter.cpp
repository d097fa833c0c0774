// The Bender adapter's connection, detection and readings.
#include "charger_adapters/bender_modbus/adapter.hpp"

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "charger_adapters/modbus_transport_errors.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "logging/log.hpp"
#include "modbus/codec.hpp"
#include "modbus/connection.hpp"
#include "runtime/timeout.hpp"

namespace corvane::charger_adapters {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ports::TelemetryGroup;

namespace {

// Stands in for each word of a block that was not read. A pair of these has its top bit set, so
// missing() treats it like a meter value the charger itself marks as absent.
constexpr std::uint16_t kMissingWord = 0xFFFF;
// A device whose model registers hold no name: another make of charger, or
// a Bender of an older register map.
constexpr std::string_view kNoBenderText =
    "No Bender CC612/CC613 answered at this address: the device has no model name in registers 142-151 "
    "(older Bender register maps are not supported)";

AppError charger_error(ChargerIoClass cls, std::string message) {
  return AppError::charger_io(ChargerIoError{cls, std::nullopt, std::move(message)});
}

// True when the device did answer but declined or sent something unfitting, as opposed to a
// timeout or a lost connection.
bool is_refusal_or_mismatch(const AppError& e) {
  const auto* io = e.charger_io_error();
  return io && (io->cls == ChargerIoClass::ModbusException || io->cls == ChargerIoClass::InvalidResponse);
}

// The high word comes first: 0x0001, 0x86A0 gives 100000. The caller must make sure that i + 1 is
// within the block.
std::uint32_t u32_at(const std::vector<std::uint16_t>& w, std::size_t i) {
  return (std::uint32_t{w[i]} << 16) | w[i + 1];
}

// A 32-bit reading with its top bit set is missing.
bool missing(std::uint32_t v) {
  // This covers 0x80000000 as well as the filler 0xFFFFFFFF; the largest value that counts as a
  // reading is 0x7FFFFFFF.
  return (v & 0x8000'0000u) != 0;
}

}  // namespace

// Two characters per word, high byte first: 0x3459, 0x6F75 gives "4You". Gives nothing for invalid
// UTF-8, for text that is empty after trimming, or for control characters. Trimming comes before
// the last test, so NUL padding at the ends does not spoil a name.
std::optional<std::string> parse_register_text(std::span<const std::uint16_t> words) {
  std::string bytes;
  bytes.reserve(words.size() * 2);
  for (auto w : words) {
    bytes.push_back(static_cast<char>(w >> 8));
    bytes.push_back(static_cast<char>(w & 0xFF));
  }
  if (!is_valid_utf8(bytes)) return std::nullopt;
  std::string_view text(bytes);
  auto trimmed = [](char c) { return c == '\0' || c == ' '; };
  while (!text.empty() && trimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && trimmed(text.back())) text.remove_suffix(1);
  if (text.empty() || has_control_character(text)) return std::nullopt;
  return std::string(text);
}

std::string bender_status_text(std::uint16_t pilot, std::uint16_t status_word,
                               std::span<const std::uint16_t, 8> error_words) {
  std::string err;
  for (std::size_t i = 0; i < 8; i += 2) {
    const std::uint32_t pair = (std::uint32_t{error_words[i]} << 16) | error_words[i + 1];
    // Reverses the four bytes of each register pair before printing: 0x0100, 0x0000 becomes
    // 00000001. The eight words give four such groups, 32 hex digits in a row.
    err += fmt::format("{:08x}", __builtin_bswap32(pair));
  }
  return fmt::format("CP={}; OCPP=Some({}); ERR=0x{}", pilot, status_word, err);
}

// Starts from the shared mapping and changes the class alone, to ConnectionLost, for an incomplete
// response or a connect still in progress; the message stays as it was.
ChargerIoError bender_io_error_to_charger_io_error(const modbus::IoFailure& failure) {
  auto e = io_error_to_charger_io_error(failure);
  static const std::string in_progress =
      modbus::io_failure(std::error_code(EINPROGRESS, std::system_category())).text;
  // The comparison is by text, but both sides come from the same modbus functions, so a changed
  // wording there does not break it.
  if (failure.text == modbus::incomplete_response().text || failure.text == in_progress) {
    e.cls = ChargerIoClass::ConnectionLost;
  }
  return e;
}

ports::ChargerCapabilities bender_capabilities() {
  using ports::CapabilitySupport;
  ports::ChargerCapabilities c;
  c.current_limit = CapabilitySupport::Supported;
  c.charging_enabled = CapabilitySupport::Supported;
  c.phase_switching = CapabilitySupport::Unsupported;
  // The bounds 6 and 32 agree with what decode_setpoint accepts as a limit, so the two must change
  // together.
  c.current_range = ports::CurrentRange{6.0f, 32.0f, 1.0f};
  c.required_telemetry = ports::RequiredTelemetry{true, true, true};
  c.phase_switch_guidance =
      "Bender CC612/CC613 with the Ebee/Bender register set and a primary meter reporting all phase currents "
      "and total power. Enable Modbus TCP. Phase switching and legacy register maps are unavailable.";
  c.lifetime_energy = CapabilitySupport::Supported;
  // The charger reports no phase count, so control rests on the required
  // readings alone.
  c.phase_readback = CapabilitySupport::Unsupported;
  return c;
}

// A null timer is replaced by the shared system clock. The clock has no such fallback and is
// dereferenced by read_telemetry, so it must not be null.
BenderCharger::BenderCharger(BenderSettings settings, std::shared_ptr<const ports::Clock> clock,
                             std::shared_ptr<ports::Timer> timer)
    : settings_(std::move(settings)),
      clock_(std::move(clock)),
      timer_(timer ? std::move(timer) : ports::SystemClock::shared()) {}

BenderCharger::~BenderCharger() = default;

// ---------------------------------------------------------------------------
// Connection and register reads

void BenderCharger::drop_client(State& s) {
  // Keeps the detection result and the cached readings, so the next read reconnects without
  // probing the device again. The health flag stays false until initialize() or read_telemetry()
  // sets it anew.
  if (s.client) s.client->close();
  s.client.reset();
  link_healthy_ = false;
}

// Goes further than drop_client: the next detect() starts from the model registers again, as
// another device may answer by then.
void BenderCharger::reset_link(State& s) {
  drop_client(s);
  s.detected = false;
  s.firmware_attempted = false;
  s.product.reset();
  s.firmware.reset();
  s.serial.reset();
  // The cached values stay but lose their expiry, so a later read_telemetry can still return them
  // without presenting them as fresh.
  for (auto& v : s.cached.validity) v.reset();
  s.cached.faults_valid_until.reset();
}

// Returns at once when a client exists. It works on the state behind state_, so the caller must
// hold that lock.
asio::awaitable<AppResult<void>> BenderCharger::connect(State& s) {
  if (s.client) co_return AppResult<void>{};
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  const tcp::endpoint endpoint(settings_.address, settings_.port);
  // The socket is still local here, so a connect that times out or fails closes it on return and
  // leaves s.client empty.
  auto attempt =
      co_await runtime::timeout(timer_->sleep(settings_.timeout), runtime::connect_cloexec(socket, endpoint));
  if (!attempt) co_return Err(charger_error(ChargerIoClass::Timeout, "Bender connection timed out"));
  // The inner value is an error code, so true means that the connect failed.
  if (*attempt)
    co_return Err(AppError::charger_io(bender_io_error_to_charger_io_error(modbus::io_failure(*attempt))));
  s.client = std::make_unique<modbus::Connection>(std::move(socket), kBenderUnit);
  if (!s.client) co_return Err(AppError::modbus("Bender disconnected"));
  co_return AppResult<void>{};
}

// Makes one attempt and tells, through the retry flag of its failure, whether a new connection is
// worth a second one. It does not drop the client itself; that is left to its callers.
asio::awaitable<Result<BenderCharger::Words, BenderCharger::ReadFailure>> BenderCharger::read_registers(
    State& s, std::uint16_t address, std::uint16_t count) {
  // A failed connect is not marked for retry, since a second attempt would only wait for the same
  // connect again.
  if (auto c = co_await connect(s); !c) co_return Err(ReadFailure{std::move(c).error(), false});
  modbus::Request request = modbus::ReadHoldingRegisters{address, count};
  auto answer =
      co_await runtime::timeout(timer_->sleep(settings_.timeout), s.client->call(std::move(request)));
  if (!answer) co_return Err(ReadFailure{charger_error(ChargerIoClass::Timeout, "Bender read timed out")});
  if (!*answer) {
    const auto& failure = answer->error();
    if (auto* e = std::get_if<modbus::ExceptionAnswer>(&failure)) {
      co_return Err(ReadFailure{AppError::charger_io(ChargerIoError{
          ChargerIoClass::ModbusException, e->code,
          fmt::format("Bender rejected register {}: {}", address, modbus::exception_text(e->code))})});
    }
    if (auto* m = std::get_if<modbus::ProtocolMismatch>(&failure)) {
      co_return Err(ReadFailure{charger_error(ChargerIoClass::InvalidResponse, m->description)});
    }
    // The other two kinds of failure have returned above. A further alternative in the variant
    // would make std::get throw here.
    const auto& io = std::get<modbus::IoFailure>(failure);
    using modbus::IoKind;
    // These kinds mean that the peer closed the connection, as can happen to one kept open between
    // polls, so a fresh connection may well succeed.
    const bool retry = io.kind == IoKind::ConnectionReset || io.kind == IoKind::BrokenPipe ||
                       io.kind == IoKind::UnexpectedEof;
    co_return Err(ReadFailure{AppError::charger_io(bender_io_error_to_charger_io_error(io)), retry});
  }
  auto* words = std::get_if<modbus::ReadRegistersResponse>(&answer->value());
  if (!words || words->function != modbus::function::kReadHoldingRegisters) {
    co_return Err(
        ReadFailure{charger_error(ChargerIoClass::InvalidResponse, "Unexpected Bender read response")});
  }
  // The decoders index into blocks at fixed positions without checking, so a short answer must not
  // get past this point.
  if (words->words.size() != count) {
    co_return Err(ReadFailure{charger_error(ChargerIoClass::InvalidResponse,
                                            fmt::format("Incomplete Bender register {}", address))});
  }
  co_return std::move(words->words);
}

// Tries at most twice. The client is dropped in between, which makes the second attempt connect
// anew, and the second failure is final whatever its retry flag says.
asio::awaitable<AppResult<BenderCharger::Words>> BenderCharger::read_with_retry(State& s,
                                                                                std::uint16_t address,
                                                                                std::uint16_t count) {
  auto first = co_await read_registers(s, address, count);
  if (first) co_return std::move(first).value();
  if (!first.error().retry) co_return Err(std::move(first.error().error));
  drop_client(s);
  auto second = co_await read_registers(s, address, count);
  if (second) co_return std::move(second).value();
  co_return Err(std::move(second.error().error));
}

// Has three outcomes: the words, an empty optional when the device refused or sent an unfitting
// answer, and an error for failures such as a timeout.
asio::awaitable<AppResult<std::optional<BenderCharger::Words>>> BenderCharger::read_optional(
    State& s, std::uint16_t address, std::uint16_t count) {
  auto r = co_await read_with_retry(s, address, count);
  if (r) co_return std::optional<Words>(std::move(r).value());
  if (!is_refusal_or_mismatch(r.error())) co_return Err(std::move(r).error());
  LOG_DEBUG(kBenderTarget, "Bender optional register unavailable",
            logging::display("error", r.error().to_string()), logging::value("address", address));
  // The next request therefore opens a new connection. This also clears the health flag, which
  // initialize() and read_telemetry() set again once detection is through.
  drop_client(s);
  co_return std::optional<Words>{};
}

// ---------------------------------------------------------------------------
// Detection

asio::awaitable<AppResult<void>> BenderCharger::detect(State& s) {
  // Detection runs until it has succeeded once, and again after reset_link or a degraded telemetry
  // read has cleared the flag.
  if (s.detected) co_return AppResult<void>{};
  auto model_words = co_await read_with_retry(s, 142, 10);
  if (!model_words) co_return Err(std::move(model_words).error());
  auto model = parse_register_text(*model_words);
  if (!model) co_return Err(AppError::modbus(std::string(kNoBenderText)));
  // Models with one of these names are asked for register 120, the others for 730, 740 and what
  // follows from it.
  const bool family =
      model->find("4You") != std::string::npos || model->find("4Business") != std::string::npos;
  // Firmware and serial of an earlier detection are cleared together with the new name, so that
  // the identity does not mix two devices; read_identity may then ask for the firmware again.
  s.product = std::move(model);
  s.firmware.reset();
  s.serial.reset();
  s.firmware_attempted = false;

  // Probes whose values are not used: a register the charger does not have
  // is fine, any other failure ends detection.
  std::optional<Words> got;
  // The captures live in the lambda object and not in the coroutine it starts, so probe has to
  // exist until each call has been awaited, as it does here.
  auto probe = [&](std::uint16_t address, std::uint16_t count) -> asio::awaitable<AppResult<void>> {
    auto r = co_await read_optional(s, address, count);
    if (!r) co_return Err(std::move(r).error());
    got = std::move(r).value();
    co_return AppResult<void>{};
  };

  if (auto r = co_await probe(220, 2); !r) co_return r;
  // got still holds the answer for 220 here, and the next probe overwrites it, so the test has to
  // come first. A refused 220 or a pair of 0xFFFF words skips 222 and 730.
  if (got && got->size() >= 2 && u32_at(*got, 0) != 0xFFFF'FFFFu) {
    if (auto r = co_await probe(222, 2); !r) co_return r;
    if (!family) {
      if (auto r = co_await probe(730, 1); !r) co_return r;
    }
  }
  if (family) {
    if (auto r = co_await probe(120, 2); !r) co_return r;
  }
  if (auto r = co_await probe(1001, 1); !r) co_return r;
  if (auto r = co_await probe(1002, 1); !r) co_return r;
  if (!family) {
    if (auto r = co_await probe(740, 1); !r) co_return r;
    if (got) {
      // A nonzero 740 leads to 741, and on to 720 only if 741 was answered; a zero leads straight
      // to 720; a refused 740 ends the chain.
      if (!got->empty() && got->front() != 0) {
        if (auto r = co_await probe(741, 6); !r) co_return r;
        if (got) {
          if (auto r = co_await probe(720, 10); !r) co_return r;
        }
      } else {
        if (auto r = co_await probe(720, 10); !r) co_return r;
      }
    }
  }
  // Set last, so a probe that fails on the way leaves the device undetected and the next call
  // starts from the beginning.
  s.detected = true;
  co_return AppResult<void>{};
}

// ---------------------------------------------------------------------------
// Port operations

asio::awaitable<AppResult<void>> BenderCharger::initialize() {
  auto s = co_await state_.lock();
  auto r = co_await detect(*s);
  if (r) {
    link_healthy_ = true;
  } else {
    // A detection that fails halfway may already have stored the product name, so the state is
    // cleared as a whole.
    reset_link(*s);
  }
  co_return r;
}

ports::ChargerCapabilities BenderCharger::capabilities() {
  return bender_capabilities();
}

std::optional<ports::ChargerCommandStatus> BenderCharger::last_command() {
  return command_.snapshot();
}

// Does not take the state lock, so it answers during a long read. It can show Unhealthy for a
// while as read_with_retry replaces a closed connection.
ports::LinkHealth BenderCharger::link_healthy() {
  return link_healthy_ ? ports::LinkHealth::Healthy : ports::LinkHealth::Unhealthy;
}

// Succeeds without a value and sends no request, in line with the phase readback that
// bender_capabilities reports as unsupported.
asio::awaitable<AppResult<std::optional<std::uint8_t>>> BenderCharger::read_phases() {
  co_return std::optional<std::uint8_t>{};
}

namespace {

using Block = std::vector<std::uint16_t>;

// Status from the status block (104: status word, eight error words) and
// the pilot state (122); any error word or status word 4 is a fault.
void decode_status(ports::ChargerTelemetry& t, const Block& status, const Block& pilot_word,
                   ports::MonoTime until) {
  // Relies on a status block of nine words and a pilot block of at least one, which read_blocks
  // supplies for failed reads as well.
  const std::span<const std::uint16_t, 8> error_words(status.data() + 1, 8);
  const bool no_errors = std::all_of(error_words.begin(), error_words.end(), [](auto w) { return w == 0; });
  const std::uint16_t status_word = status[0];
  const std::uint16_t pilot = pilot_word[0];
  // Accepts 0 to 9 without 3 and 4. Word 3 with clear error words therefore gives neither a status
  // nor a fault.
  const bool known_word = status_word <= 9 && status_word != 3 && status_word != 4;
  if (no_errors && known_word && pilot >= 1 && pilot <= 4) {
    // Pilot 1 gives status 0, pilot 2 gives 1, and pilots 3 and 4 both give 2.
    t.status_code = pilot == 1 ? 0u : pilot == 2 ? 1u : 2u;
    t.status_raw = bender_status_text(pilot, status_word, error_words);
    t.validity_of(TelemetryGroup::Status) = until;
  }
  if (!no_errors || status_word == 4) t.active_faults.push_back(7);  // another charger error
  t.faults_valid_until = until;
}

// One missing phase discards the whole triple, so a reading never mixes real phases with absent
// ones.
bool triple_missing(const Block& w) {
  return missing(u32_at(w, 0)) || missing(u32_at(w, 2)) || missing(u32_at(w, 4));
}

// Currents (mA), voltages, power (W) and energy (Wh), each where present.
void decode_meters(ports::ChargerTelemetry& t, const Block& currents, const Block& voltages,
                   const Block& power, const Block& energy, ports::MonoTime until) {
  if (!triple_missing(currents)) {
    // The words 0x0000, 0x3E80 are 16000 mA and become 16.0 A. Power and voltage below are taken
    // over without scaling.
    for (std::size_t i = 0; i < 3; ++i) t.currents_a[i] = u32_at(currents, 2 * i) / 1000.0;
    t.validity_of(TelemetryGroup::Currents) = until;
  }
  if (!triple_missing(voltages)) {
    for (std::size_t i = 0; i < 3; ++i) t.voltages_v[i] = u32_at(voltages, 2 * i);
    t.validity_of(TelemetryGroup::Voltages) = until;
  }
  if (!missing(u32_at(power, 0))) {
    t.power_w = u32_at(power, 0);
    t.validity_of(TelemetryGroup::Powers) = until;
  }
  if (!missing(u32_at(energy, 0))) {
    t.energy_kwh = u32_at(energy, 0) / 1000.0;
    t.validity_of(TelemetryGroup::Energy) = until;
  }
  // Rests on the phase currents and the total power, as no power per phase is read from this
  // charger.
  t.per_phase_complete = t.validity_of(TelemetryGroup::Currents) && t.validity_of(TelemetryGroup::Powers);
}

// The current limit in whole amperes: 0 (charging not allowed) or 6..32.
void decode_setpoint(ports::ChargerTelemetry& t, std::uint16_t limit, ports::MonoTime until) {
  // Values from 1 to 5 and above 32, the 0xFFFF filler among them, leave the set-point fields
  // unset and the group not fresh.
  if (limit == 0 || (limit >= 6 && limit <= 32)) {
    t.setpoint_diagnostics.requested_current_a = limit;
    t.setpoint_diagnostics.charging_allowed = limit > 0;
    t.validity_of(TelemetryGroup::Setpoint) = until;
  }
}

// Readings that came back as "missing" words, for a read whose required
// blocks all answered; a failed request of the same reading stays as it is.
void note_missing_readings(std::map<std::string, ChargerIoError>& errors, const Block& currents,
                           const Block& voltages, const Block& power, const Block& energy) {
  auto note = [&](const char* label, bool absent, const char* message) {
    // An error already recorded under the label wins, because the failed request explains the gap
    // better than the filler words it left behind.
    if (absent && !errors.contains(label)) {
      errors.emplace(label, ChargerIoError{ChargerIoClass::InvalidValue, std::nullopt, message});
    }
  };
  note("currents", triple_missing(currents), "Bender phase currents are temporarily unavailable");
  note("energy", missing(u32_at(energy, 0)), "Bender lifetime energy is unavailable");
  note("power", missing(u32_at(power, 0)), "Bender active power is temporarily unavailable");
  note("voltages", triple_missing(voltages), "Bender phase voltages are temporarily unavailable");
}

}  // namespace

// Reads the seven blocks in turn and fills the gaps, so the decoders find the expected word counts
// even after failures. Required blocks come before the optional ones.
asio::awaitable<BenderCharger::Blocks> BenderCharger::read_blocks(State& s) {
  Blocks b;
  auto block = [&](const char* label, std::uint16_t address, std::uint16_t count,
                   bool required) -> asio::awaitable<Words> {
    // After a required block has failed, nothing more is requested: if the status block times out,
    // the remaining six requests are spared their own waits.
    if (b.degraded) co_return Words(count, kMissingWord);
    auto r = co_await read_with_retry(s, address, count);
    if (r) co_return std::move(r).value();
    const auto& e = r.error();
    b.errors.insert_or_assign(label, e.charger_io_error() ? *e.charger_io_error()
                                                          : ChargerIoError{ChargerIoClass::InvalidResponse,
                                                                           std::nullopt, e.to_string()});
    // A failed optional block costs its own readings alone, and the blocks after it are still
    // read.
    if (required) b.degraded = true;
    co_return Words(count, kMissingWord);
  };
  b.status = co_await block("status", 104, 9, true);
  b.pilot = co_await block("status", 122, 1, true);
  b.currents = co_await block("currents", 212, 6, true);
  b.power = co_await block("power", 220, 2, true);
  b.energy = co_await block("energy", 218, 2, false);
  b.voltages = co_await block("voltages", 222, 6, false);
  b.setpoint = co_await block("setpoint", kBenderSetpointRegister, 1, false);
  co_return b;
}

// Turns an accepted current command into a confirmed one when the charger reads back the same
// limit. The comparison is exact and the register holds whole amperes, so 16.0 A is confirmed by
// 16, while 16.5 A would match no reading.
void BenderCharger::confirm_current_limit(std::uint16_t limit) {
  if (auto last = command_.snapshot(); last && last->state == ports::ChargerCommandState::Accepted &&
                                       last->command.kind == ports::ChargerCommand::Kind::CurrentLimit &&
                                       last->command.amps == static_cast<float>(limit)) {
    command_.update(last->generation, ports::ChargerCommandState::Confirmed);
  }
}

asio::awaitable<ports::ChargerTelemetry> BenderCharger::read_telemetry() {
  auto lock = co_await state_.lock();
  State& s = *lock;
  // Taken before the first request, so the age of the readings includes the time that detection
  // and the reads take.
  const auto t0 = clock_->now_monotonic();
  const auto until = t0 + settings_.stale_after;

  if (auto detected = co_await detect(s); !detected) {
    const auto note = s.detect_trouble.failed(*clock_);
    CORVANE_LOG(note.level, kBenderTarget,
                note.still ? "Bender telemetry still unavailable" : "Bender telemetry unavailable",
                logging::display("error", detected.error().to_string()),
                logging::value("failures", note.failures));
    // Clears the expiries in s.cached, so the copy returned below holds the last values with no
    // group marked as fresh.
    reset_link(s);
  } else {
    if (const auto failures = s.detect_trouble.succeeded())
      LOG_INFO(kBenderTarget, "Bender telemetry available again", logging::value("failures", failures));
    Blocks b = co_await read_blocks(s);
    ports::ChargerTelemetry t;
    decode_status(t, b.status, b.pilot, until);
    decode_meters(t, b.currents, b.voltages, b.power, b.energy, until);
    const std::uint16_t limit = b.setpoint[0];
    decode_setpoint(t, limit, until);
    // Has to run before the errors are moved into the record. A degraded read is left out, because
    // its filler words would pass for readings the charger reported as missing.
    if (!b.degraded) note_missing_readings(b.errors, b.currents, b.voltages, b.power, b.energy);
    t.reading_issues = std::move(b.errors);
    s.cached = std::move(t);

    confirm_current_limit(limit);
    // Forgets the device so that the next call detects it again, but unlike reset_link leaves the
    // expiries alone: what was read before the failure remains usable until it goes stale.
    if (b.degraded) {
      drop_client(s);
      s.detected = false;
      s.product.reset();
      s.firmware.reset();
      s.serial.reset();
    }
    // Also restores the flag that drop_client cleared if a connection was replaced during a read
    // that succeeded in the end.
    link_healthy_ = s.detected;
  }

  ports::ChargerTelemetry out = s.cached;
  // Stale readings are expired in the copy, with the time taken after the requests; the cache
  // itself stays as it was stored.
  out.expire_stale(clock_->now_monotonic());
  co_return out;
}

asio::awaitable<ports::ChargerIdentity> BenderCharger::read_identity() {
  auto lock = co_await state_.lock();
  State& s = *lock;
  // Before detection no request is sent, and the identity is returned with what the state holds.
  if (s.detected && !s.firmware_attempted) {
    // Set before the read, so a charger that does not give its firmware is asked once per
    // detection and not on each call.
    s.firmware_attempted = true;
    auto r = co_await read_with_retry(s, 100, 2);
    if (r) {
      s.firmware = parse_register_text(*r);
    } else {
      LOG_DEBUG(kBenderTarget, "Bender firmware unavailable",
                logging::display("error", r.error().to_string()));
      // After a refusal the connection is kept; after a timeout or a lost link it is dropped, and
      // the next read opens a new one.
      if (!is_refusal_or_mismatch(r.error())) drop_client(s);
    }
  }
  co_return ports::ChargerIdentity{s.product, s.serial, s.firmware};
}

}  // namespace corvane::charger_adapters
