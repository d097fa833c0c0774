#include "web/http/message.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/ascii_text.hpp"
#include "core/http_reason.hpp"
#include "core/text.hpp"

namespace corvane::web::http {

namespace {
// Room reserved with the first field: an answer carries about a dozen
// (its own, CORS and the security headers), a browser's request as many.
constexpr std::size_t kTypicalFields = 12;

// The quality value of one accept-encoding entry ("gzip;q=0.5"); 1 when none
// is given, 0 when it cannot be read.
double quality(std::string_view params) {
  while (!params.empty()) {
    const auto semi = params.find(';');
    auto p = trim_http_blanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && ascii_lower(p[0]) == 'q' && p[1] == '=') {
      const std::string value(trim_http_blanks(p.substr(2)));
      char* end = nullptr;
      const double q = std::strtod(value.c_str(), &end);
      if (value.empty() || end != value.c_str() + value.size() || !(q >= 0.0) || q > 1.0) return 0.0;
      return q;
    }
  }
  return 1.0;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  return ascii_iequals(a, b);
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : fields_) {
    if (iequals(n, name)) out.emplace_back(v);
  }
  return out;
}

bool Headers::contains(std::string_view name) const {
  return get(name).has_value();
}

std::optional<std::string_view> Headers::text(std::string_view name) const {
  auto v = get(name);
  if (!v || !is_header_text(*v)) return std::nullopt;
  return v;
}

bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

void Headers::add(std::string name, std::string value) {
  if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  auto first =
      std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
  if (first == fields_.end()) {
    if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  first->first = std::move(name);
  first->second = std::move(value);
  auto rest = std::remove_if(std::next(first), fields_.end(),
                             [&](const Field& f) { return iequals(f.first, first->first); });
  fields_.erase(rest, fields_.end());
}

void Headers::assign(std::string_view name, std::string_view value) {
  auto first =
      std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
  if (first == fields_.end()) {
    if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  if (first->first != name) first->first.assign(name);
  if (first->second != value) first->second.assign(value);
  auto rest =
      std::remove_if(std::next(first), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
  fields_.erase(rest, fields_.end());
}

void Headers::assign_each(std::span<const std::pair<std::string_view, std::string_view>> wanted) {
  constexpr std::size_t kMost = 8;
  std::array<Field*, kMost> found{};
  bool repeated = wanted.size() > kMost;
  for (auto& field : fields_) {
    for (std::size_t i = 0; i < wanted.size() && !repeated; ++i) {
      if (!iequals(field.first, wanted[i].first)) continue;
      repeated = found[i] != nullptr;
      found[i] = &field;
    }
  }
  if (repeated) {
    for (const auto& [name, value] : wanted) assign(name, value);
    return;
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const auto& [name, value] = wanted[i];
    if (!found[i]) continue;
    if (found[i]->first != name) found[i]->first.assign(name);
    if (found[i]->second != value) found[i]->second.assign(value);
  }
  // Appending may move the fields: the ones found are done by now.
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (found[i]) continue;
    if (fields_.capacity() == 0) fields_.reserve(kTypicalFields);
    fields_.emplace_back(std::string(wanted[i].first), std::string(wanted[i].second));
  }
}

std::size_t Headers::erase(std::string_view name) {
  auto rest =
      std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); });
  const auto removed = static_cast<std::size_t>(fields_.end() - rest);
  fields_.erase(rest, fields_.end());
  return removed;
}

std::string_view Request::path() const {
  std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
  std::string_view t = target;
  const auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::string_view reason_phrase(unsigned status) {
  return core::http_reason_phrase(status);
}

bool accepts_gzip(const Headers& headers) {
  double best = 0.0;
  for (const auto& [name, value] : headers.fields()) {
    if (!iequals(name, "accept-encoding")) continue;
    std::string_view header = value;
    while (!header.empty()) {
      const auto comma = header.find(',');
      const auto entry = header.substr(0, comma);
      header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
      const auto semi = entry.find(';');
      const auto coding = trim_http_blanks(entry.substr(0, semi));
      if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) {
        const double q = semi == std::string_view::npos ? 1.0 : quality(entry.substr(semi + 1));
        if (q > best) best = q;
      }
    }
  }
  return best > 0.0;
}

std::optional<Response> Filter::before(Request&) const {
  return std::nullopt;
}

void Filter::after(const Request&, Response&) const {}

std::optional<Response> filter_before(const Filters& filters, Request& req, std::size_t& passed) {
  for (passed = 0; passed < filters.size(); ++passed) {
    if (auto answer = filters[passed]->before(req)) return answer;
  }
  return std::nullopt;
}

void filter_after(const Filters& filters, const Request& req, Response& res, std::size_t passed) {
  while (passed > 0) filters[--passed]->after(req, res);
}

namespace {

struct FilteredState {
  Filters filters;
  Handler inner;
};

boost::asio::awaitable<Response> run_filtered(std::shared_ptr<const FilteredState> st, Request& req) {
  std::size_t passed = 0;
  auto res = filter_before(st->filters, req, passed);
  if (!res) res = co_await st->inner(req);
  filter_after(st->filters, req, *res, passed);
  co_return std::move(*res);
}

}  // namespace

Handler filtered(Filters filters, Handler inner) {
  auto st = std::make_shared<const FilteredState>(FilteredState{std::move(filters), std::move(inner)});
  return [st](Request& req) { return run_filtered(st, req); };
}

Layer layer_of(std::shared_ptr<const Filter> filter) {
  return [filter = std::move(filter)](Handler inner) { return filtered({filter}, std::move(inner)); };
}

}  // namespace corvane::web::http
