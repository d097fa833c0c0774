/*
 * Polls a GX over one Modbus TCP connection and turns its raw registers into site values. run()
 * drives everything: it connects when connection_ is empty, calls poll() and sleeps out the rest
 * of the cycle, and a failed connect or poll leads through a warning and a pause back to
 * connecting. poll() fetches each block through read_register_block(), hands the inverter block to
 * take_inverter_block() or search_inverter_failed(), and stores what gx_values_from_registers()
 * makes of the words. The inverter search lives in inverter_, apart from the connection, so a
 * reconnect resumes it where it stood.
 */
#include "victron_gx/modbus_poller.hpp"

#include <limits>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "modbus/codec.hpp"
#include "modbus/connection.hpp"
#include "runtime/timeout.hpp"

namespace corvane::victron_gx {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Must equal the start of the Multi rows in kGxInverterCandidates: take_inverter_block() tells the
// two register layouts apart by this number alone.
constexpr std::uint16_t kMultiBlockStart = 4522;

struct SystemBlock {
  std::uint16_t start;
  std::uint16_t count;
};
// Registers 808 to 826; the last one is the active input source, so a shorter count would put
// at(826) past the end.
constexpr SystemBlock kBlock808{808, 19};
constexpr SystemBlock kBlock830{830, 4};
constexpr SystemBlock kBlock840{840, 7};
constexpr SystemBlock kBlock850{850, 1};

// Offsets of the five readings in an inverter block: current limit, state,
// high-temperature alarm, overload alarm, temperature.
struct InverterOffsets {
  std::size_t limit, state, high_temperature, overload, temperature;
};
// Offsets count from the candidate's start. In the 22x40 block offset 39 is register 61, and in
// the 4522x17 block offset 16 is register 4538; both are the last word read, so the candidate
// counts cannot shrink without changing these.
constexpr InverterOffsets kVeBusOffsets{0, 9, 12, 14, 39};
constexpr InverterOffsets kMultiOffsets{0, 8, 10, 16, 6};

// Reads the word as two's complement: 65526 (0xFFF6) becomes -10.
std::int16_t signed_word(std::uint16_t w) {
  return static_cast<std::int16_t>(w);
}

std::uint8_t low_byte(std::uint16_t w) {
  return static_cast<std::uint8_t>(w & 0xFF);
}

// An exception answer means the server replied and refused, so it keeps its own kind; other
// failures are reported as transport errors.
GxModbusError failure_error(const modbus::Failure& failure) {
  if (const auto* e = std::get_if<modbus::ExceptionAnswer>(&failure)) {
    return {GxModbusError::Kind::Exception, std::string(modbus::exception_text(e->code))};
  }
  return {GxModbusError::Kind::Transport, modbus::describe(failure)};
}

// Connects `socket` to the first address of `host` that takes the
// connection; the last error when none does.
asio::awaitable<boost::system::error_code> connect_any(std::shared_ptr<tcp::socket> socket, std::string host,
                                                       std::uint16_t port) {
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  // A literal address needs no lookup; only when parsing fails is the host resolved as a name.
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(address, port);
  } else {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (rec) co_return rec;
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // Stands as the result when the lookup succeeds but yields no address, so an empty list is not
  // taken for a connection.
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    last = co_await modbus::connect_cloexec(*socket, endpoint);
    if (!last) break;
  }
  co_return last;
}

}  // namespace

std::string GxModbusError::text() const {
  switch (kind) {
    case Kind::NotConnected:
      return "not connected";
    case Kind::ConnectFailed:
      return fmt::format("connect failed: {}", cause);
    case Kind::Timeout:
      return fmt::format("no response within {}s", GxModbusLink::kStepTimeout.count());
    case Kind::Exception:
      return fmt::format("Modbus exception: {}", cause);
    case Kind::Transport:
      return fmt::format("transport error: {}", cause);
    case Kind::ShortResponse:
      return fmt::format("expected {} registers, received {}", expected, received);
  }
  return cause;
}

GxModbusLink::GxModbusLink(std::string host, std::uint16_t port, std::uint8_t unit_id,
                           std::shared_ptr<GxSiteState> state, std::shared_ptr<const ports::Clock> clock,
                           std::shared_ptr<ports::Timer> timer, logging::LogContext log)
    : host_(std::move(host)),
      port_(port),
      unit_id_(unit_id),
      state_(std::move(state)),
      clock_(std::move(clock)),
      timer_(std::move(timer)),
      log_(std::move(log)) {}

// Defined here because the header only forward-declares modbus::Connection, and the unique_ptr
// needs the complete type to delete it.
GxModbusLink::~GxModbusLink() = default;
GxModbusLink::GxModbusLink(GxModbusLink&&) noexcept = default;
GxModbusLink& GxModbusLink::operator=(GxModbusLink&&) noexcept = default;

void GxModbusLink::disconnect() {
  if (connection_) connection_->close();
  connection_.reset();
}

asio::awaitable<Result<void, GxModbusError>> GxModbusLink::connect() {
  disconnect();
  // connect_any() takes the shared pointer and the host by value, so its own frame keeps both
  // alive while it runs.
  auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  std::string host = host_;
  // Strips the brackets of an IPv6 literal, which make_address does not accept: "[::1]" becomes
  // "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::uint16_t port = port_;
  auto r = co_await runtime::timeout(timer_->sleep(kStepTimeout), connect_any(socket, host, port));
  // Two layers of result: an empty outer one means the timer ran out first, while the inner error
  // code is the outcome of the connect itself.
  if (!r) co_return Err(GxModbusError{GxModbusError::Kind::Timeout, {}});
  if (*r) co_return Err(GxModbusError{GxModbusError::Kind::ConnectFailed, modbus::io_failure(*r).text});
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  // Set only once the connect has succeeded, because run() takes a non-null connection_ to mean
  // connected.
  connection_ = std::make_unique<modbus::Connection>(std::move(*socket), unit_id_);
  co_return Result<void, GxModbusError>{};
}

asio::awaitable<Result<std::vector<std::uint16_t>, GxReadFailure>> GxModbusLink::read_register_block(
    std::uint8_t unit, std::uint16_t start, std::uint16_t count) {
  if (!connection_) co_return Err(GxReadFailure{start, count, {GxModbusError::Kind::NotConnected, {}}});
  // The system registers and the inverter candidates sit at different units behind the same
  // connection, so the unit is set before each read.
  connection_->set_unit_id(unit);
  auto r = co_await runtime::timeout(timer_->sleep(kStepTimeout),
                                     connection_->read_holding_registers(start, count));
  if (!r) co_return Err(GxReadFailure{start, count, {GxModbusError::Kind::Timeout, {}}});
  auto outcome = std::move(*r);
  if (!outcome) co_return Err(GxReadFailure{start, count, failure_error(outcome.error())});
  // Callers index the words without checking bounds, and this exact match is what lets them.
  if (outcome->size() != count) {
    co_return Err(GxReadFailure{
        start,
        count,
        {GxModbusError::Kind::ShortResponse, {}, count, static_cast<std::uint16_t>(outcome->size())}});
  }
  co_return std::move(*outcome);
}

// Stores the raw words; sign and scale are applied in gx_values_from_registers(). The words must
// be the candidate's full block. The candidate index stays put, so the next cycle reads the same
// unit again.
void GxModbusLink::take_inverter_block(const GxInverterCandidate& c, const std::vector<std::uint16_t>& w) {
  const bool multi = c.start == kMultiBlockStart;
  const auto& at = multi ? kMultiOffsets : kVeBusOffsets;
  inverter_.misses = 0;
  inverter_.kind = multi ? kInverterMulti : kInverterVeBus;
  inverter_.current_limit = w[at.limit];
  inverter_.state = w[at.state];
  inverter_.high_temperature_alarm = w[at.high_temperature];
  inverter_.overload_alarm = w[at.overload];
  inverter_.temperature = w[at.temperature];
  inverter_.unit_id = c.unit_id;
  // Logged only on the change from not found to found, hence before the flag is set.
  if (!inverter_.found) logging::log_info(log_, fmt::format("Found inverter unit-id: {}", c.unit_id));
  inverter_.found = true;
}

// Moves the search on by one candidate and keeps the old readings for a while, so a brief dropout
// does not show as zeros. The kind and unit_id are left alone and still describe the last inverter
// that answered.
void GxModbusLink::search_inverter_failed(const GxInverterCandidate& c, const GxModbusError& error) {
  logging::log_debug(log_, fmt::format("Inverter unit-id {} is not responding: {}", c.unit_id, error.text()));
  if (inverter_.found)
    logging::log_info(log_, fmt::format("Inverter unit-id {} stopped responding", c.unit_id));
  inverter_.found = false;
  inverter_.candidate = (inverter_.candidate + 1) % kGxInverterCandidates.size();
  // Nine misses in a row keep the readings and the tenth clears them. With ten candidates, that is
  // one full pass over the list without an answer.
  if (++inverter_.misses > 9) {
    inverter_.current_limit = 0;
    inverter_.state = 0;
    inverter_.high_temperature_alarm = 0;
    inverter_.overload_alarm = 0;
    inverter_.temperature = 0;
    inverter_.misses = 0;
  }
}

// A failure of the 808, 840 or 850 block ends the cycle with nothing stored. Only one inverter
// candidate is tried per cycle, so an absent inverter costs at most one step timeout each time.
asio::awaitable<Result<void, GxReadFailure>> GxModbusLink::poll() {
  auto b808 = co_await read_register_block(unit_id_, kBlock808.start, kBlock808.count);
  if (!b808) co_return Err(std::move(b808).error());
  auto b830 = co_await read_register_block(unit_id_, kBlock830.start, kBlock830.count);
  // None of the values stored below come from this block, so its failure is logged and the cycle
  // goes on.
  if (!b830) {
    const auto& f = b830.error();
    logging::log_debug(log_, fmt::format("GX read of {}x{} failed: {}", f.start, f.count, f.error.text()));
  }
  auto b840 = co_await read_register_block(unit_id_, kBlock840.start, kBlock840.count);
  if (!b840) co_return Err(std::move(b840).error());
  auto b850 = co_await read_register_block(unit_id_, kBlock850.start, kBlock850.count);
  if (!b850) co_return Err(std::move(b850).error());

  const auto& candidate = kGxInverterCandidates[inverter_.candidate % kGxInverterCandidates.size()];
  auto block = co_await read_register_block(candidate.unit_id, candidate.start, candidate.count);
  if (block) {
    take_inverter_block(candidate, *block);
  } else {
    // Does not fail the cycle: the system values are still stored, together with whatever inverter
    // readings are being held.
    search_inverter_failed(candidate, block.error().error);
  }

  state_->store(gx_values_from_registers(*b808, *b840, (*b850)[0], inverter_));
  co_return Result<void, GxReadFailure>{};
}

GxSiteValues gx_values_from_registers(const std::vector<std::uint16_t>& r808,
                                      const std::vector<std::uint16_t>& r840, std::uint16_t r850,
                                      const GxInverterSearch& inverter) {
  // Lets the lines below use register numbers: at(817) is r808[9].
  auto at = [&](std::uint16_t reg) { return r808[reg - 808]; };
  GxSiteValues v;
  // Summed in 32 bits, as three words can reach 196605, beyond what 16 bits hold.
  v.pv_on_output_w = std::int32_t{at(808)} + at(809) + at(810);
  v.pv_on_grid_w = std::int32_t{at(811)} + at(812) + at(813);
  v.dc_pv_w = r850;
  v.pv_total_w = v.pv_on_output_w + v.pv_on_grid_w + v.dc_pv_w;
  v.consumption_l1_w = at(817);
  v.consumption_l2_w = at(818);
  v.consumption_l3_w = at(819);
  v.consumption_w = v.consumption_l1_w + v.consumption_l2_w + v.consumption_l3_w;
  // Grid power can be negative, unlike consumption: the word 65036 is -500 W.
  v.grid_l1_w = signed_word(at(820));
  v.grid_l2_w = signed_word(at(821));
  v.grid_l3_w = signed_word(at(822));
  v.grid_w = v.grid_l1_w + v.grid_l2_w + v.grid_l3_w;
  v.active_input_source = signed_word(at(826));
  // Voltage arrives in tenths: 523 is 52.3 V.
  v.battery_voltage_v = r840[0] / 10.0;
  v.battery_current_a = signed_word(r840[1]) / 10.0;
  v.battery_power_w = signed_word(r840[2]);
  v.battery_soc_percent = low_byte(r840[3]);
  v.battery_state = low_byte(r840[4]);
  // The sign depends on the layout: the word 65535 is -0.1 A for VE.Bus but 6553.5 A for Multi or
  // a kind not yet known.
  v.inverter_input_current_limit_a = inverter.kind == kInverterVeBus
                                         ? signed_word(inverter.current_limit) / 10.0
                                         : inverter.current_limit / 10.0;
  v.battery_temperature_c = signed_word(inverter.temperature) / 10.0;
  v.system_state = inverter.state;
  v.inverter_high_temperature_alarm = low_byte(inverter.high_temperature_alarm);
  v.inverter_overload_alarm = low_byte(inverter.overload_alarm);
  v.inverter_kind = inverter.kind;
  v.inverter_found = inverter.found;
  v.inverter_unit_id = inverter.unit_id;
  return v;
}

void GxModbusLink::retry_warning(const std::string& text) {
  const auto note = attempts_.failed(*clock_);
  logging::log_with(
      note.level, log_,
      fmt::format("{} (attempt {}); retrying in {}s", text, note.failures, kRetryDelay.count()));
}

asio::awaitable<void> GxModbusLink::run() {
  for (;;) {
    if (!connection_) {
      auto c = co_await connect();
      if (!c) {
        retry_warning(fmt::format("GX connection failed: {}", c.error().text()));
        state_->set_source_connected(false);
        co_await timer_->sleep(kRetryDelay);
        continue;
      }
      logging::log_debug(log_, "Connected to the GX Modbus TCP server");
      state_->set_source_connected(true);
    }
    // Taken before the reads so that their duration comes off the pause.
    const auto cycle_start = clock_->now_monotonic();
    auto r = co_await poll();
    if (!r) {
      const auto& f = r.error();
      retry_warning(fmt::format("GX read of {}x{} failed: {}", f.start, f.count, f.error.text()));
      // A failed system read of whatever kind, even an exception answer, drops the connection, so
      // the next round starts afresh with connect().
      disconnect();
      state_->set_source_connected(false);
      co_await timer_->sleep(kRetryDelay);
      continue;
    }
    // Only a completed poll ends the run of failures, so a server that accepts connections but
    // fails the reads keeps adding to the attempt count.
    if (const auto failed = attempts_.succeeded())
      logging::log_info(log_, fmt::format("GX data restored after {} failed attempt(s)", failed));
    const auto spent = clock_->now_monotonic() - cycle_start;
    // A cycle that took 300 ms sleeps 700 ms; one that took a second or longer is followed at once
    // by the next, with no catching up.
    if (spent < kCyclePeriod) co_await timer_->sleep(kCyclePeriod - spent);
  }
}

// Takes the link by value so that the coroutine frame owns it and its connection for as long as
// the task exists.
asio::awaitable<void> run_gx_modbus_poller(GxModbusLink link) {
  co_await link.run();
}

}  // namespace corvane::victron_gx
