#include "web/response/json_fields.hpp"

#include <cmath>

namespace corvane::web {

namespace {
nlohmann::json& slot(nlohmann::json& object, std::string_view key) { return object[std::string(key)]; }
}  // namespace

nlohmann::json json_f32_value(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

nlohmann::json json_f64_value(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

void insert_bool_field(nlohmann::json& o, std::string_view key, bool value) { slot(o, key) = value; }
void insert_u8_field(nlohmann::json& o, std::string_view key, std::uint8_t value) {
  slot(o, key) = static_cast<std::uint64_t>(value);
}
void insert_u16_field(nlohmann::json& o, std::string_view key, std::uint16_t value) {
  slot(o, key) = static_cast<std::uint64_t>(value);
}
void insert_u32_field(nlohmann::json& o, std::string_view key, std::uint32_t value) {
  slot(o, key) = static_cast<std::uint64_t>(value);
}
void insert_u64_field(nlohmann::json& o, std::string_view key, std::uint64_t value) { slot(o, key) = value; }
void insert_i16_field(nlohmann::json& o, std::string_view key, std::int16_t value) {
  slot(o, key) = static_cast<std::int64_t>(value);
}
void insert_i32_field(nlohmann::json& o, std::string_view key, std::int32_t value) {
  slot(o, key) = static_cast<std::int64_t>(value);
}
void insert_f32_field(nlohmann::json& o, std::string_view key, float value) { slot(o, key) = json_f32_value(value); }
void json_map_insert_f64(nlohmann::json& o, std::string_view key, double value) {
  slot(o, key) = json_f64_value(value);
}
void insert_str_field(nlohmann::json& o, std::string_view key, std::string_view value) {
  slot(o, key) = std::string(value);
}

void insert_opt_bool_field(nlohmann::json& o, std::string_view key, std::optional<bool> value) {
  slot(o, key) = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}
void insert_opt_u8_field(nlohmann::json& o, std::string_view key, std::optional<std::uint8_t> value) {
  slot(o, key) = value ? nlohmann::json(static_cast<std::uint64_t>(*value)) : nlohmann::json(nullptr);
}
void insert_opt_u16_field(nlohmann::json& o, std::string_view key, std::optional<std::uint16_t> value) {
  slot(o, key) = value ? nlohmann::json(static_cast<std::uint64_t>(*value)) : nlohmann::json(nullptr);
}
void insert_opt_u64_field(nlohmann::json& o, std::string_view key, std::optional<std::uint64_t> value) {
  slot(o, key) = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}
void insert_opt_i64_field(nlohmann::json& o, std::string_view key, std::optional<std::int64_t> value) {
  slot(o, key) = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}
void insert_opt_f32_field(nlohmann::json& o, std::string_view key, std::optional<float> value) {
  slot(o, key) = value ? json_f32_value(*value) : nlohmann::json(nullptr);
}
void json_map_insert_opt_f64(nlohmann::json& o, std::string_view key, std::optional<double> value) {
  slot(o, key) = value ? json_f64_value(*value) : nlohmann::json(nullptr);
}
void insert_opt_str_field(nlohmann::json& o, std::string_view key, const std::optional<std::string>& value) {
  slot(o, key) = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

void insert_valid_time_s(nlohmann::json& o, std::optional<std::uint32_t> value) {
  slot(o, "valid_time_s") = value ? nlohmann::json(static_cast<std::uint64_t>(*value)) : nlohmann::json(nullptr);
}

void insert_phase_mode_field(nlohmann::json& o, std::string_view key, config::PhaseMode value) {
  std::string_view name = "three_phase";
  switch (value) {
    case config::PhaseMode::ThreePhase:
      name = "three_phase";
      break;
    case config::PhaseMode::SinglePhase:
      name = "single_phase";
      break;
    case config::PhaseMode::SingleOrThreePhase:
      name = "single_or_three_phase";
      break;
  }
  slot(o, key) = std::string(name);
}

void insert_kind_tag(nlohmann::json& o, std::string_view name) { slot(o, "kind") = std::string(name); }

}  // namespace corvane::web
