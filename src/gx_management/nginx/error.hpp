// What can go wrong with the GX Control Panel route. The display texts reach
// the status file and the command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "core/result.hpp"

namespace corvane::gx_management {

class GxManagementError {
 public:
  enum class Kind : std::uint8_t { Io, Conflict, Unsupported, Command, Unreachable, Rollback };

  static GxManagementError io(std::error_code ec);
  static GxManagementError conflict() { return GxManagementError(Kind::Conflict, {}); }
  static GxManagementError unsupported() { return GxManagementError(Kind::Unsupported, {}); }
  // `label`: "validation", "reload" or "inspection".
  static GxManagementError command(std::string_view label) {
    return GxManagementError(Kind::Command, std::string(label));
  }
  static GxManagementError unreachable() { return GxManagementError(Kind::Unreachable, {}); }
  static GxManagementError rollback() { return GxManagementError(Kind::Rollback, {}); }

  Kind kind() const { return kind_; }
  // The I/O error's text or the command label.
  const std::string& detail() const { return detail_; }
  std::string to_string() const;

 private:
  GxManagementError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <class T = void>
using GxResult = Result<T, GxManagementError>;

}  // namespace corvane::gx_management
