// The revisions of the settings: short fingerprints that guard concurrent
// edits, one of the schedule and one of the whole configuration. The
// configuration read hands both out, a save may name the revisions its
// sender last saw, and a save whose expected revision differs from the one
// held at that moment is refused.
//
// The schedule revision depends on the schedule items alone: the first 8
// bytes, in lower-case hexadecimal, of the SHA-256 digest of the revision
// text, a compact JSON text of the items written in key order (not the
// sorted order of the JSON object of the configuration).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/schedule_config.hpp"

namespace corvane::config {

struct Config;

// Response header of the configuration read; request header of a save.
inline constexpr std::string_view kScheduleRevisionHeader = "x-corvane-schedule-revision";
inline constexpr std::string_view kExpectedScheduleRevisionHeader = "x-corvane-expected-schedule-revision";

// The refusal of a save whose expected revision differs (status 409).
inline constexpr std::string_view kScheduleChangedError =
    "The schedule was changed elsewhere, so this change was not saved. Review the current schedule and make "
    "the change again.";
inline constexpr std::string_view kScheduleChangedReason = "schedule_changed";

// The revision text of the items: {"items":[{...},...]} with every item's
// eleven entries in key order, no white space; a number that is absent or
// not finite is null.
std::string schedule_revision_text(std::span<const ScheduleItem> items);

// The revision: 16 lower-case hexadecimal characters. Cannot fail.
std::string schedule_revision(std::span<const ScheduleItem> items);

// The number forms of the revision text: the shortest decimal form that
// reads back to the same value of the width; plain for leading-digit
// exponents -5..15 (-6..12 for 32 bits) with ".0" on whole numbers, else
// exponent form with a signed exponent (1e+16, 1.5e-7); zero as 0.0 and
// -0.0. Not-finite values are the callers' business (null).
std::string revision_number_text(double value);
std::string revision_number_text(float value);

// The configuration revision: the same fingerprint over the whole
// configuration as the configuration read shows it (its JSON form with the
// secrets blanked, so that the revision tells nothing of them). A settings
// page that read one revision and saves over another would put back what
// was changed elsewhere in between, so such a save is refused.
inline constexpr std::string_view kConfigRevisionHeader = "x-corvane-config-revision";
inline constexpr std::string_view kExpectedConfigRevisionHeader = "x-corvane-expected-config-revision";
inline constexpr std::string_view kConfigChangedError =
    "The settings were changed elsewhere since this page read them, so this change was not saved. Review the "
    "current settings and save your change again.";
inline constexpr std::string_view kConfigChangedReason = "config_changed";

// The revision of a configuration: 16 lower-case hexadecimal characters.
std::string config_revision(const Config& config);

// The revision a save expects, from the value of its request header:
// nothing (no check) when the header is missing or holds only white space;
// otherwise the value trimmed of spaces and tabs, or U+FFFD, which matches
// no revision, when it holds anything but tab and the characters from space
// to tilde. Read the same way for both revisions.
std::optional<std::string> expected_revision(std::optional<std::string_view> header_value);

}  // namespace corvane::config
