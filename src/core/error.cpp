/*
 * Turns errors into text and sorts them by what became of a request. A ChargerIo error keeps its
 * message, class and code in io_ and a Validation error adds field_, so the text functions treat
 * these two kinds apart from the rest. to_string gives a line with a prefix for most kinds,
 * debug_string a record built by the helpers at the top. System errors get their text from
 * io_error_text, and exchange_failure holds the sorting on which no_answer and refused rest.
 */
#include "core/error.hpp"

#include <cerrno>

#include "core/ascii_text.hpp"

namespace corvane {

namespace {

// Escapes a text the way the debug form prints it: in double quotes, with
// quotes, backslashes and control characters escaped.
std::string in_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_escaped(out, s, debug_escape);
  return out;
}

// The name is a view and must outlive the call to record; the callers here pass literals.
struct Field {
  std::string_view name;
  std::string value;  // already in debug form
};

// Gives `Name { a: 1, b: 2 }` on one line or, when pretty, one field per line with a comma after
// the last too. The name itself is not indented, as the caller has already placed it; `indent`
// moves only the fields and the closing brace.
std::string record(std::string_view name, std::initializer_list<Field> fields, bool pretty,
                   int indent = 0) {
  std::string pad(static_cast<size_t>(indent), ' ');
  std::string out(name);
  if (pretty) {
    out += " {\n";
    for (const auto& f : fields) {
      out += pad + "    " + std::string(f.name) + ": " + f.value + ",\n";
    }
    out += pad + "}";
  } else {
    out += " { ";
    bool first = true;
    for (const auto& f : fields) {
      if (!first) out += ", ";
      first = false;
      out += std::string(f.name) + ": " + f.value;
    }
    out += " }";
  }
  return out;
}

std::string charger_io_debug(const ChargerIoError& e, bool pretty, int indent) {
  // A tuple value expands like a record in the pretty form: Some(
  //     2,
  // ) with the inner value one level deeper than the field.
  std::string code = "None";
  if (e.code) {
    std::string pad(static_cast<size_t>(indent), ' ');
    // With indent 4 the number stands at column 12 and the closing parenthesis at 8, level with
    // the field "code".
    code = pretty ? fmt::format("Some(\n{}        {},\n{}    )", pad, *e.code, pad)
                  : fmt::format("Some({})", *e.code);
  }
  return record("ChargerIoError",
                {{"class", std::string(to_string(e.cls))}, {"code", code}, {"message", in_quotes(e.message)}},
                pretty, indent);
}

}  // namespace

// There is no default label, so the compiler can warn about an enumerator without a case; the
// return after the switch serves values that match none.
std::string_view to_string(ChargerIoClass c) {
  switch (c) {
    case ChargerIoClass::Timeout: return "Timeout";
    case ChargerIoClass::ConnectionLost: return "ConnectionLost";
    case ChargerIoClass::ConnectionRefused: return "ConnectionRefused";
    case ChargerIoClass::ModbusException: return "ModbusException";
    case ChargerIoClass::InvalidResponse: return "InvalidResponse";
    case ChargerIoClass::InvalidValue: return "InvalidValue";
    case ChargerIoClass::NotPermitted: return "NotPermitted";
    case ChargerIoClass::NotInitialized: return "NotInitialized";
    case ChargerIoClass::Unclassified: return "Unclassified";
  }
  return "Unclassified";
}

std::string_view to_string(AppError::Kind k) {
  using K = AppError::Kind;
  switch (k) {
    case K::ChargerIo: return "ChargerIo";
    case K::Config: return "Config";
    case K::Modbus: return "Modbus";
    case K::Mqtt: return "Mqtt";
    case K::Web: return "Web";
    case K::Serialization: return "Serialization";
    case K::Io: return "Io";
    case K::Network: return "Network";
    case K::Api: return "Api";
    case K::Auth: return "Auth";
    case K::Validation: return "Validation";
    case K::Timeout: return "Timeout";
    case K::Update: return "Update";
    case K::Generic: return "Generic";
  }
  return "Generic";
}

// message_ stays empty for this kind, so code that needs the text must go through message(), which
// picks io_.message.
AppError AppError::charger_io(ChargerIoError e) {
  AppError a(Kind::ChargerIo, {});
  a.io_ = std::move(e);
  return a;
}

AppError AppError::validation(std::string field, std::string message) {
  AppError a(Kind::Validation, std::move(message));
  a.field_ = std::move(field);
  return a;
}

// The text without the prefix that to_string adds. The reference points into this error and must
// not outlive it.
const std::string& AppError::message() const noexcept {
  return kind_ == Kind::ChargerIo ? io_.message : message_;
}

std::string AppError::to_string() const {
  switch (kind_) {
    case Kind::ChargerIo: return io_.message;
    case Kind::Config: return "Configuration error: " + message_;
    case Kind::Modbus: return "Modbus error: " + message_;
    case Kind::Mqtt: return "MQTT error: " + message_;
    case Kind::Web: return "Web server error: " + message_;
    case Kind::Serialization: return "Serialization error: " + message_;
    case Kind::Io: return "I/O error: " + message_;
    case Kind::Network: return "Network error: " + message_;
    case Kind::Api: return "API error: " + message_;
    case Kind::Auth: return "Authentication error: " + message_;
    // Field "port" with message "too large" gives "Validation error: port - too large".
    case Kind::Validation: return "Validation error: " + field_ + " - " + message_;
    case Kind::Timeout: return "Timeout error: " + message_;
    case Kind::Update: return "Update error: " + message_;
    case Kind::Generic: return "Error: " + message_;
  }
  return message_;
}

std::string AppError::debug_string(bool pretty) const {
  // Qualified because the member to_string hides the free function of that name here.
  std::string_view name = corvane::to_string(kind_);
  if (kind_ == Kind::ChargerIo) {
    if (pretty) {
      // The inner record starts on its own line at column 4, so indent 4 puts its fields at 8 and
      // its brace back at 4.
      return std::string(name) + "(\n    " + charger_io_debug(io_, true, 4) + ",\n)";
    }
    return std::string(name) + "(" + charger_io_debug(io_, false, 0) + ")";
  }
  if (kind_ == Kind::Validation) {
    return record(name, {{"field", in_quotes(field_)}, {"message", in_quotes(message_)}}, pretty);
  }
  return record(name, {{"message", in_quotes(message_)}}, pretty);
}

std::string io_error_text(std::error_code ec) {
  // Values of both categories are looked up as system error numbers, for example "No such file or
  // directory (os error 2)" on Linux. Other categories number their errors in their own way and
  // give just their message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", std::system_category().message(ec.value()), ec.value());
  }
  return ec.message();
}

AppError io_error_to_app_error(std::error_code ec) { return AppError::io(io_error_text(ec)); }

// Call this straight after the failing call, before anything else can change errno.
AppError last_os_error() { return io_error_to_app_error(std::error_code(errno, std::system_category())); }

ExchangeFailure exchange_failure(const AppError& e) {
  // The mark is tested first and so outweighs the kind: even a marked Config error counts as
  // Refused.
  if (e.marked_refusal()) return ExchangeFailure::Refused;
  switch (e.kind()) {
    case AppError::Kind::Config:
    case AppError::Kind::Validation:
      return ExchangeFailure::NotAsked;
    case AppError::Kind::ChargerIo: {
      const auto& io = *e.charger_io_error();
      switch (io.cls) {
        case ChargerIoClass::ModbusException:
          // Illegal function, data address or data value refuse the
          // request; the others (a device failure, busy, a gateway that got
          // no answer) say it was not served.
          return io.code && *io.code >= 1 && *io.code <= 3 ? ExchangeFailure::Refused
                                                           : ExchangeFailure::NoAnswer;
        case ChargerIoClass::InvalidValue:
        case ChargerIoClass::NotPermitted:
          return ExchangeFailure::Refused;
        default:
          return ExchangeFailure::NoAnswer;
      }
    }
    // Kinds without a case of their own, such as Timeout and Network, count as NoAnswer, and so
    // will a newly added one.
    default:
      return ExchangeFailure::NoAnswer;
  }
}

bool no_answer(const AppError& e) {
  return exchange_failure(e) == ExchangeFailure::NoAnswer;
}

bool refused(const AppError& e) {
  return exchange_failure(e) == ExchangeFailure::Refused;
}

// A 4xx status refuses the request itself, except 408 (timeout) and 429 (too many requests), where
// the same request may succeed later: 404 gives true, 429 and 503 give false.
bool refusing_status(int status) {
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

}  // namespace corvane
