/*
 * Turns an instance action into the JSON object sent for it. to_json writes the name from
 * action_name and then only the fields its kind uses, so values left in the other fields do not
 * reach the receiver. A new kind needs a case in both switches.
 */
#include "gx_instances/instance_action.hpp"

#include <nlohmann/json.hpp>

namespace corvane::gx_instances {

std::string_view InstanceAction::action_name() const {
  switch (kind) {
    case Kind::List:
      return "list";
    case Kind::Create:
      return "create";
    case Kind::Rename:
      return "rename";
    case Kind::Restart:
      return "restart";
    case Kind::Update:
      return "update";
    case Kind::Remove:
      return "remove";
    case Kind::Uninstall:
      return "uninstall";
  }
  // Reached only when kind holds a value outside the enumeration.
  return "list";
}

nlohmann::json InstanceAction::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["action"] = std::string(action_name());
  switch (kind) {
    case Kind::Create:
      out["name"] = name;
      out["request_id"] = request_id;
      break;
    case Kind::Rename:
      out["id"] = id;
      out["name"] = name;
      break;
    case Kind::Restart:
    case Kind::Update:
    case Kind::Remove:
      out["id"] = id;
      break;
    case Kind::List:
    case Kind::Uninstall:
      break;
  }
  return out;
}

}  // namespace corvane::gx_instances
