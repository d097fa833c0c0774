#include "config/startup/recovery.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/address_checks.hpp"
#include "config/file_paths.hpp"
#include "config/instance.hpp"
#include "config/integration_checks.hpp"
#include "config/io/json_doc.hpp"
#include "config/io/load.hpp"
#include "config/io/record.hpp"
#include "config/io/sections.hpp"
#include "config/io/yaml_reader.hpp"
#include "config/loading.hpp"
#include "config/payload.hpp"
#include "config/save.hpp"
#include "config/startup/repair.hpp"
#include "config/web_account_copy.hpp"
#include "core/ascii_text.hpp"
#include "core/text.hpp"
#include "core/unicode_space.hpp"
#include "logging/log.hpp"

namespace corvane::config::startup {

namespace {

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The "web" entry of the configuration file, read on its own (tags
// unwrapped) and setting by setting, so that one that does not read (a port
// of 70000) takes no other with it.
struct FileWebEntry {
  // The settings that read, the others at their built-in values; the
  // sign-in (auth_enabled, username, password) only as a whole.
  WebConfig web;
  // Whether a sign-in setting is there but does not read: the file names
  // an account that recovery cannot take.
  bool account_unreadable = false;
  // How the address settings came out: one that does not read stands for
  // no address (and no port).
  FieldTaken host = FieldTaken::Absent;
  FieldTaken port = FieldTaken::Absent;
};

std::optional<FileWebEntry> file_web_entry(const std::filesystem::path& config_path) {
  auto text = read_config_file(config_path);
  if (!text || !*text || !is_valid_utf8(**text)) return std::nullopt;
  auto doc = parse_yaml_document(**text, YamlTags::Unwrap);
  if (!doc || !doc->is_map()) return std::nullopt;
  const DocValue* web = doc->find("web");
  if (!web || !(web->is_map() || web->is_null())) return std::nullopt;
  FileWebEntry out;
  if (web->is_null()) return out;
  const auto& spec = web_config_spec();
  const auto taken = read_each_field(web->as_map(), spec, out.web);
  const auto field = [&](std::string_view key) { return taken[WebConfig::field_from_key(key)]; };
  for (const std::string_view key : {"auth_enabled", "username", "password"}) {
    if (field(key) == FieldTaken::Unreadable) out.account_unreadable = true;
  }
  if (out.account_unreadable) {
    const WebConfig built_in;
    out.web.auth_enabled = built_in.auth_enabled;
    out.web.username = built_in.username;
    out.web.password = built_in.password;
  }
  out.host = field("host");
  out.port = field("port");
  return out;
}

// Backs up the file being given up on and replaces the report with the
// preservation notice (without a backup for a file too large to copy).
// Failures leave the file (and the old report) as they are.
void preserve_invalid_file(const std::filesystem::path& config_path) {
  auto preserved = [&]() -> AppResult<void> {
    auto backup = backup_config_file(config_path);
    if (!backup && file_refusal_of(backup.error()) == FileRefusal::TooLarge) {
      // Not copied, as larger than a start reads: the file stays in place,
      // and no backup of an earlier file stands for it.
      return MigrationReport::save(MigrationReport::path_for(config_path),
                                   MigrationReport{{std::string(kNoticePreserved)}, std::nullopt});
    }
    if (!backup) return Err(std::move(backup).error());
    MigrationReport report{{std::string(kNoticePreserved)}, *backup};
    return MigrationReport::save(MigrationReport::path_for(config_path), report);
  }();
  if (!preserved) {
    LOG_WARN(kBootstrapTarget, "Could not back up invalid configuration; original remains untouched",
             logging::display("error", preserved.error().to_string()));
  }
}

// The value of the built-in settings at `at` in their JSON form; none where
// they hold nothing there.
std::optional<DocValue> default_at(const nlohmann::json& defaults, const KeyPath& at) {
  const nlohmann::json* v = &defaults;
  for (const auto& seg : at.segments()) {
    const auto* key = std::get_if<std::string>(&seg);
    if (!key || !v->is_object()) return std::nullopt;
    auto it = v->find(*key);
    if (it == v->end()) return std::nullopt;
    v = &*it;
  }
  return doc_from_json(*v);
}

// The value at `at` of the document, creating the mappings on the way (a
// missing or non-mapping section becomes an empty one); none where a list
// position is missing.
DocValue* place_in(DocValue& document, const KeyPath& at) {
  DocValue* v = &document;
  for (const auto& seg : at.segments()) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      if (!v->is_map()) *v = DocValue::map();
      if (!v->find(*key)) v->set(*key, DocValue());
      v = v->find(*key);
    } else if (v->is_seq() && std::get<std::size_t>(seg) < v->as_seq().size()) {
      v = &v->as_seq()[std::get<std::size_t>(seg)];
    } else {
      return nullptr;
    }
  }
  return v;
}

KeyPath prefix_of(const KeyPath& at, std::size_t depth) {
  KeyPath out;
  for (std::size_t i = 0; i < depth; ++i) {
    const auto& seg = at.segments()[i];
    if (const auto* key = std::get_if<std::string>(&seg)) {
      out.push_key(*key);
    } else {
      out.push_index(std::get<std::size_t>(seg));
    }
  }
  return out;
}

// Puts the built-in value in place of the one at `at` (given as it was
// found, or missing), or, where the built-in settings hold none there (a
// schedule window, a charger's own setting), leaves the value out; where
// neither changes anything, the closest enclosing value that can be. Gives
// the place that took its default, none when that would be the document
// itself.
std::optional<KeyPath> take_default(DocValue& document, const KeyPath& at, const nlohmann::json& defaults) {
  for (std::size_t depth = at.segments().size(); depth > 0; --depth) {
    const KeyPath place = prefix_of(at, depth);
    if (auto value = default_at(defaults, place)) {
      const std::size_t parent_depth = depth - 1;
      DocValue* parent = place_in(document, prefix_of(at, parent_depth));
      const auto* key = std::get_if<std::string>(&at.segments()[depth - 1]);
      if (parent && key && (parent->is_map() || parent->is_null())) {
        if (!parent->is_map()) *parent = DocValue::map();
        const DocValue* now = parent->find(*key);
        if (!now || !(*now == *value)) {
          parent->erase(*key);
          parent->set(*key, std::move(*value));
          return place;
        }
      }
      continue;
    }
    DocValue* parent = place_in(document, prefix_of(at, depth - 1));
    if (!parent) continue;
    const auto& last = at.segments()[depth - 1];
    if (const auto* key = std::get_if<std::string>(&last)) {
      if (parent->erase(*key)) return place;
    } else if (parent->is_seq() && std::get<std::size_t>(last) < parent->as_seq().size()) {
      auto& items = parent->as_seq();
      items.erase(items.begin() + static_cast<std::ptrdiff_t>(std::get<std::size_t>(last)));
      return place;
    }
  }
  return std::nullopt;
}

// A check's dotted field (schedule.items.0.max_price_per_kwh) as a place in
// the document: a number inside a list is a position.
KeyPath place_of_field(const DocValue& document, std::string_view field) {
  KeyPath out;
  const DocValue* at = &document;
  while (!field.empty()) {
    const auto dot = field.find('.');
    const std::string_view part = field.substr(0, dot);
    field = dot == std::string_view::npos ? std::string_view{} : field.substr(dot + 1);
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), index);
    const bool number = !part.empty() && ec == std::errc() && end == part.data() + part.size();
    if (at && at->is_seq() && number) {
      out.push_index(index);
      at = index < at->as_seq().size() ? &at->as_seq()[index] : nullptr;
    } else {
      out.push_key(part);
      at = at ? at->find(part) : nullptr;
    }
  }
  return out;
}

}  // namespace

// The places left out so far, named as the file has them: an item taken out
// of a list moves the items after it up, so a later place inside that list
// is counted back to its position in the file. A place that covers places
// named before (a schedule window after one of its settings) replaces them.
class LeftOut {
 public:
  void add(const KeyPath& place) {
    KeyPath in_file;
    for (const auto& segment : place.segments()) {
      if (const auto* key = std::get_if<std::string>(&segment)) {
        in_file.push_key(*key);
        continue;
      }
      std::size_t index = std::get<std::size_t>(segment);
      for (const std::size_t gone : taken_from_[dotted_key(in_file)]) {
        if (gone <= index) ++index;
      }
      in_file.push_index(index);
    }
    const std::string key = dotted_key(in_file);
    if (const auto* index = std::get_if<std::size_t>(&in_file.segments().back())) {
      KeyPath list = in_file;
      list.pop();
      auto& gone = taken_from_[dotted_key(list)];
      gone.insert(std::upper_bound(gone.begin(), gone.end(), *index), *index);
    }
    std::erase_if(keys, [&key](const std::string& named) {
      return named.size() > key.size() && named.starts_with(key) && named[key.size()] == '.';
    });
    keys.push_back(key);
  }
  std::vector<std::string> keys;

 private:
  std::map<std::string, std::vector<std::size_t>> taken_from_;
};

std::optional<KeptSettings> keep_readable_settings(DocValue document,
                                                   const std::filesystem::path& config_path,
                                                   const StartupContext& context) {
  if (!document.is_map()) return std::nullopt;
  auto config_dir = config_path.parent_path();
  if (config_dir.empty()) config_dir = ".";
  // The version says how the file was written; what follows is read the
  // same way whichever it names.
  document.erase("schema_version");
  const auto defaults = Config::default_config(Config::Defaults::WithoutChargerAddress).to_json_value();
  if (!defaults) return std::nullopt;
  KeptSettings out;
  LeftOut left;
  for (int fault = 0; fault <= kMaxKeptFaults; ++fault) {
    // The state file beside the configuration where none (or none that
    // passes its check) is given, as the start-up's own reading has it.
    if (!document.find("persistence_path"))
      document.set("persistence_path", DocValue(path_display(config_dir / "state.json")));
    std::optional<KeyPath> left_out;
    auto read = parse_config_with_path(document, Config::Defaults::WithoutChargerAddress);
    if (!read) {
      // The whole place of the value where the reader knows it (inside a
      // charger's settings or the Auto-mode keys), else the key path.
      const ReadError& e = read.error();
      const KeyPath& at =
          e.fault.kind != ReadFault::Kind::Unknown && !e.fault.at.empty() ? e.fault.at : e.path;
      left_out = take_default(document, at, *defaults);
    } else {
      Config config = std::move(*read);
      config.reset_verbose_log_levels();
      if (!apply_startup_overrides(config, context)) return std::nullopt;
      AppResult<void> checked = config.validate();
      if (checked && config.logging.backup_count < 2) {
        checked = Err(AppError::validation("logging.backup_count", "Keep at least 2 log files"));
      }
      if (checked) checked = validate_config_file_paths(config, nullptr, config_dir);
      if (checked) {
        config.normalize();
        out.config = std::move(config);
        out.defaulted = std::move(left.keys);
        return out;
      }
      if (checked.error().kind() != AppError::Kind::Validation) return std::nullopt;
      left_out = take_default(document, place_of_field(document, checked.error().field()), *defaults);
    }
    if (!left_out) return std::nullopt;
    left.add(*left_out);
  }
  return std::nullopt;
}

std::optional<KeptSettings> keep_readable_settings(const std::filesystem::path& config_path,
                                                   const StartupContext& context) {
  auto document = load_config_value(config_path, nullptr);
  if (!document || !*document) return std::nullopt;
  DocValue migrated = **document;
  if (config_document_rules(migrated))
    return keep_readable_settings(std::move(migrated), config_path, context);
  return keep_readable_settings(std::move(**document), config_path, context);
}

std::string_view stage_for_error(const AppError& error) {
  switch (error.kind()) {
    case AppError::Kind::Io:
      return kStageRead;
    case AppError::Kind::Serialization:
      return kStageParse;
    default:
      return kStageLoad;
  }
}

std::optional<RecoveryStageText> recovery_stage_text(std::string_view stage) {
  if (stage == kStagePeblarMigration) {
    return RecoveryStageText{"Peblar connection update required",
                             "Corvane has kept your other settings. Add the charger's Modbus address in "
                             "Settings and restart before charging controls can run."};
  }
  return std::nullopt;
}

std::string recovery_reason(const AppError& error) {
  // A file a start does not read for what it is, said as the owner can act
  // on it.
  if (const auto refusal = file_refusal_of(error)) {
    switch (*refusal) {
      case FileRefusal::TooLarge:
        return "The settings file is larger than 1 MiB, far more than settings take, so Corvane did not read "
               "it, copy it or offer it for download. It stays in place until you save settings; copy it "
               "from the device if you need it.";
      case FileRefusal::Utf16:
        return "The settings file is saved as UTF-16 text (an editor's \u201cUnicode\u201d), which Corvane "
               "does not read. The kept settings file is offered as UTF-8 text: repair it if needed and "
               "upload it.";
      case FileRefusal::NotUtf8:
        return "The settings file is not UTF-8 text, so Corvane could not read it or offer it for download. "
               "Save it as UTF-8 in your editor and upload it, or set the settings up again.";
    }
  }
  switch (error.kind()) {
    case AppError::Kind::Serialization:
      return "Invalid configuration syntax or value type. Open Settings for details.";
    case AppError::Kind::Io:
      return "Cannot read the configuration file. Check its path and access permissions.";
    case AppError::Kind::Validation:
      return error.field() + ": " + error.message();
    default:
      return "Cannot load the configuration. Open Settings for details.";
  }
}

AppResult<void> apply_startup_overrides(Config& config, const StartupContext& context) {
  if (config.position >= 2) {
    LOG_WARN(kBootstrapTarget, "Deprecated wiring position; mapping to AC output (0)",
             logging::value("position", config.position));
    config.position = 0;
  }
  if (context.on_gx) {
    if (config.modbus_server.port == 502) config.modbus_server.port = 1502;
    if (!config.victron_mqtt.enabled) config.modbus_server.enabled = true;
    config.victron_gx.enabled = true;
    config.victron_gx.ip = "127.0.0.1";
    config.victron_gx.port = 502;
  }
  auto instance = read_instance_file(context.data_dir);
  if (!instance) return Err(std::move(instance).error());
  if (*instance) config.apply_instance(**instance, context.data_dir);
  return {};
}

AppResult<Config> build_recovery_config(const StartupContext& context) {
  // Without the built-in charger address: a save from settings recovery or
  // first-run setup sends this configuration back, and must not make an
  // address that nobody entered the charger's.
  Config config = Config::default_config(Config::Defaults::WithoutChargerAddress);
  auto instance = read_instance_file(context.data_dir);
  if (!instance) return Err(std::move(instance).error());
  if (*instance) config.apply_instance(**instance, context.data_dir);
  if (auto r = apply_startup_overrides(config, context); !r) return Err(std::move(r).error());
  if (auto r = config.validate(); !r) return Err(std::move(r).error());
  config.normalize();
  return config;
}

bool has_prior_web_account(const std::filesystem::path& config_path) {
  auto sessions = config_path;
  sessions.replace_extension("sessions.json");
  return metadata_readable(web_account_copy_path(config_path)) || metadata_readable(sessions);
}

AppResult<ConfigLoadOutcome> enter_config_recovery(const std::filesystem::path& config_path,
                                                   const StartupContext& context, std::string_view stage,
                                                   const AppError& error, const Config* invalid,
                                                   std::optional<ReadFault> fault) {
  if (metadata_readable(config_path)) preserve_invalid_file(config_path);

  auto config = build_recovery_config(context);
  if (!config) return Err(std::move(config).error());

  const auto file_web = file_web_entry(config_path);
  std::vector<WebConfig> candidates;
  if (invalid) candidates.push_back(invalid->web);
  if (file_web && !file_web->account_unreadable) candidates.push_back(file_web->web);
  if (auto web = read_web_account_copy(config_path)) candidates.push_back(std::move(*web));

  const WebConfig* account = nullptr;
  for (const WebConfig& c : candidates) {
    if (!uses_default_web_password(c)) {
      account = &c;
      break;
    }
  }
  // Every candidate was checked on the way: the chosen one uses the built-in
  // password exactly when none is kept for its own.
  std::optional<bool> default_password;
  if (account) {
    default_password = false;
  } else if (!candidates.empty()) {
    account = &candidates.front();
    default_password = true;
  }

  ConfigRecovery record;
  record.path = path_display(config_path);
  record.stage = std::string(stage);
  record.error = error.to_string();
  record.reason = recovery_reason(error);
  record.fault = std::move(fault);
  record.kept_file = stage != kStageRead || file_refusal_of(error) == FileRefusal::Utf16;
  if (auto kept = keep_readable_settings(config_path, context)) {
    record.kept = std::move(kept->config);
    record.defaulted = std::move(kept->defaulted);
  }

  // Where recovery answers: the file's own address settings where it has
  // them, else those of the account in use, else recovery's own. A host
  // that is no address gives this device alone, as a normal start listens;
  // a port that is none gives recovery's own.
  const WebConfig own = config->web;
  if (account) config->web = *account;
  if (invalid) {
    config->web.host = invalid->web.host;
    config->web.port = invalid->web.port;
  } else if (file_web) {
    if (file_web->host != FieldTaken::Absent) {
      config->web.host = file_web->host == FieldTaken::Read ? file_web->web.host : std::string();
    }
    if (file_web->port != FieldTaken::Absent) {
      config->web.port = file_web->port == FieldTaken::Read ? file_web->web.port : std::uint16_t{0};
    }
  }
  if (!is_ip_literal(config->web.host)) {
    config->web.host = web_listen_host(config->web.host);
    record.listener_defaulted.emplace_back("web.host");
  }
  if (!is_port(config->web.port)) {
    config->web.port = own.port;
    record.listener_defaulted.emplace_back("web.port");
  }

  // First-run setup, where the account in use still needs it, is closed to
  // the network (only the reset file on the device opens it) once the
  // service was set up before or the file names an account it cannot take.
  const bool needs_setup = !account || default_password.value_or(true);
  const bool set_up_before = has_prior_web_account(config_path) || (file_web && file_web->account_unreadable);
  record.auth_trusted = account != nullptr;
  record.local_reset_required = needs_setup && set_up_before;

  // The sign-in is the one the service answers with, whatever the file says.
  if (record.kept) {
    record.kept->web.auth_enabled = config->web.auth_enabled;
    record.kept->web.username = config->web.username;
    record.kept->web.password = config->web.password;
  }

  LOG_WARN(kBootstrapTarget, "Invalid persisted configuration; starting web-only config recovery",
           logging::text("path", record.path), logging::text("stage", record.stage),
           logging::value("auth_trusted", record.auth_trusted), logging::text("reason", record.reason));

  return ConfigLoadOutcome{std::move(*config), MigrationReport::load(config_path), ConfigLoadKind::Recovery,
                           std::move(record), default_password};
}

}  // namespace corvane::config::startup
