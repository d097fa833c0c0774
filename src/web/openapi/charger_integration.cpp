// The configured charger connection: one inline variant per kind, told
// apart by the one-value enumeration of their member `type`.
#include <utility>

#include "web/openapi/areas.hpp"

namespace corvane::web::openapi {

namespace {

// A variant's members in member order; `type` is added last.
Json variant(std::string_view tag, std::vector<Field> fields, std::string_view description = {}) {
  // Being added last, `type` ends the required list, though the properties are still sorted by
  // name. For dummy this leaves required [type] and one property whose enum is [dummy].
  fields.push_back({"type", string_enum({tag}), true});
  Json s = object_schema(fields);
  if (description.empty()) return s;
  // The description stands between "type" and "required".
  Json out = Json::object();
  out["type"] = s["type"];
  out["description"] = description;
  // Copies the remaining members in their existing order, skipping "type" because it already
  // stands first.
  for (auto& [key, value] : s.items()) {
    if (key != "type") out[key] = value;
  }
  return out;
}

// The two members every networked variant ends with.
void add_timeouts(std::vector<Field>& fields) {
  // Neither is required, so a configuration may leave them out.
  fields.push_back({"timeout_ms", int64_schema()});
  fields.push_back({"stale_after_ms", int64_schema()});
}

// Fits kinds that need a host and may omit the port.
Json modbus_variant(std::string_view tag) {
  std::vector<Field> f = {{"host", string_schema(), true}, {"port", int32_schema()}};
  add_timeouts(f);
  return variant(tag, std::move(f));
}

}  // namespace

Json charger_integration() {
  // The variants appear in the order they are pushed. With "oneOf" a value must match exactly one
  // of them, and bender_modbus and keba_modbus have the same members, so the value of `type` alone
  // separates those two.
  Json variants = Json::array();
  variants.push_back(variant("dummy", {}));
  variants.push_back(variant("alfen", {}));
  {
    // Required ends up as username, charger_id, model, type; the password is optional. The
    // reference to EaseeModel resolves only when charger_integration_nested has added that
    // component to the document.
    std::vector<Field> f = {
        {"username", string_schema(), true},
        {"password", string_schema()},
        {"charger_id", string_schema(), true},
        {"model", ref("EaseeModel"), true},
        {"authorize", boolean_schema()},
        {"smart_charging_light",
         described(boolean_schema(),
                   "Written only when on, so a configuration that leaves it off still loads\n"
                   "in releases without the option.")},
    };
    add_timeouts(f);
    variants.push_back(variant("easee_cloud", std::move(f)));
  }
  {
    std::vector<Field> f = {{"username", string_schema(), true},
                            {"password", string_schema()},
                            {"charger_id", string_schema(), true}};
    add_timeouts(f);
    variants.push_back(variant("zaptec_cloud", std::move(f)));
  }
  variants.push_back(modbus_variant("bender_modbus"));
  variants.push_back(modbus_variant("keba_modbus"));
  {
    // Besides `type`, just the URL is required; user name and password may be left out.
    std::vector<Field> f = {{"url", string_schema(), true},
                            {"username", string_schema()},
                            {"password", string_schema()},
                            {"meter_index", int32_schema()}};
    add_timeouts(f);
    variants.push_back(variant("warp_http", std::move(f)));
  }
  {
    std::vector<Field> f = {{"url", string_schema(), true}};
    add_timeouts(f);
    variants.push_back(variant("goe_http", std::move(f)));
  }
  {
    // Not built with modbus_variant, because here the port is required and there is a unit_id.
    std::vector<Field> f = {
        {"host", string_schema(), true}, {"port", int32_schema(), true}, {"unit_id", int32_schema()}};
    add_timeouts(f);
    variants.push_back(variant("peblar_modbus", std::move(f)));
  }
  {
    // The one variant with a description, so it takes the reordering path in variant().
    std::vector<Field> f = {{"url", string_schema(), true}, {"token", string_schema()}};
    add_timeouts(f);
    variants.push_back(variant("peblar_http", std::move(f),
                               "Parse-only legacy transport, retained for explicit migration and rollback."));
  }
  Json s = Json::object();
  s["oneOf"] = std::move(variants);
  return s;
}

// The name must stay equal to the one in the reference of the easee_cloud variant, or that
// reference points nowhere.
void charger_integration_nested(NamedSchemas& out) {
  out.push_back({"EaseeModel", easee_model()});
}

// These are the values accepted for `model`; a new model has to be added here to be valid against
// the schema.
Json easee_model() {
  return string_enum({"home", "charge", "charge_lite", "charge_core"});
}

}  // namespace corvane::web::openapi
