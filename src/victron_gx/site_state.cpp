/*
 * Holds the latest GX site values behind one lock and turns the MQTT reader's slots into such a
 * values record. A store completes the new set from the held one, replaces it and restarts its
 * age; a snapshot copies it out with a freshness judged at that moment. Both first drop values
 * that have grown too old, so no timer is needed for that.
 */
#include "victron_gx/site_state.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::victron_gx {

namespace {

// The clock is read before the lock is taken, so another thread's store may have set a later time
// than `now`; that counts as zero elapsed, not as a negative age.
ports::Duration elapsed_since(ports::MonoTime since, ports::MonoTime now) {
  return now > since ? now - since : ports::Duration::zero();
}

// Truncated toward zero, then saturated to the signed 32-bit range (NaN is 0).
std::int32_t whole(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  // The range is checked before the cast, since casting a double outside it is undefined: 3e9
  // gives 2147483647, -2.9 gives -2.
  if (t <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (t >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(t);
}

template <class T>
T whole_clamped(double v) {
  // The maximum of T must fit 32 signed bits. For std::uint8_t, -3 gives 0 and 300 gives 255.
  const std::int32_t w = whole(v);
  return static_cast<T>(std::clamp<std::int32_t>(w, 0, std::numeric_limits<T>::max()));
}

std::int32_t saturating_sum(std::int32_t a, std::int32_t b, std::int32_t c) {
  const std::int64_t s = std::int64_t{a} + b + c;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(s, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

GxSiteState::GxSiteState(std::shared_ptr<const ports::Clock> clock)
    : clock_(std::move(clock)), updated_at_(clock_->now_monotonic()) {}

// The caller holds `mu_`. `updated_at_` stays as it is, so the age keeps counting from the last
// store after the values are gone.
void GxSiteState::clear_if_stale(ports::MonoTime now) const {
  if (!has_values_ || elapsed_since(updated_at_, now) <= kClearAfter) return;
  values_ = GxSiteValues{};
  has_values_ = false;
  ++stale_resets_;
}

void GxSiteState::store(GxSiteValues values) {
  const auto now = clock_->now_monotonic();
  std::lock_guard lk(mu_);
  // Cleared first, so a set older than 120 s passes on neither its seen flags nor its input
  // source.
  clear_if_stale(now);
  values.pv_on_grid_seen = values.pv_on_grid_w != 0 || values_.pv_on_grid_seen;
  values.pv_on_output_seen = values.pv_on_output_w != 0 || values_.pv_on_output_seen;
  values.dc_pv_seen = values.dc_pv_w != 0 || values_.dc_pv_seen;
  if (values.active_input_source) {
    // The unsigned cast makes negative codes large: 0 to 3 mean an input is present, while -1
    // becomes 65535 and means none.
    values.ac_input_present = static_cast<std::uint16_t>(*values.active_input_source) < 4;
  } else {
    values.active_input_source = values_.active_input_source;
    values.ac_input_present = values_.ac_input_present;
  }
  values_ = values;
  updated_at_ = now;
  has_values_ = true;
  ever_stored_ = true;
  ++store_count_;
}

GxSiteSnapshot GxSiteState::snapshot() const {
  const auto now = clock_->now_monotonic();
  std::lock_guard lk(mu_);
  clear_if_stale(now);
  const auto elapsed = elapsed_since(updated_at_, now);
  GxSiteSnapshot s;
  if (has_values_) {
    s.link = elapsed <= kFreshFor ? GxLinkState::Fresh : GxLinkState::Stale;
  } else {
    s.link = elapsed <= kClearAfter ? GxLinkState::Waiting : GxLinkState::Lost;
  }
  if (ever_stored_) {
    s.age_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  s.values = values_;
  s.stale_resets = stale_resets_;
  s.store_count = store_count_;
  s.source_connected = source_connected_;
  return s;
}

void GxSiteState::set_source_connected(bool connected) {
  std::lock_guard lk(mu_);
  source_connected_ = connected;
}

GxSiteValues build_site_snapshot(const GxSiteSlots& slot, std::uint8_t inverter_kind) {
  GxSiteValues v;
  // The slots are added before truncation: three of 0.6 W give 1 W, not 0.
  v.pv_on_output_w = whole(slot[0] + slot[1] + slot[2]);
  v.pv_on_grid_w = whole(slot[3] + slot[4] + slot[5]);
  v.dc_pv_w = whole(slot[20]);
  v.pv_total_w = std::max(saturating_sum(v.pv_on_output_w, v.pv_on_grid_w, v.dc_pv_w), 0);
  v.grid_l1_w = whole(slot[9]);
  v.grid_l2_w = whole(slot[10]);
  v.grid_l3_w = whole(slot[11]);
  v.grid_w = saturating_sum(v.grid_l1_w, v.grid_l2_w, v.grid_l3_w);
  // Each phase is floored at 0 before the sum, so a negative reading does not lower the total.
  v.consumption_l1_w = std::max(whole(slot[6]), 0);
  v.consumption_l2_w = std::max(whole(slot[7]), 0);
  v.consumption_l3_w = std::max(whole(slot[8]), 0);
  v.consumption_w = saturating_sum(v.consumption_l1_w, v.consumption_l2_w, v.consumption_l3_w);
  v.battery_voltage_v = slot[13];
  v.battery_current_a = slot[14];
  v.battery_power_w = whole(slot[15]);
  // Rounded before the conversion, which would truncate: 54.6 becomes 55.
  v.battery_soc_percent = whole_clamped<std::uint8_t>(std::round(slot[16]));
  v.battery_state = whole_clamped<std::uint8_t>(slot[17]);
  const std::int32_t source = whole(slot[12]);
  // A code outside 16 bits becomes 32767, which `store` takes as no AC input.
  v.active_input_source =
      source >= std::numeric_limits<std::int16_t>::min() && source <= std::numeric_limits<std::int16_t>::max()
          ? static_cast<std::int16_t>(source)
          : std::int16_t{32767};
  v.inverter_input_current_limit_a = slot[21];
  v.battery_temperature_c = slot[25];
  v.system_state = whole_clamped<std::uint16_t>(slot[22]);
  v.inverter_high_temperature_alarm = whole_clamped<std::uint8_t>(slot[23]);
  v.inverter_overload_alarm = whole_clamped<std::uint8_t>(slot[24]);
  v.inverter_kind = inverter_kind;
  return v;
}

}  // namespace corvane::victron_gx
