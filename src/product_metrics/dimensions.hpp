// The dimensions of a report, each reduced to a class: how a new report is
// made, and the rules that turn version texts, model names and capabilities
// into classes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/charger_integration.hpp"
#include "ports/charger.hpp"
#include "product_metrics/report.hpp"

namespace corvane::product_metrics {

// The GX's own files that tell the platform and its Venus OS version.
struct Platform {
  std::filesystem::path machine_file = "/etc/venus/machine";
  std::filesystem::path version_file = "/opt/victronenergy/version";
};

// The release channel and processor class of this build.
std::string_view build_channel();
std::string_view build_architecture();

// The adapter class of a configured charger type ("demo" for the demo
// charger).
std::string_view adapter_class(const config::ChargerIntegration& integration);

// A new report id: 16 random bytes from the system as a version-4 UUID text.
std::string new_report_id();

// A report with a new id, the start-up dimensions and no counters.
Report new_report(const config::ChargerIntegration& integration, const Platform& platform);
// A report with a new id, the template's dimensions and schema version, and
// no counters.
Report next_report(const Report& template_report);

// "3.70" from " v3.70.1\n"; "unknown" unless two or three parts of 1 to 3
// ASCII digits remain after trimming and one leading lower-case "v".
std::string parse_version_family(std::string_view text);

// The class of the charger's model text: the first of "eve", "p30", "p40",
// "warp2", "warp3", "go-e" (class "goe"), "peblar" that the lower-cased text
// contains, else "other"; "unknown" without a text.
std::string_view model_class(const std::optional<std::string>& product_name);

// "supported", "unsupported" or "unknown".
std::string_view support_class(ports::CapabilitySupport support);

}  // namespace corvane::product_metrics
