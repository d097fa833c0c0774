// Register values to numbers and texts and back. Multi-word values are most
// significant word first; texts are two bytes per register, high byte first.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "charger_adapters/definition/charger_definition.hpp"
#include "charger_adapters/modbus_transport/words.hpp"
#include "core/error.hpp"

namespace corvane::charger_adapters {

// The point's number: absent without words, for a string point, or with
// fewer words than the point's count. The first `count` words are cut into
// chunks of the type's width; the first whole chunk is decoded and scaled
// (when the point is scaled). NaN and infinities pass through.
std::optional<double> decode_number(const DataPoint& point, std::span<const std::uint16_t> words);
std::optional<double> decode_number(const DataPoint& point, const Words& words);
std::optional<double> decode_number(const DataPoint& point, const std::optional<Words>& words);

// The bytes of the words with every zero byte skipped, checked as UTF-8 and
// trimmed of white space. Invalid UTF-8 is AppError::Modbus "Invalid UTF-8
// string: ..." naming where the fault lies.
AppResult<std::string> decode_text(std::span<const std::uint16_t> words);

// The words of a value for the point: non-finite values, integers out of the
// type's range, string points and a width other than the point's count fail
// with AppError::Modbus.
AppResult<Words> encode_number(const DataPoint& point, double value);

}  // namespace corvane::charger_adapters
