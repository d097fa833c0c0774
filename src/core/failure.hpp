// Failure: an error with a chain of underlying causes, the form in which the
// main body reports why the process ends. AppError converts into a Failure
// without causes; context() wraps a failure in an outer message.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace corvane {

class Failure {
 public:
  explicit Failure(std::string message) : message_(std::move(message)) {}
  // Keeps the display text; an AppError has no causes.
  Failure(const AppError& e) : message_(e.to_string()) {}  // NOLINT: implicit on purpose

  // A new failure whose message is `outer` and whose first cause is this one.
  Failure context(std::string outer) const&;
  Failure context(std::string outer) &&;

  const std::string& message() const noexcept { return message_; }
  // Underlying causes, outermost first.
  const std::vector<std::string>& causes() const noexcept { return causes_; }

  // The text written to standard error when the process ends with this
  // failure: "Error: " and the message, then a "Caused by:" block when
  // there are causes, then a line end.
  std::string report() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

template <class T>
using MainResult = Result<T, Failure>;

}  // namespace corvane
