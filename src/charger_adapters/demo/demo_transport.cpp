/*
 * Answers Modbus register reads and writes from memory, with the vehicle state taken from the demo
 * state file. Each exchange first awaits current_state, which rereads the file only when its stamp
 * has changed or could not be taken. Offline makes the exchange fail, otherwise registers or write
 * does the work. mu_ guards the two simulated settings and the cached state, and is released
 * before any co_await.
 */
#include "charger_adapters/demo/demo_transport.hpp"

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cmath>

#include "core/version.hpp"
#include "runtime/blocking_pool.hpp"

namespace corvane::charger_adapters {

namespace {

// Two characters per register, first character in the high byte, padded
// with zero bytes; `index` counts registers from the first one of the text.
std::uint16_t text_word(std::string_view text, std::size_t index) {
  // Bytes past the end read as 0, so "A" gives 0x4100 and "B1" gives 0x4231. The cast to an
  // unsigned byte stops a negative char from spilling ones into the high byte.
  auto byte = [&](std::size_t i) -> std::uint16_t {
    return i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
  };
  return static_cast<std::uint16_t>((byte(2 * index) << 8) | byte(2 * index + 1));
}

// In the default status mapping "A" becomes 0 and both "B1" and "B2" become 1. The empty Offline
// text is not served, since read_registers fails before building any words.
std::string_view status_text(DemoState state) {
  switch (state) {
    case DemoState::Disconnected:
      return "A";
    case DemoState::Connected:
      return "B1";
    case DemoState::Ready:
      return "B2";
    case DemoState::Offline:
      return "";
  }
  return "";
}

AppError offline() {
  return AppError::io("Demo charger is offline");
}

}  // namespace

DemoTransport::DemoTransport(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

Words DemoTransport::registers(DemoState state, std::uint8_t slave, std::uint16_t address,
                               std::uint16_t count) const {
  Words out;
  std::lock_guard lk(mu_);
  // Eight characters are what the four firmware registers, 123 to 126, can hold; a shorter version
  // is padded with zeros.
  const std::string_view firmware = version().substr(0, 8);
  // The counter is 32 bits wide so that it cannot wrap at the top of the address space. A read of
  // two registers at 0xFFFF returns one word.
  for (std::uint32_t a = address; a < std::uint32_t{address} + count && a <= 0xFFFF; ++a) {
    // Addresses and units without a simulated value read as 0 instead of failing, which is also
    // how the measurements stay at zero.
    std::uint16_t w = 0;
    if (slave == kSocketUnit) {
      if (a >= 1201 && a <= 1205)
        w = text_word(status_text(state), a - 1201);
      else if (a == 1210 || a == 1211)
        w = amps_config_[a - 1210];
      else if (a == 1215)
        w = phases_;
    } else if (slave == kStationUnit) {
      if (a >= 117 && a <= 118)
        w = text_word("DEMO", a - 117);
      else if (a >= 123 && a <= 126)
        w = text_word(firmware, a - 123);
      else if (a >= 157 && a <= 163)
        w = text_word("DEMO-ZERO-LOAD", a - 157);
    }
    out.push_back(w);
  }
  return out;
}

// A poll makes several exchanges a second or two apart from the next poll's;
// a hand-off to the blocking pool for each would wake threads for nothing
// while the file stays as it is.
boost::asio::awaitable<DemoState> DemoTransport::current_state() {
  const auto path = data_dir_ / kDemoStateFile;
  struct stat st {};
  std::optional<FileStamp> stamp;
  // The stat runs on the calling thread; only reading and parsing the file goes to the blocking
  // pool.
  if (::stat(path.c_str(), &st) == 0) {
    // Size and modification time alone could miss a change. The inode shows a replaced file, and
    // the change time shows an edit whose modification time was set back.
    stamp = FileStamp{true,
                      static_cast<std::uint64_t>(st.st_dev),
                      static_cast<std::uint64_t>(st.st_ino),
                      static_cast<std::uint64_t>(st.st_size),
                      std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                      std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
  } else if (errno == ENOENT) {
    // A missing file gets a stamp too, so its Disconnected state is cached like any other.
    stamp = FileStamp{};
  }
  // After any other stat failure there is no stamp: the cache is neither used nor filled, and the
  // file is tried again on the next exchange.
  if (stamp) {
    std::lock_guard lk(mu_);
    if (cached_ && cached_->stamp == *stamp) co_return cached_->state;
  }
  // The lambda captures `this`, so the transport must outlive the read.
  DemoState state = co_await runtime::spawn_blocking([this] { return load_demo_state(data_dir_); });
  // A change between the look and the read shows as another stamp next time.
  std::lock_guard lk(mu_);
  if (stamp) {
    cached_ = Cached{*stamp, state};
  } else {
    cached_.reset();
  }
  co_return state;
}

boost::asio::awaitable<AppResult<Words>> DemoTransport::read_registers(std::uint8_t slave,
                                                                       std::uint16_t address,
                                                                       std::uint16_t count) {
  DemoState state = co_await current_state();
  // A read sets the flag both ways, whereas write can only clear it; after an offline spell it is
  // the next good read that raises it again.
  online_ = state != DemoState::Offline;
  if (state == DemoState::Offline) co_return Err(offline());
  co_return registers(state, slave, address, count);
}

AppResult<void> DemoTransport::write(DemoState state, std::uint8_t slave, std::uint16_t address,
                                     const Words& values) {
  if (state == DemoState::Offline) {
    online_ = false;
    return Err(offline());
  }
  // Both halves must come in one write, high word first: 16 A is 0x4180, 0x0000. A write to either
  // register alone falls through to the read-only error.
  if (slave == kSocketUnit && address == 1210 && values.size() == 2) {
    float amps = std::bit_cast<float>((std::uint32_t{values[0]} << 16) | values[1]);
    // 0 and 32 are both accepted. The isfinite test is needed for NaN, which would pass both
    // comparisons.
    if (!std::isfinite(amps) || amps < 0.0f || amps > 32.0f) {
      return Err(AppError::config("Invalid demo current limit"));
    }
    std::lock_guard lk(mu_);
    // The words are kept as received, so reading them back returns the same bits.
    amps_config_ = {values[0], values[1]};
    return {};
  }
  // A phase count other than 1 or 3 also ends in the read-only error.
  if (slave == kSocketUnit && address == 1215 && values.size() == 1 && (values[0] == 1 || values[0] == 3)) {
    std::lock_guard lk(mu_);
    phases_ = values[0];
    return {};
  }
  return Err(AppError::config("Demo measurements are read-only"));
}

// `values` is taken by value so that it lives in the coroutine frame while the state is awaited.
boost::asio::awaitable<AppResult<void>> DemoTransport::write_registers(std::uint8_t slave,
                                                                       std::uint16_t address, Words values) {
  DemoState state = co_await current_state();
  co_return write(state, slave, address, values);
}

boost::asio::awaitable<AppResult<void>> DemoTransport::write_register(std::uint8_t slave,
                                                                      std::uint16_t address,
                                                                      std::uint16_t value) {
  DemoState state = co_await current_state();
  // One word holding `value`. Sharing write means that a single-register write can set the phases
  // but not the current limit.
  Words values(1, value);
  co_return write(state, slave, address, values);
}

}  // namespace corvane::charger_adapters
