/*
 * Answers the Modbus requests of the GX: holding register reads go through read_holding, writes
 * are handed to write_evcs_registers, and other functions get an exception. A read borrows one
 * driver snapshot and lets a Reader pick the source of each word by the register's Rule: the
 * snapshot, the fixed identity, or a recent GX write that still counts. Words worked out from a
 * snapshot stay in the connection's EvcsConnectionState until another snapshot arrives, while
 * pending writes are looked up afresh. PendingRegisterWrites is shared by the connections, so a
 * lock guards its entries, with atomic marks in front of it. The identity query uses the same read
 * path as the GX.
 */
#include "modbus_server/register_map.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "logging/log.hpp"
#include "logging/structured.hpp"

namespace corvane::modbus_server {

namespace {

using namespace std::chrono_literals;

// How long a written value may hide a differing snapshot value, so that the GX does not see its
// own setting jump back before the driver has taken it over.
constexpr ports::Duration kOverrideLimit = 30s;
// Start/stop writes hide the snapshot for a shorter time, and do so even when both agree.
constexpr ports::Duration kStartStopLimit = 5s;
// Registers up to here depend on the context alone, so they stay out of the per-snapshot word
// cache.
constexpr std::uint16_t kLastIdentityRegister = 5008;
bool debug_enabled() {
  return logging::enabled(logging::Level::Debug, logging::kStructuredTarget);
}

modbus::ExceptionResponse exception(const modbus::Request& request, std::uint8_t code) {
  return {modbus::function_code(request), code};
}

// Float to u16 after scaling: not a finite number above 0 gives 0, 65535 or
// more gives 65535, otherwise truncated.
std::uint16_t scaled_u16(double value, double scale) {
  // Both guards must come before the cast, because converting an out-of-range double to an integer
  // is undefined. Infinity fails the first test and so gives 0, not 65535. Example: 16.09 with
  // scale 10 is about 160.9 and gives 160.
  const double x = value * scale;
  if (!std::isfinite(x) || !(x > 0.0)) return 0;
  if (x >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(x);
}

// total_energy_kwh × 100 as u32; none when it saturates (both words 0xFFFF).
std::uint32_t energy_forward(double kwh, bool& saturated) {
  // Set on every path, so the caller may pass an uninitialised flag. Zero, negative and non-finite
  // energy count as 0 and not as saturated.
  saturated = false;
  const double x = kwh * 100.0;
  if (!std::isfinite(x) || !(x > 0.0)) return 0;
  if (x >= 4294967295.0) {
    saturated = true;
    return 0xFFFFFFFFu;
  }
  return static_cast<std::uint32_t>(x);
}

// An alarm outranks the driver's status: the first fault in the list with a kind below 7 gives 8
// to 14, so kind 3 reads as 11. Kinds from 7 up are passed over, and without a usable fault the
// status number is sent, capped at 65535.
std::uint16_t status_word(const driver::DriverSnapshot& s) {
  for (std::uint8_t kind : s.evcs.alarms.faults) {
    if (kind < 7) return static_cast<std::uint16_t>(8 + kind);
  }
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(driver::to_number(s.status), 65535));
}

// Derived from the status, not measured: one of three fixed words in hundredths of a volt, so 900
// stands for 9.00 V.
std::uint16_t cp_voltage(driver::EvcsStatus status) {
  if (status == driver::EvcsStatus::Disconnected) return 1225;
  if (status == driver::EvcsStatus::Charging || status == driver::EvcsStatus::WaitingForStart) return 626;
  return 900;
}

// Packs two serial characters into a word, first one low: for i = 0, 'C' (0x43) and 'O' (0x4F)
// give 0x4F43. Valid for i from 0 to 5, which uses up the 12 characters of kSerial; a shorter
// serial would be read past its end.
std::uint16_t serial_word(std::size_t i) {
  const auto lo = static_cast<std::uint8_t>(kSerial[2 * i]);
  const auto hi = static_cast<std::uint8_t>(kSerial[2 * i + 1]);
  return static_cast<std::uint16_t>(lo | (hi << 8));
}

// The answer for register 5050 until the GX has written it: on for the two models that model_label
// describes as having a display.
bool enable_display_default(config::EvcsModel model) {
  return model == config::EvcsModel::Evcs32aV2 || model == config::EvcsModel::Ac22e;
}

// Where a register's word comes from when it is read.
enum class Rule : std::uint8_t { Fixed, Override, StartStop, EnableDisplay, PendingOnly };

// The order of the tests matters. Registers 5009, 5010, 5016 and 5017 lie inside the Fixed range
// 5000-5025, so the switch must catch them first, or GX writes to them would never show in a read.
Rule find_rule(std::uint16_t reg) {
  switch (reg) {
    case 5009:
    case 5016:
    case 5017:
    case 5026:
    case 5049:
      return Rule::Override;
    case 5010:
      return Rule::StartStop;
    case 5050:
      return Rule::EnableDisplay;
    default:
      break;
  }
  if (reg == kZeroRegister || (reg >= 5000 && reg <= 5025) || (reg >= 5094 && reg <= 5098) || reg == 5109) {
    return Rule::Fixed;
  }
  if (reg >= kNameFirst && reg <= kNameLast) return Rule::Override;
  // A row without a width has no word to take from the snapshot, so its register falls through to
  // PendingOnly.
  if (const auto* row = config::evcs_setting_for_register(reg);
      row && row->width != config::ValueWidth::None) {
    return Rule::Override;
  }
  return Rule::PendingOnly;
}

// The rules of 5000-5199 are worked out once, on the first call, and then looked up by offset.
// Register 11 lies outside the table and takes the direct way.
Rule rule_of(std::uint16_t reg) {
  static const auto kRules = [] {
    std::array<Rule, kLastRegister - kFirstRegister + 1> rules{};
    for (std::size_t i = 0; i < rules.size(); ++i) rules[i] = find_rule(static_cast<std::uint16_t>(kFirstRegister + i));
    return rules;
  }();
  return reg >= kFirstRegister && reg <= kLastRegister ? kRules[reg - kFirstRegister] : find_rule(reg);
}

// Reads one request's words against one snapshot, whose words `state` holds
// (or takes as they are worked out).
class Reader {
 public:
  // Keeps references only, so a Reader must not outlive the request it is made for. The state must
  // already belong to this snapshot: read_holding clears its known words before it builds the
  // Reader.
  Reader(const EvcsServiceContext& ctx, const driver::DriverSnapshot& snap, EvcsConnectionState& state)
      : ctx_(ctx), snap_(snap), state_(state) {}

  // Sets `cached` to true only when the word comes from the pending store; the debug line shows
  // it.
  std::uint16_t read(std::uint16_t reg, bool& cached) {
    cached = false;
    switch (rule_of(reg)) {
      case Rule::Fixed:
        return source(reg);
      case Rule::Override: {
        const std::uint16_t current = source(reg);
        auto p = ctx_.pending->get(reg);
        if (p) {
          // The written value is shown until the snapshot agrees or 30 s have passed. Example: the
          // GX writes 16 to 5016 while the snapshot holds 10; reads give 16, and once the snapshot
          // says 16 the entry is dropped, so a later change to 12 shows at once.
          if (p->value != current && detail::pending_fresh(*p, now(), kOverrideLimit)) {
            cached = true;
            return p->value;
          }
          // Another connection may have written the register since get; passing the entry that was
          // judged keeps that newer write.
          ctx_.pending->remove_if_same(reg, *p);
        }
        return current;
      }
      // Unlike Override, the entry is not compared with the snapshot: the written word stands for
      // the full 5 s, then the snapshot's start_stop takes over.
      case Rule::StartStop: {
        auto p = ctx_.pending->get(reg);
        if (p) {
          if (detail::pending_fresh(*p, now(), kStartStopLimit)) {
            cached = true;
            return p->value;
          }
          ctx_.pending->remove_if_same(reg, *p);
        }
        return snap_.start_stop;
      }
      case Rule::EnableDisplay:
      case Rule::PendingOnly: {
        // No snapshot value backs these registers, so age does not matter here and the last
        // written word is returned as long as it is stored.
        if (auto p = ctx_.pending->get(reg)) {
          cached = true;
          return p->value;
        }
        if (reg == 5050) return enable_display_default(ctx_.model) ? 1 : 0;
        return 0;
      }
    }
    return 0;
  }

 private:
  // Reads the clock at most once per request, and only if a pending entry needs an age. All
  // registers of a request are thus judged at the same moment.
  ports::MonoTime now() {
    if (!now_) now_ = ctx_.clock->now_monotonic();
    return *now_;
  }

  // The word of the register's own source. Those of the snapshot are worked
  // out once per snapshot; the identity (register 11 and 5000-5008) comes
  // from the context.
  std::uint16_t source(std::uint16_t reg) {
    // This test also protects the index below: register 11 would otherwise give a negative offset.
    if (reg <= kLastIdentityRegister) return fixed(reg);
    const std::size_t i = reg - kFirstRegister;
    // The bit is needed because 0 is a valid word and cannot mean "not worked out yet".
    if (!state_.known[i]) {
      state_.words[i] = fixed(reg);
      state_.known.set(i);
    }
    return state_.words[i];
  }

  // The word of the register's own source.
  std::uint16_t fixed(std::uint16_t reg) {
    const auto& s = snap_;
    if (reg >= 5001 && reg <= 5006) return serial_word(reg - 5001u);
    if (reg >= kNameFirst && reg <= kNameLast) {
      // Encoding the name yields all 22 words together, so they are kept for the other name
      // registers of this request.
      if (!name_) name_ = custom_name_registers(s);
      return (*name_)[reg - kNameFirst];
    }
    switch (reg) {
      case kZeroRegister:
        return 0;
      case 5000:
        return product_id(ctx_.model);
      case 5007:
        // High word first: 0x000122FF reads as 0x0001 here and 0x22FF in 5008.
        return static_cast<std::uint16_t>(ctx_.firmware_version >> 16);
      case 5008:
        return static_cast<std::uint16_t>(ctx_.firmware_version & 0xFFFF);
      case 5009:
        return s.mode;
      case 5010:
        return s.start_stop;
      case 5011:
        return scaled_u16(s.l1_power, 1.0);
      case 5012:
        return scaled_u16(s.l2_power, 1.0);
      case 5013:
        return scaled_u16(s.l3_power, 1.0);
      case 5014:
        return scaled_u16(s.ac_power, 1.0);
      case 5015:
        return status_word(s);
      case 5016:
        return scaled_u16(static_cast<double>(s.set_current), 1.0);
      case 5017:
        return scaled_u16(static_cast<double>(s.station_max_current), 1.0);
      case 5018:
        return scaled_u16(s.ac_current, 10.0);
      case 5019:
        // Seconds split into two words, high one first: 70000 s reads as 1 and 4464.
        return static_cast<std::uint16_t>(s.session.gx_charging_time_s() >> 16);
      case 5020:
        return static_cast<std::uint16_t>(s.session.gx_charging_time_s() & 0xFFFF);
      case 5021:
        return scaled_u16(s.session.gx_energy_kwh(), 100.0);
      case 5022:
        return scaled_u16(s.session.gx_cost(), 100.0);
      case 5023:
      case 5024: {
        bool saturated;
        // Hundredths of a kWh over two words, high one first: 1234.5 kWh is 123450, which reads as
        // 1 in 5023 and 57914 in 5024.
        const std::uint32_t e = energy_forward(s.total_energy_kwh, saturated);
        if (saturated) return 0xFFFF;
        return static_cast<std::uint16_t>(reg == 5023 ? e >> 16 : e & 0xFFFF);
      }
      case 5025:
        return cp_voltage(s.status);
      case 5026:
        return driver::to_number(s.position);
      case 5049:
        return s.auto_start;
      case 5094:
        // The alarm bitmaps go low word first, the reverse of the time and energy pairs above.
        return static_cast<std::uint16_t>(s.evcs.alarms.errors & 0xFFFF);
      case 5095:
        return static_cast<std::uint16_t>((s.evcs.alarms.errors >> 16) & 0xFFFF);
      case 5096:
        return static_cast<std::uint16_t>(s.evcs.alarms.warnings & 0xFFFF);
      case 5097:
        return static_cast<std::uint16_t>((s.evcs.alarms.warnings >> 16) & 0xFFFF);
      case 5098:
        return 0;
      case 5109:
        return s.evcs.phases.car_phases;
      default:
        break;
    }
    if (const auto* row = config::evcs_setting_for_register(reg);
        row && row->width != config::ValueWidth::None) {
      // The view is built for the first settings register that needs it and serves the rest of the
      // request.
      if (!view_) view_ = gx_settings_view(s.evcs);
      return config::evcs_register_word(row->group, row->index, *view_);
    }
    return 0;
  }

  const EvcsServiceContext& ctx_;
  const driver::DriverSnapshot& snap_;
  EvcsConnectionState& state_;
  // Filled on first use and valid for this request only.
  std::optional<config::GxSettingsView> view_;
  std::optional<ports::MonoTime> now_;
  std::optional<std::array<std::uint16_t, 22>> name_;
};

bool in_map(std::uint32_t reg) {
  return reg == kZeroRegister || (reg >= kFirstRegister && reg <= kLastRegister);
}

// Steps 3 and 4 of a read (and of a multiple write): no wrap, every address
// 11 or in 5000-5199.
bool range_ok(std::uint16_t start, std::uint16_t count) {
  // Computed in 32 bits so that running past the address space shows: start 65535 with count 2
  // gives 65536 and is refused. The count must be at least 1, since 5000 with count 0 would skip
  // the loop and pass. Start 11 with count 2 fails on address 12, and 5199 with count 2 fails on
  // 5200.
  const std::uint32_t last = static_cast<std::uint32_t>(start) + count - 1;
  if (last > 65535) return false;
  for (std::uint32_t a = start; a <= last; ++a) {
    if (!in_map(a)) return false;
  }
  return true;
}

// Leaves its result in state.answer, whether words or an exception. The checks run from count to
// range to snapshot, and the first that fails decides the exception code.
void read_holding(const EvcsServiceContext& ctx, const modbus::Request& request, std::uint16_t start,
                  std::uint16_t count, EvcsConnectionState& state) {
  auto& answer = state.answer;
  const bool debug = debug_enabled();
  if (debug) log_debug(log_context(), fmt::format("ReadHoldingRegisters: start={} count={}", start, count));
  // Must precede range_ok, which relies on a count above zero.
  if (count == 0) {
    answer = exception(request, modbus::exception::kIllegalDataValue);
    return;
  }
  if (!range_ok(start, count)) {
    answer = exception(request, modbus::exception::kIllegalDataAddress);
    return;
  }
  // One snapshot serves the whole request, so the two halves of a 32-bit value read together
  // belong to each other.
  const auto snap = ctx.snapshots.borrow();
  // Before any lifetime energy is known (a first start, the charger not
  // answering yet) the GX must not see the station, or it would read 0 and
  // then the meter: only the single register 11 answers.
  if (snap->evcs.lifetime_energy_pending && !(start == kZeroRegister && count == 1)) {
    answer = exception(request, modbus::exception::kServerDeviceBusy);
    return;
  }
  // Comparing pointers is enough: the state shares ownership of the old snapshot, so a new one
  // cannot appear at the same address. Clearing the known bits is sufficient too, as stale words
  // are not read without their bit.
  if (state.snapshot != snap) {
    state.snapshot = snap;
    state.known.reset();
  }
  Reader reader(ctx, *snap, state);
  // The words go where the previous answer's went.
  auto* out = std::get_if<modbus::ReadRegistersResponse>(&answer);
  // Taken when the previous answer was of another kind, such as an exception or a write echo.
  if (!out) out = &answer.emplace<modbus::ReadRegistersResponse>();
  out->function = modbus::function::kReadHoldingRegisters;
  // Shrinking or growing within the vector's capacity allocates nothing, and the loop overwrites
  // every word.
  out->words.resize(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    bool cached;
    const auto reg = static_cast<std::uint16_t>(start + i);
    const std::uint16_t w = reader.read(reg, cached);
    out->words[i] = w;
    if (debug) {
      log_debug(log_context(), fmt::format("READ  {}{}", describe_evcs_register(reg, w), cached ? " [CACHED]" : ""));
    }
  }
}

// The names are picked by the index of the request's variant, so their order must match the
// alternatives of modbus::Request, and a new alternative needs its name at the same position.
std::string request_debug(const modbus::Request& request) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "ReadCoils",         "ReadDiscreteInputs",         "ReadHoldingRegisters", "ReadInputRegisters",
      "WriteSingleCoil",   "WriteSingleRegister",        "WriteMultipleCoils",   "WriteMultipleRegisters",
      "ReportServerId",    "MaskWriteRegister",          "ReadWriteMultipleRegisters",
      "ReadDeviceIdentification", "Custom"};
  return fmt::format("{}(0x{:02X})", kNames[request.index()], modbus::function_code(request));
}

// Values 8 to 14 are the ones status_word forms from fault kinds 0 to 6. An unknown value gives an
// empty view, which describe_evcs_register prints as "Unknown(n)".
std::string_view status_name(std::uint16_t v) {
  switch (v) {
    case 0: return "Disconnected";
    case 1: return "Connected";
    case 2: return "Charging";
    case 3: return "Charged";
    case 4: return "WaitSun";
    case 5: return "WaitRFID";
    case 6: return "WaitStart";
    case 7: return "LowSoC";
    case 8: return "GroundError";
    case 9: return "WeldedContactor";
    case 10: return "CPShorted";
    case 11: return "EarthLeakage";
    case 12: return "Undervoltage";
    case 13: return "Overvoltage";
    case 14: return "Overtemperature";
    case 21: return "StartCharge";
    case 22: return "SwitchTo3P";
    case 23: return "SwitchTo1P";
    case 24: return "StopCharging";
    default: return {};
  }
}

// The names stand for the values from 0 up: with two names, 1 gives the second and 2 gives
// "Unknown(2)".
std::string enumerated(std::uint16_t v, std::initializer_list<std::string_view> names) {
  if (v < names.size()) return std::string(names.begin()[v]);
  return fmt::format("Unknown({})", v);
}

}  // namespace

// Built on first use and then shared, so the reference stays good for callers that keep it while
// the program runs.
const logging::LogContext& log_context() {
  static const logging::LogContext ctx{"modbus_server"};
  return ctx;
}

namespace detail {

// A Reader keeps one clock reading per request, so a write from another connection can carry a
// later time than `now`; such an entry is new and counts. The limit itself is excluded: at exactly
// 30 s an override has expired.
bool pending_fresh(const PendingRegisterWrites::Entry& e, ports::MonoTime now, ports::Duration limit) {
  if (now < e.written_at) return true;
  return now - e.written_at < limit;
}

bool valid_name(std::string_view name) {
  return is_valid_utf8(name) && !has_control_character(name);
}

}  // namespace detail

// ------------------------------------------------------------ pending store

// A write that is being stored now and not yet marked is one that a read
// (get) came before.
std::optional<PendingRegisterWrites::Entry> PendingRegisterWrites::get_marked(std::size_t slot) const {
  // The mark was tested without the lock, so the entry may have been removed since; the result is
  // then empty, as for an unmarked register.
  std::shared_lock lk(mu_);
  return entries_[slot];
}

// Entry first, mark second, both under the exclusive lock, so a set mark leads a reader to a
// stored entry. Register 5100 has slot 100, which is bit 36 of marks_[1].
void PendingRegisterWrites::put(std::uint16_t reg, std::uint16_t value, ports::MonoTime at) {
  if (reg < kFirstRegister || reg > kLastRegister) return;
  const std::size_t slot = reg - kFirstRegister;
  std::unique_lock lk(mu_);
  entries_[slot] = Entry{value, at};
  marks_[slot / 64].fetch_or(std::uint64_t{1} << (slot % 64), std::memory_order_release);
}

void PendingRegisterWrites::remove_if_same(std::uint16_t reg, const Entry& seen) {
  if (reg < kFirstRegister || reg > kLastRegister) return;
  const std::size_t slot = reg - kFirstRegister;
  std::unique_lock lk(mu_);
  auto& entry = entries_[slot];
  // Value and time must both match, so a repeat of the same value at a later time counts as a new
  // write and stays.
  if (entry && *entry == seen) {
    entry.reset();
    marks_[slot / 64].fetch_and(~(std::uint64_t{1} << (slot % 64)), std::memory_order_release);
  }
}

// Counts the entries themselves under the lock rather than the marks; expired entries count until
// a read removes them.
std::size_t PendingRegisterWrites::size() const {
  std::shared_lock lk(mu_);
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const auto& e) {
    return e.has_value();
  }));
}

// ------------------------------------------------------------ identity values

std::uint32_t firmware_version(bool control_panel) {
  return control_panel ? kControlPanelFirmwareVersion : kFirmwareVersion;
}

// The enumerator's number becomes part of the identity, so renumbering EvcsModel would change what
// the GX sees and put the names in describe_evcs_register out of step.
std::uint16_t product_id(config::EvcsModel model) {
  return static_cast<std::uint16_t>(0xC023 + static_cast<std::uint16_t>(model));
}

// A value outside the enumerators gets the plain "EVCS".
std::string_view model_label(config::EvcsModel model) {
  switch (model) {
    case config::EvcsModel::Evcs32aV2: return "EVCS 32A V2 (with display)";
    case config::EvcsModel::Ac22: return "AC22 (no display)";
    case config::EvcsModel::Ac22e: return "AC22E (with display)";
    case config::EvcsModel::Ac22ns: return "AC22NS (no screen)";
    case config::EvcsModel::Evcs32aNsV2: return "EVCS 32A NS V2 (no screen)";
  }
  return "EVCS";
}

config::GxSettingsView gx_settings_view(const driver::EvcsView& evcs) {
  config::GxSettingsView v;
  v.min_current = evcs.min_current;
  v.auto_mode_type = evcs.auto_mode_type;
  v.auto_mode = evcs.auto_mode;
  v.phase = evcs.phase;
  v.protection = evcs.protection;
  return v;
}

// The reverse of serial_word and custom_name_registers: 0x4F43 becomes "CO". Only zero bytes at
// the end are dropped as padding; one in the middle stays in the text.
std::string decode_register_string(std::span<const std::uint16_t> words) {
  std::string bytes;
  bytes.reserve(words.size() * 2);
  for (std::uint16_t w : words) {
    bytes.push_back(static_cast<char>(w & 0xFF));
    bytes.push_back(static_cast<char>(w >> 8));
  }
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  return utf8_lossy(bytes);
}

std::array<std::uint16_t, 22> custom_name_registers(const driver::DriverSnapshot& snapshot) {
  // The default stands in only for an unset name. A name that is set but empty is sent as 22 zero
  // words.
  const std::string_view name = snapshot.evcs.custom_name ? std::string_view(*snapshot.evcs.custom_name)
                                                          : kDefaultCustomName;
  std::array<std::uint8_t, 44> buf{};
  std::size_t used = 0;
  for (std::size_t i = 0; i < name.size();) {
    const Utf8Char c = utf8_decode_at(name, i);
    const std::size_t n = c.valid() ? c.length : 1;  // a stray byte counts as one character
    // Stops rather than cutting a character: with 43 bytes used, a two-byte character would need
    // 45, so the last byte stays zero. Stopping, not skipping, also keeps shorter characters
    // further on from closing the gap.
    if (used + n > buf.size()) break;
    for (std::size_t k = 0; k < n; ++k) buf[used++] = static_cast<std::uint8_t>(name[i + k]);
    i += n;
  }
  std::array<std::uint16_t, 22> words{};
  for (std::size_t i = 0; i < words.size(); ++i) {
    words[i] = static_cast<std::uint16_t>(buf[2 * i] | (buf[2 * i + 1] << 8));
  }
  return words;
}

// Builds log text only and never affects an answer. Register 5018 with word 163 gives
// "ActualCurrent[5018] = 16.3 A (raw=163)".
std::string describe_evcs_register(std::uint16_t reg, std::uint16_t word) {
  std::string_view name;
  std::string value;
  const auto unit = [&](std::string_view u) { value = fmt::format("{} {}", word, u); };
  if (reg >= 5001 && reg <= 5006) {
    name = "Serial";
    unit("char pair");
  } else if (reg >= kNameFirst && reg <= kNameLast) {
    name = "CustomName";
    unit("char pair");
  } else {
    switch (reg) {
      case 5000:
        name = "ProductID";
        // The bounds keep the index within the five names; other words are printed in hex.
        if (word >= 0xC023 && word <= 0xC027) {
          static constexpr std::array<std::string_view, 5> kModels = {"EVCS_32A_V2", "AC22", "AC22E", "AC22NS",
                                                                      "EVCS_32A_NS_V2"};
          value = std::string(kModels[word - 0xC023]);
        } else {
          value = fmt::format("0x{:04X}", word);
        }
        break;
      case 5007: name = "FirmwareVersionHi"; unit("u16"); break;
      case 5008: name = "FirmwareVersionLo"; unit("u16"); break;
      case 5009: name = "Mode"; value = enumerated(word, {"Manual", "Auto", "Scheduled"}); break;
      case 5010: name = "StartStop"; value = enumerated(word, {"Stop", "Start"}); break;
      case 5011: name = "PowerL1"; unit("W"); break;
      case 5012: name = "PowerL2"; unit("W"); break;
      case 5013: name = "PowerL3"; unit("W"); break;
      case 5014: name = "PowerTotal"; unit("W"); break;
      case 5015: {
        name = "Status";
        auto s = status_name(word);
        value = s.empty() ? fmt::format("Unknown({})", word) : std::string(s);
        break;
      }
      case 5016: name = "SetCurrent"; unit("A"); break;
      case 5017: name = "MaxCurrent"; unit("A"); break;
      case 5018: name = "ActualCurrent"; value = fmt::format("{:.1f} A", word * 0.1); break;
      case 5019: name = "SessionTimeHi"; unit("s (high word)"); break;
      case 5020: name = "SessionTimeLo"; unit("s (low word)"); break;
      case 5021: name = "SessionEnergy"; unit("kWh*100"); break;
      case 5022: name = "SessionCost"; unit("cost*100"); break;
      case 5023: name = "EnergyForwardHi"; unit("kWh*100 (high word)"); break;
      case 5024: name = "EnergyForwardLo"; unit("kWh*100 (low word)"); break;
      case 5025: name = "CPVoltage"; value = fmt::format("{:.1f} V*100", word * 0.01); break;
      case 5026: name = "Position"; value = enumerated(word, {"ACOutput", "ACInput"}); break;
      case 5049: name = "AutoStart"; value = enumerated(word, {"Disabled", "Enabled"}); break;
      case 5050: name = "EnableDisplay"; value = enumerated(word, {"Disabled", "Enabled"}); break;
      case 5062: name = "MinCurrent"; unit("A"); break;
      case 5065:
        name = "AutoModeType";
        value = enumerated(word, {"FeedIn", "BatteryPowered", "GxControlled"});
        break;
      case 5094:
      case 5095: name = "Errors"; unit("bitmap"); break;
      case 5096:
      case 5097: name = "Warnings"; unit("bitmap"); break;
      case 5098: name = "Notification"; unit("always 0"); break;
      default: break;
    }
  }
  if (name.empty()) {
    // Shows an unnamed register in several readings, since its scale is not known here: 65436
    // appears as signed -100, /10 as 6543.6 and /100 as 654.36.
    return fmt::format("UNKNOWN[{}] = raw={} (signed={}, /10={:.1f}, /100={:.2f})", reg, word,
                       static_cast<std::int16_t>(word), word / 10.0, word / 100.0);
  }
  return fmt::format("{}[{}] = {} (raw={})", name, reg, value, word);
}

// ------------------------------------------------------------ the handler

namespace {

// Everything but a read of holding registers.
ModbusAnswer other_request(const EvcsServiceContext& ctx, const modbus::Request& request) {
  // Refused like any unsupported function, but logged with its start and count.
  if (const auto* r = std::get_if<modbus::ReadInputRegisters>(&request)) {
    if (debug_enabled()) {
      log_debug(log_context(), fmt::format("ReadInputRegisters: start={} count={}", r->address, r->quantity));
    }
    return exception(request, modbus::exception::kIllegalFunction);
  }
  if (const auto* w = std::get_if<modbus::WriteSingleRegister>(&request)) {
    // A single write takes the same path as a multiple one, as a span of one word. The address is
    // passed on as it came, and an error code from write_evcs_registers becomes the exception.
    const std::array<std::uint16_t, 1> words{w->value};
    auto done = write_evcs_registers(ctx, w->address, words);
    if (!done) return exception(request, done.error());
    return modbus::WriteSingleRegisterResponse{w->address, w->value};
  }
  if (const auto* w = std::get_if<modbus::WriteMultipleRegisters>(&request)) {
    // Capped before narrowing, because 65536 values would otherwise wrap to a count of 0.
    const auto count = static_cast<std::uint16_t>(std::min<std::size_t>(w->values.size(), 0xFFFF));
    if (debug_enabled()) {
      log_debug(log_context(), fmt::format("WriteMultipleRegisters: start={} count={}", w->address, count));
    }
    // Same order as in read_holding: range_ok needs a count of at least 1.
    if (count == 0) return exception(request, modbus::exception::kIllegalDataValue);
    if (!range_ok(w->address, count)) return exception(request, modbus::exception::kIllegalDataAddress);
    auto done = write_evcs_registers(ctx, w->address, w->values);
    if (!done) return exception(request, done.error());
    // The echo carries only the address and the count, not the values.
    return modbus::WriteMultipleRegistersResponse{w->address, count};
  }
  if (debug_enabled()) {
    log_debug(log_context(), fmt::format("Unsupported Modbus function: {}", request_debug(request)));
  }
  return exception(request, modbus::exception::kIllegalFunction);
}

}  // namespace

// For callers without a connection: the state lives for this one request, so nothing is reused
// between calls.
ModbusAnswer handle_modbus_request(const EvcsServiceContext& ctx, const modbus::Request& request) {
  EvcsConnectionState state;
  handle_modbus_request(ctx, request, state);
  return std::move(state.answer);
}

void handle_modbus_request(const EvcsServiceContext& ctx, const modbus::Request& request,
                           EvcsConnectionState& state) {
  if (const auto* r = std::get_if<modbus::ReadHoldingRegisters>(&request)) {
    read_holding(ctx, request, r->address, r->quantity, state);
    return;
  }
  // Replaces only the answer. The snapshot words in the state stay valid, since pending writes are
  // not part of them.
  state.answer = other_request(ctx, request);
}

// Sees what the GX would see, so a fresh pending name shows here, and while the lifetime energy is
// pending both reads are refused and the result is none.
std::optional<EvcsIdentity> modbus_identity_reader(const EvcsServiceContext& ctx) {
  const auto head = handle_modbus_request(ctx, modbus::ReadHoldingRegisters{5000, 9});
  const auto* first = std::get_if<modbus::ReadRegistersResponse>(&head);
  if (!first) return std::nullopt;
  const auto tail = handle_modbus_request(ctx, modbus::ReadHoldingRegisters{kNameFirst, 22});
  const auto* name = std::get_if<modbus::ReadRegistersResponse>(&tail);
  // The size test keeps the subtractions below from wrapping. With the nine words of 5000-5008,
  // word 0 is the product, 1 to 6 the serial, and 7 and 8 the firmware.
  if (!name || first->words.size() < 3) return std::nullopt;
  const auto& w = first->words;
  EvcsIdentity id;
  id.product_id = w.front();
  id.firmware = (static_cast<std::uint32_t>(w[w.size() - 2]) << 16) | w.back();
  id.serial = decode_register_string(std::span(w).subspan(1, w.size() - 3));
  id.name = decode_register_string(name->words);
  return id;
}

}  // namespace corvane::modbus_server
