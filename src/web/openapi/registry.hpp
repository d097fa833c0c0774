// The path registry and the component registry of the API description.
#pragma once

#include <span>
#include <string_view>

#include "web/openapi/builder.hpp"

namespace corvane::web::openapi {

// One documented operation: its path, its method (lower case) and builder.
struct PathOperation {
  std::string_view path;
  std::string_view method;
  OperationBuilder build;
};

// Every documented operation, in registration order.
std::span<const PathOperation> path_registry();

// A component schema: its name, its builder and, for a schema that refers
// to others, the step that lists those (first its own, in field order, then
// what they bring along).
struct Component {
  std::string_view name;
  Json (*build)();
  void (*nested)(NamedSchemas&) = nullptr;
};

// The components registered by name, in registration order; the others
// enter through the operations that reference them.
std::span<const std::string_view> component_list();
// Any component by name; null for an unknown name.
const Component* find_component(std::string_view name);

}  // namespace corvane::web::openapi
