// The JSON field writers: each adds one typed member to a JSON object under
// construction, replacing a member of the same key. A float that is not
// finite and an absent optional value are written as null; a 32-bit float is
// widened to 64 bits first (6.1f is written 6.099999904632568).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/evcs_config.hpp"

namespace corvane::web {

void insert_bool_field(nlohmann::json& object, std::string_view key, bool value);
void insert_u8_field(nlohmann::json& object, std::string_view key, std::uint8_t value);
void insert_u16_field(nlohmann::json& object, std::string_view key, std::uint16_t value);
void insert_u32_field(nlohmann::json& object, std::string_view key, std::uint32_t value);
void insert_u64_field(nlohmann::json& object, std::string_view key, std::uint64_t value);
void insert_i16_field(nlohmann::json& object, std::string_view key, std::int16_t value);
void insert_i32_field(nlohmann::json& object, std::string_view key, std::int32_t value);
void insert_f32_field(nlohmann::json& object, std::string_view key, float value);
void json_map_insert_f64(nlohmann::json& object, std::string_view key, double value);
void insert_str_field(nlohmann::json& object, std::string_view key, std::string_view value);

void insert_opt_bool_field(nlohmann::json& object, std::string_view key, std::optional<bool> value);
void insert_opt_u8_field(nlohmann::json& object, std::string_view key, std::optional<std::uint8_t> value);
void insert_opt_u16_field(nlohmann::json& object, std::string_view key, std::optional<std::uint16_t> value);
void insert_opt_u64_field(nlohmann::json& object, std::string_view key, std::optional<std::uint64_t> value);
void insert_opt_i64_field(nlohmann::json& object, std::string_view key, std::optional<std::int64_t> value);
void insert_opt_f32_field(nlohmann::json& object, std::string_view key, std::optional<float> value);
void json_map_insert_opt_f64(nlohmann::json& object, std::string_view key, std::optional<double> value);
void insert_opt_str_field(nlohmann::json& object, std::string_view key, const std::optional<std::string>& value);

// Member "valid_time_s": the value, or null.
void insert_valid_time_s(nlohmann::json& object, std::optional<std::uint32_t> value);
// "three_phase" (0), "single_phase" (1), "single_or_three_phase" (2).
void insert_phase_mode_field(nlohmann::json& object, std::string_view key, config::PhaseMode value);
// Member "kind" with the variant's name.
void insert_kind_tag(nlohmann::json& object, std::string_view name);

// The value of a 32-bit float widened, null when not finite.
nlohmann::json json_f32_value(float value);
// The value of a 64-bit float, null when not finite.
nlohmann::json json_f64_value(double value);

}  // namespace corvane::web
