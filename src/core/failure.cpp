/*
 * Adds outer messages to a failure and renders the chain for standard error. Each context() puts
 * the current message ahead of the older causes, so wrapping c in b and then in a leaves message a
 * with causes b, c. report() prints that order from the outside in.
 */
#include "core/failure.hpp"

#include <fmt/format.h>

namespace corvane {

namespace {

// Appends `text` to `out`, continuation lines indented by `indent` blanks.
void append_indented(std::string& out, const std::string& text, size_t indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

Failure Failure::context(std::string outer) const& {
  Failure f(std::move(outer));
  f.causes_.reserve(causes_.size() + 1);
  f.causes_.push_back(message_);
  f.causes_.insert(f.causes_.end(), causes_.begin(), causes_.end());
  return f;
}

Failure Failure::context(std::string outer) && {
  Failure f(std::move(outer));
  f.causes_.reserve(causes_.size() + 1);
  f.causes_.push_back(std::move(message_));
  for (auto& c : causes_) f.causes_.push_back(std::move(c));
  return f;
}

std::string Failure::report() const {
  std::string out = "Error: " + message_;
  if (!causes_.empty()) {
    out += "\n\nCaused by:";
    if (causes_.size() == 1) {
      out += "\n    ";
      append_indented(out, causes_.front(), 4);
    } else {
      for (size_t i = 0; i < causes_.size(); ++i) {
        // Five columns plus colon and space make the 7 blanks that continuation lines get below.
        out += fmt::format("\n{:>5}: ", i);
        append_indented(out, causes_[i], 7);
      }
    }
  }
  out += "\n";
  return out;
}

}  // namespace corvane
