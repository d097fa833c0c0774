/*
 * Keeps header fields in one growing text buffer indexed by slots, works out facts about an answer
 * such as gzip acceptance and announced length, and runs handlers behind filters. Slots hold
 * offsets, not pointers, so they survive growth of the buffer, while views handed out may not.
 * Edits leave unused bytes behind, counted in dead_, until an erasing step finds enough of them to
 * rebuild the text. A filtered request goes inward through before, reaches the inner handler
 * unless a filter answers, and comes back through after for the filters that passed it.
 */
#include "web/http/message.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "core/ascii_text.hpp"
#include "core/http_reason.hpp"
#include "core/text.hpp"

namespace corvane::web::http {

namespace {
// Room reserved with the first field: an answer carries about a dozen
// (its own, CORS and the security headers), a browser's request as many.
constexpr std::size_t kTypicalFields = 12;
// Text room reserved with the first field: an answer's dozen fields, the
// security headers among them, take about this much.
constexpr std::size_t kTypicalText = 512;
// Unused text below this is never worth a copy to give back.
constexpr std::size_t kSparseText = 1024;

// Whether `part` lies in `text`'s bytes (and so moves when `text` grows).
bool within(std::string_view part, const std::string& text) {
  // The function objects give a total order even for pointers into unrelated buffers, where the
  // built-in comparison promises none.
  const std::less_equal<const char*> not_after;
  const std::less<const char*> before;
  return !part.empty() && not_after(text.data(), part.data()) &&
         before(part.data(), text.data() + text.size());
}

// The quality value of one accept-encoding entry ("gzip;q=0.5"); 1 when none
// is given, 0 when it cannot be read.
double quality(std::string_view params) {
  // Parameters are taken one by one and the first q decides: "a=1; q=0.5" skips a and gives 0.5.
  while (!params.empty()) {
    const auto semi = params.find(';');
    auto p = trim_http_blanks(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() >= 2 && ascii_lower(p[0]) == 'q' && p[1] == '=') {
      const std::string value(trim_http_blanks(p.substr(2)));
      char* end = nullptr;
      const double q = std::strtod(value.c_str(), &end);
      // Trailing characters ("0.5x") and values above 1 are refused; the negated comparison also
      // catches NaN, which strtod accepts.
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
  for (const auto& s : slots_) {
    if (iequals(name_of(s), name)) return value_of(s);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& s : slots_) {
    if (iequals(name_of(s), name)) out.push_back(value_of(s));
  }
  return out;
}

bool Headers::contains(std::string_view name) const {
  return get(name).has_value();
}

std::optional<std::string_view> Headers::text(std::string_view name) const {
  auto v = get(name);
  // Only the first field counts: when it holds other bytes, a later readable one of the same name
  // is not tried.
  if (!v || !is_header_text(*v)) return std::nullopt;
  return v;
}

bool is_header_text(std::string_view value) {
  // Taking each byte as unsigned keeps those from 0x80 up above 0x7e instead of negative; an empty
  // value passes.
  return std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

bool Headers::Range::operator==(const Range& o) const {
  return std::equal(begin(), end(), o.begin(), o.end());
}

void Headers::append(std::string_view name, std::string_view value) {
  // Growing the text could leave these views dangling, so both are copied out first; the copy lies
  // outside the text, so the nested call does not come here again.
  if (within(name, text_) || within(value, text_)) {
    const std::string copy = std::string(name) + std::string(value);
    const std::string_view both = copy;
    append(both.substr(0, name.size()), both.substr(name.size()));
    return;
  }
  if (slots_.capacity() == 0) slots_.reserve(kTypicalFields);
  // Compared with the wanted room, not with zero as for the slots, because an empty string may
  // already have a small built-in capacity.
  if (text_.capacity() < kTypicalText) text_.reserve(kTypicalText);
  // For "ab" with value "xyz" on an empty text the slot is {0, 2, 2, 3}.
  const auto at = static_cast<std::uint32_t>(text_.size());
  text_.append(name);
  text_.append(value);
  slots_.push_back(Slot{at, static_cast<std::uint32_t>(name.size()),
                        static_cast<std::uint32_t>(at + name.size()),
                        static_cast<std::uint32_t>(value.size())});
}

void Headers::add(std::string_view name, std::string_view value) {
  append(name, value);
}

void Headers::rewrite(Slot& s, std::string_view name, std::string_view value) {
  // Text that fits goes in place (moved, as it may be a view of the text
  // itself); longer text goes after the rest, where append copies a view of
  // the text before it lets the old text go. Names match without regard to
  // case, so the name always fits in place and never moves the value's view.
  auto put = [this](std::uint32_t& at, std::uint32_t& size, std::string_view bytes) {
    if (std::string_view(text_.data() + at, size) == bytes) return;
    // The size is that of the present bytes, not of the room once held: a 10-byte value cut to 4
    // leaves 6 dead, and a following 8-byte value goes to the end, leaving 10 dead.
    if (bytes.size() <= size) {
      if (!bytes.empty()) std::memmove(text_.data() + at, bytes.data(), bytes.size());
      dead_ += size - bytes.size();
    } else {
      dead_ += size;
      at = static_cast<std::uint32_t>(text_.size());
      text_.append(bytes);
    }
    size = static_cast<std::uint32_t>(bytes.size());
  };
  put(s.name_at, s.name_size, name);
  put(s.value_at, s.value_size, value);
}

void Headers::erase_from(std::vector<Slot>::iterator from, std::string_view name) {
  // The predicate runs once per slot, so removed bytes are counted once. The text itself stays as
  // it is until compaction, so the name may be a view of it.
  auto rest = std::remove_if(from, slots_.end(), [&](const Slot& s) {
    if (!iequals(name_of(s), name)) return false;
    dead_ += s.name_size + s.value_size;
    return true;
  });
  slots_.erase(rest, slots_.end());
  compact_if_sparse();
}

void Headers::compact_if_sparse() {
  if (slots_.empty()) {
    clear();
    return;
  }
  // Both limits must be met: with 3000 bytes of text, 1200 dead stay (2400 is below 3000), while
  // 1500 dead bring a rebuild.
  if (dead_ < kSparseText || dead_ * 2 < text_.size()) return;
  std::string text;
  text.reserve(text_.size() - dead_);
  for (auto& s : slots_) {
    // Both views are taken from the old text before the slot's offsets change, and the swap waits
    // until after the loop because name_of and value_of read text_.
    const auto name = name_of(s);
    const auto value = value_of(s);
    s.name_at = static_cast<std::uint32_t>(text.size());
    text.append(name);
    s.value_at = static_cast<std::uint32_t>(text.size());
    text.append(value);
  }
  text_.swap(text);
  dead_ = 0;
}

void Headers::set(std::string_view name, std::string_view value) {
  assign(name, value);
}

void Headers::assign(std::string_view name, std::string_view value) {
  auto first =
      std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return iequals(name_of(s), name); });
  if (first == slots_.end()) {
    append(name, value);
    return;
  }
  rewrite(*first, name, value);
  // The name as it now stands in the text: `name` may have been a view of
  // a field that goes below.
  const std::size_t at = static_cast<std::size_t>(first - slots_.begin());
  const std::string_view kept = name_of(slots_[at]);
  erase_from(std::next(slots_.begin(), static_cast<std::ptrdiff_t>(at) + 1), kept);
}

void Headers::assign_each(std::span<const std::pair<std::string_view, std::string_view>> wanted) {
  constexpr std::size_t kMost = 8;
  std::array<std::size_t, kMost> found{};  // index + 1 of the field of each wanted name; 0 for none
  // More names than found can index take the one-by-one path, as do repeated fields, whose extra
  // copies only assign removes. This is settled before any field changes.
  bool repeated = wanted.size() > kMost;
  for (std::size_t f = 0; f < slots_.size() && !repeated; ++f) {
    const auto name = name_of(slots_[f]);
    for (std::size_t i = 0; i < wanted.size() && !repeated; ++i) {
      if (!iequals(name, wanted[i].first)) continue;
      repeated = found[i] != 0;
      found[i] = f + 1;
    }
  }
  if (repeated) {
    for (const auto& [name, value] : wanted) assign(name, value);
    return;
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    // With fields host and accept, and accept and vary wanted, found is {2, 0}: slot 1 is
    // rewritten here and vary is appended below.
    if (found[i] != 0) rewrite(slots_[found[i] - 1], wanted[i].first, wanted[i].second);
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (found[i] == 0) append(wanted[i].first, wanted[i].second);
  }
}

std::size_t Headers::erase(std::string_view name) {
  const auto before = slots_.size();
  erase_from(slots_.begin(), name);
  return before - slots_.size();
}

void Headers::clear() {
  text_.clear();
  slots_.clear();
  dead_ = 0;
}

std::string_view Request::path() const {
  std::string_view t = target;
  // Without a '?' find gives npos and substr takes the whole target; "/a?b?c" has path "/a" and
  // query "b?c".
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
  for (const auto [name, value] : headers.fields()) {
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
        // The highest quality over all matching entries and repeated fields wins, so "gzip;q=0,
        // x-gzip;q=0.5" is accepted and "br, gzip;q=0" is not.
        if (q > best) best = q;
      }
    }
  }
  return best > 0.0;
}

bool bodiless_status(unsigned status) {
  return status / 100 == 1 || status == 204 || status == 304;
}

std::optional<std::uint64_t> head_length(const Response& res) {
  if (auto stated = res.headers.get("content-length")) {
    std::uint64_t n = 0;
    const auto* end = stated->data() + stated->size();
    // A stated length counts only when it is a number to its last character and fits 64 bits;
    // "12x" falls through to the body's own length.
    if (auto [p, ec] = std::from_chars(stated->data(), end, n); ec == std::errc{} && p == end) return n;
  }
  if (res.stream) return std::nullopt;
  return res.body_text().size();
}

std::size_t held_bytes(const Response& res) {
  // Tested in the order in which the fields override each other, so an ignored body is not
  // counted.
  if (res.stream) return 0;
  if (res.shared_body) return res.shared_body.is_single_copy() ? 0 : res.shared_body.view().size();
  return res.body.capacity();
}

boost::asio::awaitable<std::optional<Response>> sign_in_again(const Request& req) {
  const SignInCheck* check = req.sign_in.get();
  if (!check) co_return std::nullopt;
  auto decision = (*check)(req);
  // A decision known at once is returned without a wait; otherwise the awaitable is moved out of
  // the variant, as it can be awaited only once.
  if (auto* now = std::get_if<std::optional<Response>>(&decision)) co_return std::move(*now);
  co_return co_await std::move(std::get<boost::asio::awaitable<std::optional<Response>>>(decision));
}

// The coroutine starts when awaited and holds the request by reference, so the request must
// outlive the wait.
boost::asio::awaitable<void> claim_answer_room(const Request& req, std::size_t bytes) {
  if (auto* room = req.answer_room.get()) co_await room->claim(bytes);
}

std::optional<Response> Filter::before(Request&) const {
  return std::nullopt;
}

void Filter::after(const Request&, Response&) const {}

std::optional<Response> filter_before(const Filters& filters, Request& req, std::size_t& passed) {
  // A filter that answers is not counted: if the second of three answers, passed is 1 and only the
  // first filter's after runs.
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

// Holding the state by value keeps the filters and the inner handler alive through every wait,
// even if the Handler itself is destroyed. An exception from the inner handler leaves without
// running any after.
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
  // A plain lambda, not a coroutine: its capture is handed over as a parameter, so nothing in the
  // running coroutine refers back to the closure.
  return [st](Request& req) { return run_filtered(st, req); };
}

Handler handler_of(Responder responder) {
  // The responder runs as soon as the handler is called; only taking its value is left to the
  // coroutine.
  return [responder = std::move(responder)](Request& req) { return settled(responder(req)); };
}

Responder responder_of(Handler handler) {
  // The stated return type wraps the awaitable in the variant, so ready is false for each such
  // answer.
  return [handler = std::move(handler)](Request& req) -> Answer { return handler(req); };
}

}  // namespace corvane::web::http
