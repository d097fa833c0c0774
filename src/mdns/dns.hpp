// DNS messages as multicast DNS uses them: questions and resource records of
// the types a DNS-SD responder and browser need (A, PTR, TXT, SRV, plus any
// other type carried as raw data). Names are dotted texts ending in "." with
// "." and "\" inside a label escaped by a backslash.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane::mdns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;

struct Question {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  bool unicast_response = false;  // the top bit of the class
};

struct Record {
  std::string name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  bool cache_flush = false;  // the top bit of the class
  std::uint32_t ttl = 0;
  // By type: PTR target / SRV target; SRV port; TXT strings; A address.
  std::string target;
  std::uint16_t port = 0;
  std::vector<std::string> txt;
  std::array<std::uint8_t, 4> a{};
  std::vector<std::uint8_t> raw;  // the data of any other type
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;  // 0x8400 for an authoritative response
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & 0x8000) != 0; }
};

// Splits a dotted name into its labels (escapes resolved); fails on an
// empty label inside the name or a label longer than 63 bytes.
Result<std::vector<std::string>, std::string> split_name(std::string_view name);
// Escapes "." and "\" of one label.
std::string escape_label(std::string_view label);

// Case-insensitive (ASCII) comparison of two names.
bool same_name(std::string_view a, std::string_view b);

// Fails when a name or a TXT string does not fit its field.
Result<std::vector<std::uint8_t>, std::string> encode(const Message& message);
// The data of one record as it goes on the wire, names uncompressed.
Result<std::vector<std::uint8_t>, std::string> encode_rdata(const Record& record);
// Fails on any truncated or malformed part (compression loops included).
Result<Message, std::string> decode(std::span<const std::uint8_t> bytes);

}  // namespace corvane::mdns
