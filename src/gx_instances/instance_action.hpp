// One operation of the GX charger-instance management, as the web page asks
// for it and as the instance manager program receives it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane::gx_instances {

struct InstanceAction {
  // Uninstall never comes from the web: the `--uninstall` command sends it.
  enum class Kind : std::uint8_t { List, Create, Rename, Restart, Update, Remove, Uninstall };

  Kind kind = Kind::List;
  std::string id;          // Rename, Restart, Update, Remove: the charger identity
  std::string name;        // Create, Rename: the display name
  std::string request_id;  // Create: 24 lower-case hex digits chosen by the browser

  static InstanceAction list() { return {}; }
  static InstanceAction create(std::string name, std::string request_id) {
    return {Kind::Create, {}, std::move(name), std::move(request_id)};
  }
  static InstanceAction rename(std::string id, std::string name) {
    return {Kind::Rename, std::move(id), std::move(name), {}};
  }
  static InstanceAction restart(std::string id) { return {Kind::Restart, std::move(id), {}, {}}; }
  static InstanceAction update(std::string id) { return {Kind::Update, std::move(id), {}, {}}; }
  static InstanceAction remove(std::string id) { return {Kind::Remove, std::move(id), {}, {}}; }
  static InstanceAction uninstall() { return {Kind::Uninstall, {}, {}, {}}; }

  // "list", "create", ..., "uninstall".
  std::string_view action_name() const;

  // {"action": ..., and the variant's fields}, keys in alphabetical order.
  nlohmann::json to_json() const;

  friend bool operator==(const InstanceAction&, const InstanceAction&) = default;
};

}  // namespace corvane::gx_instances
