// corvane_config_tool: runs "config.yaml" of a data directory through the
// service's own loading path, for black-box tests and for looking at a file
// by hand. Prints one JSON object on standard output.
//
//   corvane_config_tool load DATA_DIR
//       Config::load: {"outcome": "loaded" | "no file" | "error",
//       "error": display text or null, "config": the configuration or null}
//   corvane_config_tool start DATA_DIR
//       what a start does with the file so far: load the document, reset
//       unreadable or invalid settings with notices, validate, normalise;
//       the object above plus "changed" and "report" (the migration report
//       with this start's notices, in its stored form)
//
// The exit status is 0 whenever the object was printed, 2 on bad usage.

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/io/load.hpp"
#include "config/model.hpp"
#include "config/startup/repair.hpp"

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

ordered_json start(const std::filesystem::path& path) {
  auto document = config::load_config_value(path);
  if (!document) return outcome("error", &document.error(), nullptr);
  if (!*document) return outcome("no file", nullptr, nullptr);
  auto repaired = config::startup::repair_config_document(std::move(**document), path);
  if (!repaired) return outcome("error", &repaired.error(), nullptr);
  ordered_json out;
  if (auto valid = repaired->config.validate(); !valid) {
    out = outcome("error", &valid.error(), &repaired->config);
  } else {
    repaired->config.normalize();
    out = outcome("loaded", nullptr, &repaired->config);
  }
  out["changed"] = repaired->changed;
  out["report"] = ordered_json::parse(repaired->report.to_json_text());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return usage();
  std::string_view mode = argv[1];
  const std::filesystem::path path = std::filesystem::path(argv[2]) / "config.yaml";
  ordered_json out;
  if (mode == "load") {
    out = load(path);
  } else if (mode == "start") {
    out = start(path);
  } else {
    return usage();
  }
  std::cout << out.dump(2, ' ', false, ordered_json::error_handler_t::replace) << '\n';
  return 0;
}
