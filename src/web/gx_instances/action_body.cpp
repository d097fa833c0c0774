/*
 * Turns the body of a charger request into a typed action, or into the first rejection met. The
 * request reader parses the JSON, hands the document to the decoder and wraps a decoding error as
 * an HTTP rejection. The decoder first looks for the tag, then checks the other members against
 * the field table of that kind, so the tag may stand anywhere in the object.
 */
#include "web/gx_instances/action_body.hpp"

#include <array>
#include <span>
#include <string_view>
#include <vector>

namespace corvane::web::gx_instances {

namespace {

using Action = corvane::gx_instances::InstanceAction;
using Kind = Action::Kind;

// The position found here is cast straight to Kind, so the order has to follow the enumerators'
// values; moving a name would decode one action as another.
constexpr std::array<std::string_view, 6> kActionNames = {"list",    "create", "rename",
                                                          "restart", "update", "remove"};
constexpr std::array<std::string_view, 2> kCreateFields = {"name", "request_id"};
constexpr std::array<std::string_view, 2> kRenameFields = {"id", "name"};
constexpr std::array<std::string_view, 1> kIdFields = {"id"};

config::ReadError error(std::string message) {
  return config::ReadError{std::move(message), {}, {}};
}

// The spans point into the constexpr arrays above, so they stay valid after the return.
std::span<const std::string_view> fields_of(Kind kind) {
  switch (kind) {
    case Kind::Create:
      return kCreateFields;
    case Kind::Rename:
      return kRenameFields;
    case Kind::Restart:
    case Kind::Update:
    case Kind::Remove:
      return kIdFields;
    case Kind::List:
    case Kind::Uninstall:
      break;
  }
  return {};
}

}  // namespace

config::ReadResult<Action> decode_instance_action(const config::DocValue& body) {
  if (!body.is_map()) {
    return Err(error(config::value_invalid_type(body, "internally tagged enum InstanceAction")));
  }
  const auto& members = body.as_map();
  const config::DocValue* tag = nullptr;
  // The walk goes on after the tag is found, so that a second "action" is refused instead of
  // ignored.
  for (const auto& m : members) {
    if (m.key != "action") continue;
    if (tag) return Err(error(config::duplicate_field_message("action")));
    tag = &m.value;
  }
  if (!tag) return Err(error(config::missing_field_message("action")));
  if (!tag->is_string()) return Err(error(config::value_invalid_type(*tag, "variant identifier")));

  Action action;
  const std::string& name = tag->as_string();
  std::size_t index = 0;
  while (index < kActionNames.size() && kActionNames[index] != name) ++index;
  // "update" stops the search at index 4; "uninstall" matches nothing, reaches 6 and is refused.
  if (index == kActionNames.size()) return Err(error(config::unknown_variant_message(name, kActionNames)));
  action.kind = static_cast<Kind>(index);
  // Returns before the field check, so other members beside a list tag are ignored.
  if (action.kind == Kind::List) return action;

  const auto fields = fields_of(action.kind);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& m : members) {
    if (m.key == "action") continue;
    std::size_t f = 0;
    while (f < fields.size() && fields[f] != m.key) ++f;
    if (f == fields.size()) return Err(error(config::unknown_field_message(m.key, fields)));
    // With id given twice in a rename, the second one finds seen[0] set and is refused.
    if (seen[f]) return Err(error(config::duplicate_field_message(fields[f])));
    seen[f] = true;
    if (!m.value.is_string()) return Err(error(config::value_invalid_type(m.value, "a string")));
    const std::string& text = m.value.as_string();
    if (fields[f] == "id") {
      action.id = text;
    } else if (fields[f] == "name") {
      action.name = text;
    } else {
      // The remaining name in the tables is request_id; a new field needs a branch of its own
      // above.
      action.request_id = text;
    }
  }
  // Missing fields are reported in table order: a create with neither field names "name" first.
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (!seen[f]) return Err(error(config::missing_field_message(fields[f])));
  }
  return action;
}

Result<Action, http::InputRejection> read_instance_action(const http::Request& req) {
  auto doc = http::read_json_document(req);
  if (!doc) return Err(std::move(doc).error());
  auto action = decode_instance_action(*doc);
  if (!action) return Err(http::shape_rejection(action.error()));
  return std::move(action).value();
}

}  // namespace corvane::web::gx_instances
