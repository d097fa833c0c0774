/*
 * Builds anonymous-style reports from coarse classes: each dimension is a short word taken from a
 * fixed choice, or the leading two numbers of a version text. new_report() fills the start-up
 * dimensions from the build, the configured charger and two files on the device, and leaves the
 * rest at "unknown" for later polls to fill in. next_report() carries a template's dimensions over
 * under a fresh id. The parsing functions keep no state and answer unusable text with a class word
 * instead of an error.
 */
#include "product_metrics/dimensions.hpp"

#include <sys/random.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <random>

#include "charger_adapters/factory/families.hpp"
#include "core/ascii_text.hpp"
#include "core/unicode_space.hpp"
#include "core/uuid.hpp"
#include "core/version.hpp"

namespace corvane::product_metrics {

namespace {

// getrandom() may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
// goes on from `got` until all n bytes are there. On false the buffer may be partly filled, which
// is why new_report_id() then writes every byte again.
bool fill_random(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const auto r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// The first line of the file: up to the first line feed, one trailing
// carriage return dropped; none when the file cannot be read.
std::optional<std::string> first_line(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  // An empty file sets only the fail bit, not the bad bit, so it yields an empty line, which
  // parse_version_family() turns into "unknown".
  std::getline(in, line);
  if (in.bad()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::string_view build_channel() {
  return "stable";
}

std::string_view build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "x86";
#else
  return "other";
#endif
}

std::string_view adapter_class(const config::ChargerIntegration& integration) {
  return charger_adapters::family_of(integration).metrics_name;
}

std::string new_report_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (!fill_random(bytes.data(), bytes.size())) {
    // getrandom only fails before the kernel's pool is ready on very old
    // kernels; the id then comes from the library's device.
    std::random_device device;
    // The device gives a whole unsigned int per call; the cast keeps its low 8 bits.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
  }
  return uuid_v4_text(bytes);
}

Report new_report(const config::ChargerIntegration& integration, const Platform& platform) {
  Report r;
  r.dimensions = {
      {"version", std::string(version())},
      {"channel", std::string(build_channel())},
      {"platform", "linux"},
      {"architecture", std::string(build_architecture())},
      {"venus_version", "unknown"},
      {"adapter", std::string(adapter_class(integration))},
      {"model", "unknown"},
      {"firmware", "unknown"},
      {"current_control", "unknown"},
      {"enable_control", "unknown"},
      {"phase_switching", "unknown"},
  };
  // The mere existence of the machine file decides the platform; its content is not read. The
  // version file is consulted only then, and "venus_version" stays "unknown" when it cannot be
  // read.
  struct stat meta {};
  if (::stat(platform.machine_file.c_str(), &meta) == 0) {
    r.dimensions["platform"] = "venus";
    if (auto line = first_line(platform.version_file))
      r.dimensions["venus_version"] = parse_version_family(*line);
  }
  r.report_id = new_report_id();
  r.schema_version = 1;
  return r;
}

Report next_report(const Report& template_report) {
  Report r;
  r.schema_version = template_report.schema_version;
  r.report_id = new_report_id();
  r.dimensions = template_report.dimensions;
  return r;
}

std::string parse_version_family(std::string_view text) {
  text = core::trim_unicode_space(text);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  for (;;) {
    const auto dot = text.find('.');
    if (count == parts.size()) return "unknown";
    // Without a further dot, `dot` is npos and substr() takes the whole rest, so the last part is
    // stored before the loop ends.
    parts[count++] = text.substr(0, dot);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Turns away a text without a dot, such as "3". "3." passes this test but fails below on its
  // empty second part.
  if (count != 2 && count != 3) return "unknown";
  for (std::size_t i = 0; i < count; ++i) {
    const auto part = parts[i];
    if (part.empty() || part.size() > 3) return "unknown";
    for (char c : part) {
      if (c < '0' || c > '9') return "unknown";
    }
  }
  // The third part has been checked but is dropped, so "3.70.1" and "3.70.9" share the family
  // "3.70".
  std::string family(parts[0]);
  family += '.';
  family += parts[1];
  return family;
}

// The table order decides when a text holds several needles, and the needles must be lower case
// because only the text is lowered. "go-e Charger" gives "goe"; an empty text gives "other", while
// no text at all gives "unknown".
std::string_view model_class(const std::optional<std::string>& product_name) {
  if (!product_name) return "unknown";
  static constexpr std::pair<std::string_view, std::string_view> kModels[] = {
      {"eve", "eve"},     {"p30", "p30"},  {"p40", "p40"},       {"warp2", "warp2"},
      {"warp3", "warp3"}, {"go-e", "goe"}, {"peblar", "peblar"},
  };
  // Case-insensitive search for the ASCII needles, without a lowered copy.
  const std::string_view text = *product_name;
  for (const auto& [needle, cls] : kModels) {
    // Skips needles longer than the text; for the others `i` stops where the needle still fits, so
    // text[i + j] stays in range.
    if (text.size() < needle.size()) continue;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
      std::size_t j = 0;
      while (j < needle.size() && ascii_lower(text[i + j]) == needle[j]) ++j;
      if (j == needle.size()) return cls;
    }
  }
  return "other";
}

std::string_view support_class(ports::CapabilitySupport support) {
  switch (support) {
    case ports::CapabilitySupport::Supported:
      return "supported";
    case ports::CapabilitySupport::Unsupported:
      return "unsupported";
    case ports::CapabilitySupport::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace corvane::product_metrics
