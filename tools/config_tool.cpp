// corvane_config_tool: runs "config.yaml" of a data directory through the
// service's own loading path, for black-box tests and for looking at a file
// by hand. Prints one JSON object on standard output.
//
//   corvane_config_tool load DATA_DIR
//       Config::load: {"outcome": "loaded" | "no file" | "error",
//       "error": display text or null, "config": the configuration or null}
//   corvane_config_tool start DATA_DIR
//       what a start of the service does with its configuration, in the
//       data directory DATA_DIR: the start-up configuration step (load,
//       repair, migrate and persist, or web-only recovery), the web account
//       copy, and the defaults written when there was no file:
//       {"outcome": "defaults_only" | "loaded" | "recovery" | "error",
//       "error": the error that ends the start-up or null, "config",
//       "report": the migration report in its stored form or null,
//       "recovery": the recovery record or null}
//
// The exit status is 0 whenever the object was printed, 2 on bad usage.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/model.hpp"
#include "config/startup/config_step.hpp"
#include "config/web_account_copy.hpp"
#include "core/data_dir.hpp"

namespace {

using namespace corvane;
using nlohmann::ordered_json;

int usage() {
  std::fputs(
      "usage: corvane_config_tool load DATA_DIR\n"
      "       corvane_config_tool start DATA_DIR\n",
      stderr);
  return 2;
}

// Secrets are not shown: a non-empty one reads "<secret>".
void hide(ordered_json& object, const char* key) {
  if (object.is_object() && object.contains(key) && object[key].is_string() &&
      !object[key].get_ref<const std::string&>().empty()) {
    object[key] = "<secret>";
  }
}

ordered_json config_json(const config::Config& c) {
  auto j = c.to_json_value();
  if (!j) return nullptr;
  ordered_json out = ordered_json::parse(j->dump());
  hide(out["web"], "password");
  hide(out["updates"], "access_token");
  hide(out["charger_integration"], "password");
  hide(out["charger_integration"], "token");
  return out;
}

ordered_json outcome(std::string_view kind, const AppError* error, const config::Config* config) {
  ordered_json out;
  out["outcome"] = kind;
  out["error"] = error ? ordered_json(error->to_string()) : ordered_json(nullptr);
  out["config"] = config ? config_json(*config) : ordered_json(nullptr);
  return out;
}

ordered_json load(const std::filesystem::path& path) {
  auto r = config::Config::load(path);
  if (!r) return outcome("error", &r.error(), nullptr);
  if (!*r) return outcome("no file", nullptr, nullptr);
  return outcome("loaded", nullptr, &**r);
}

std::string_view kind_name(config::startup::ConfigLoadKind kind) {
  switch (kind) {
    case config::startup::ConfigLoadKind::DefaultsOnly:
      return "defaults_only";
    case config::startup::ConfigLoadKind::Loaded:
      return "loaded";
    case config::startup::ConfigLoadKind::Recovery:
      return "recovery";
  }
  return "?";
}

ordered_json recovery_json(const config::startup::ConfigRecovery& r) {
  ordered_json out;
  out["path"] = r.path;
  out["stage"] = r.stage;
  out["error"] = r.error;
  out["reason"] = r.reason;
  out["auth_trusted"] = r.auth_trusted;
  out["local_reset_required"] = r.local_reset_required;
  return out;
}

// The steps of a start that concern the configuration, in the order the
// service runs them.
ordered_json start(const std::filesystem::path& data_dir) {
  // The built-in state file lies in the data directory, as for the service.
  ::setenv("CORVANE_DATA_DIR", data_dir.c_str(), 1);
  if (auto made = core::create_private_dir(data_dir); !made) {
    ordered_json out = outcome("error", &made.error(), nullptr);
    out["report"] = nullptr;
    out["recovery"] = nullptr;
    return out;
  }
  const auto path = data_dir / "config.yaml";
  auto step = config::startup::load_config_with_recovery(path, {data_dir, /*on_gx=*/false});
  if (!step) {
    ordered_json out = outcome("error", &step.error(), nullptr);
    out["report"] = nullptr;
    out["recovery"] = nullptr;
    return out;
  }
  // Failures of these two only warn in the service.
  (void)config::save_web_account_copy(path, step->config.web);
  if (step->kind == config::startup::ConfigLoadKind::DefaultsOnly) (void)step->config.save(path);

  ordered_json out = outcome(kind_name(step->kind), nullptr, &step->config);
  out["report"] = ordered_json::parse(step->report.to_json_text());
  out["recovery"] = step->recovery ? recovery_json(*step->recovery) : ordered_json(nullptr);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  std::string_view mode = argv[1];
  const std::filesystem::path data_dir = argv[2];
  ordered_json out;
  if (mode == "load") {
    out = load(data_dir / "config.yaml");
  } else if (mode == "start") {
    out = start(data_dir);
  } else {
    return usage();
  }
  std::cout << out.dump(2, ' ', false, ordered_json::error_handler_t::replace) << '\n';
  return 0;
}
