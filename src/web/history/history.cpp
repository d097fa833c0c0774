/*
 * Turns driver snapshots into chart points, keeps them in a ring behind a mutex, and writes
 * stretches of that ring as JSON. run_sampler makes one point per snapshot change and hands it to
 * append, which decides whether it is stored and which older points go. A request first takes a
 * span, which fixes the window by times and a step, then calls write_span with one cursor until it
 * is done. The lock is released between those calls, so positions are carried as times, because
 * indexes shift when old points are removed.
 */
#include "web/history/history.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <string_view>
#include <utility>

#include "core/electrical.hpp"
#include "core/float_text.hpp"
#include "core/rfc3339.hpp"
#include "web/http/json_response.hpp"
#include "web/http/query.hpp"

namespace corvane::web::history {

namespace {

using boost::asio::awaitable;

// Rounds down, so 10.9 s becomes 10. Point times and the request's cutoff both pass through here
// and are compared as whole seconds.
double whole_seconds(ports::UtcTime t) {
  return static_cast<double>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

// Anything below three phases, 0 and 2 included, counts as one.
float phase_factor(std::uint8_t phases) {
  return phases >= 3 ? 3.0f : 1.0f;
}

float power_of(float current, float factor) {
  return (current * static_cast<float>(kNominalPhaseVoltage)) * factor;
}

void append_float(std::string& out, float v) {
  out += float_json(static_cast<double>(v));
}

// Callers pass 8-bit members, at most three digits, so eight characters suffice. The conversion
// result is not checked, so a wider value would need a larger buffer.
void append_uint(std::string& out, unsigned v) {
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// An empty optional leaves its key out altogether instead of writing null, so readers of the
// answer must accept points without it.
void append_point(std::string& out, const ChartPoint& p) {
  out += "{\"t\":";
  out += float_json(p.t);
  out += ",\"current\":";
  append_float(out, p.current);
  if (p.commanded_current) {
    out += ",\"commanded_current\":";
    append_float(out, *p.commanded_current);
  }
  if (p.commanded_power) {
    out += ",\"commanded_power\":";
    append_float(out, *p.commanded_power);
  }
  if (p.requested_current) {
    out += ",\"requested_current\":";
    append_float(out, *p.requested_current);
  }
  out += ",\"allowed\":";
  append_float(out, p.allowed);
  out += ",\"station\":";
  append_float(out, p.station);
  out += ",\"phases\":";
  append_uint(out, p.phases);
  out += ",\"power\":";
  append_float(out, p.power);
  out += ",\"allowed_power\":";
  append_float(out, p.allowed_power);
  out += ",\"station_power\":";
  append_float(out, p.station_power);
  out += ",\"mode\":";
  append_uint(out, p.mode);
  out += ",\"pv_excess_w\":";
  append_float(out, p.pv_excess_w);
  out += '}';
}

}  // namespace

ChartPoint make_chart_point(const driver::DriverSnapshot& s, ports::UtcTime now) {
  ChartPoint p;
  const auto parsed = core::parse_rfc3339(s.timestamp);
  p.t = whole_seconds(parsed ? *parsed : now);
  p.current = static_cast<float>(s.ac_current);
  p.commanded_current = s.applied_current;
  p.requested_current = s.set_current;
  // In modes 1 and 2 the allowed current is the one applied; in other modes it is the one set.
  p.allowed = (s.mode == 1 || s.mode == 2) ? s.applied_current : s.set_current;
  p.station = s.station_max_current;
  p.phases = s.active_phases;
  const float factor = phase_factor(p.phases);
  // Zero current means zero power whatever the phase count. Otherwise the power is given only for
  // 1 or 3 phases: 16 A with 0 phases leaves commanded_power empty, while allowed_power below
  // still counts one phase.
  if (s.applied_current == 0.0f) {
    p.commanded_power = 0.0f;
  } else if (p.phases == 1 || p.phases == 3) {
    p.commanded_power = power_of(s.applied_current, factor);
  }
  p.power = static_cast<float>(s.ac_power);
  p.allowed_power = power_of(p.allowed, factor);
  p.station_power = power_of(p.station, factor);
  p.mode = s.mode;
  p.pv_excess_w = s.excess_pv_power_w;
  return p;
}

// Copies the points oldest first through operator[], which needs the old slots and head, so both
// are replaced only afterwards. The resize fills the rest with blank points because the vector's
// size is the ring's capacity. The new capacity must not be below size_.
void PointRing::grow(std::size_t capacity) {
  std::vector<ChartPoint> next;
  next.reserve(capacity);
  for (std::size_t i = 0; i < size_; ++i) next.push_back((*this)[i]);
  next.resize(capacity);
  slots_ = std::move(next);
  head_ = 0;
}

void PointRing::push_back(const ChartPoint& p) {
  // Doubles from 1024 to 32768, then goes to 50000 instead of 65536. The size_ + 1 guarantees a
  // free slot even at the limit. Since growing replaces the storage, `p` must not refer to a point
  // inside this ring.
  if (size_ == slots_.size()) grow(std::max(std::min(slots_.size() * 2, kPointLimit), size_ + 1));
  slots_[(head_ + size_) % slots_.size()] = p;
  ++size_;
}

// The ring must not be empty: size_ is unsigned and would wrap. The old slot keeps its value until
// a later push reuses it.
void PointRing::pop_front() {
  head_ = (head_ + 1) % slots_.size();
  --size_;
}

void PointRing::pop_back() {
  --size_;
}

awaitable<bool> ChartHistory::append(ChartPoint point) {
  auto ring = co_await points_.lock();
  if (!ring->empty()) {
    const double newest = ring->back().t;
    // With the newest point at 1000, one at 900 counts as a step back: points later than 898.5 are
    // removed and 900 is stored. One at 950 is within the 60 s and is dropped below.
    if (point.t < newest - kClockStepBackSeconds) {
      // The clock was set back: the points from the old time would hold the
      // history still until the clock passed them again.
      while (!ring->empty() && ring->back().t + 1.5 > point.t) ring->pop_back();
    } else if (newest + 1.5 > point.t) {
      // Times are whole seconds, so after 1000 a point at 1001 is dropped and one at 1002 is
      // stored.
      co_return false;
    }
  }
  // Age is measured from the new point, not from the clock. A point exactly 86400 s older stays.
  const double cutoff = point.t - kRetentionSeconds;
  while (!ring->empty() && ring->front().t < cutoff) ring->pop_front();
  while (ring->size() >= kPointLimit) ring->pop_front();
  // Room was made first, so the ring never holds more than kPointLimit points and never grows past
  // it.
  ring->push_back(point);
  co_return true;
}

namespace {

// The first point of the ring at or after time `t` (times increase along it).
std::size_t first_at_or_after(const PointRing& ring, double t) {
  // Points before `lo` are earlier than `t`, and those from `hi` on are not. When all are earlier
  // the result is the ring's size, which callers must not read as an index.
  std::size_t lo = 0;
  std::size_t hi = ring.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (ring[mid].t >= t) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// Where the window of `cutoff` begins in the ring, how many points it has,
// and the step that thins them to `max_points`.
struct WindowPlace {
  std::size_t first = 0;
  std::size_t n = 0;
  std::size_t step = 1;
  // Rounds up because the first point is always kept: 10 points at step 3 keep 0, 3, 6 and 9,
  // which is 4.
  std::size_t kept() const { return (n + step - 1) / step; }
};

WindowPlace window_place(const PointRing& ring, double cutoff, std::uint64_t max_points) {
  // Times increase along the ring: the window is its tail.
  const std::size_t first = first_at_or_after(ring, cutoff);
  WindowPlace w{first, ring.size() - first, 1};
  // Rounding the step up keeps the count within the maximum: 10 points with a maximum of 4 give
  // step 3 and 4 points; a maximum of 6 gives step 2 and 5 points.
  if (max_points != 0 && max_points < w.n)
    w.step = static_cast<std::size_t>((w.n + max_points - 1) / max_points);
  return w;
}

}  // namespace

awaitable<std::vector<ChartPoint>> ChartHistory::window(double cutoff, std::uint64_t max_points) {
  std::vector<ChartPoint> out;
  auto ring = co_await points_.lock();
  const auto w = window_place(*ring, cutoff, max_points);
  out.reserve(w.kept());
  // Steps count from the oldest point, so the newest may be left out: 10 points at step 4 give 0,
  // 4 and 8.
  for (std::size_t i = 0; i < w.n; i += w.step) out.push_back((*ring)[w.first + i]);
  co_return out;
}

awaitable<ChartHistory::Span> ChartHistory::span(double cutoff, std::uint64_t max_points) {
  auto ring = co_await points_.lock();
  const auto w = window_place(*ring, cutoff, max_points);
  Span out{.step = w.step, .kept = w.kept()};
  // For an empty window both times stay 0, and kept is 0, which makes start_of return a cursor
  // that is already done.
  if (w.n > 0) {
    out.first = (*ring)[w.first].t;
    out.last = ring->back().t;
  }
  co_return out;
}

awaitable<void> ChartHistory::write_span(const Span& span, SpanCursor& cursor, std::size_t count,
                                         std::string& out) {
  if (cursor.done) co_return;
  auto ring = co_await points_.lock();
  // If the point at cursor.next has been removed meanwhile, writing resumes at the oldest one
  // left, and the step counts from there.
  std::size_t i = first_at_or_after(*ring, cursor.next);
  const auto within = [&] { return i < ring->size() && (*ring)[i].t <= span.last; };
  // A caller that loops until done must pass a count of at least 1, or the cursor never moves.
  for (std::size_t written = 0; written < count && within(); ++written) {
    if (cursor.started) out += ',';
    append_point(out, (*ring)[i]);
    cursor.started = true;
    i += span.step;
  }
  // Looks ahead so that the call writing the last kept point also reports done: 256 points in
  // pieces of 128 take two calls, with no empty third.
  if (within()) {
    cursor.next = (*ring)[i].t;
  } else {
    cursor.done = true;
  }
}

awaitable<std::size_t> ChartHistory::size() {
  auto ring = co_await points_.lock();
  co_return ring->size();
}

awaitable<void> run_sampler(std::shared_ptr<ChartHistory> history,
                            runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
                            std::shared_ptr<const ports::Clock> clock) {
  for (;;) {
    const bool changed = co_await snapshots.changed();
    if (!changed) break;
    ChartPoint point;
    {
      // The borrow ends with this block, before the wait on the history; the point holds its own
      // values.
      const auto snapshot = snapshots.borrow();
      point = make_chart_point(*snapshot, clock->now_utc());
    }
    co_await history->append(point);
  }
}

Result<HistoryQuery, std::string> HistoryQuery::from_query(http::QueryFields& q) {
  HistoryQuery out;
  auto window = q.optional<std::uint64_t>("window");
  if (!window) return Err(std::move(window).error());
  auto max_points = q.optional<std::uint64_t>("max_points");
  if (!max_points) return Err(std::move(max_points).error());
  // The outer value is the successful read, the inner one the parameter. An absent parameter keeps
  // the default.
  if (*window) out.window = **window;
  if (*max_points) out.max_points = **max_points;
  return out;
}

std::size_t history_answer_room(std::size_t points) {
  // The 16 covers the opening and closing text, 13 characters together; commas come out of each
  // point's share.
  return 16 + points * kPointTextRoom;
}

std::string history_json(const std::vector<ChartPoint>& points) {
  std::string out;
  // Reserving enough at once saves the copy of a growing text, which would
  // hold twice its size for a moment.
  out.reserve(16 + points.size() * kPointTextRoom);
  out += "{\"points\":[";
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i != 0) out += ',';
    append_point(out, points[i]);
  }
  out += "]}";
  return out;
}

namespace {

constexpr std::string_view kOpening = "{\"points\":[";
constexpr std::string_view kClosing = "]}";

// A large answer's body, made from the history a piece at a time as the
// client takes the one before.
class HistoryPieces final : public http::BodyStream {
 public:
  HistoryPieces(std::shared_ptr<ChartHistory> history, ChartHistory::Span span)
      : history_(std::move(history)), span_(span), cursor_(ChartHistory::start_of(span_)) {}

  // The first piece carries the opening, the last the closing, and the call after that returns
  // nothing. Even if all remaining points have left the history, write_span reports done and the
  // JSON is still closed.
  awaitable<std::optional<std::string>> next() override {
    if (ended_) co_return std::nullopt;
    std::string piece;
    piece.reserve(history_answer_room(kPiecePoints));
    if (!opened_) piece += kOpening;
    opened_ = true;
    co_await history_->write_span(span_, cursor_, kPiecePoints, piece);
    if (cursor_.done) {
      piece += kClosing;
      ended_ = true;
    }
    co_return piece;
  }
  bool lasting() const override { return false; }

 private:
  std::shared_ptr<ChartHistory> history_;
  ChartHistory::Span span_;
  // Initialised from span_, so it must stay declared after it.
  ChartHistory::SpanCursor cursor_;
  bool opened_ = false;
  bool ended_ = false;
};

}  // namespace

awaitable<http::Response> chart_history(AppState state, const http::Request& req,
                                        std::shared_ptr<const ports::Clock> clock) {
  auto query = http::read_query<HistoryQuery>(req);
  if (!query) co_return query.error().response();
  if (!state.history) co_return http::json_text_response(200, history_json({}));
  const double now = whole_seconds(clock->now_utc());
  const double cutoff = now - static_cast<double>(query->window);
  const auto span = co_await state.history->span(cutoff, query->max_points);
  // The count is taken after thinning, so the default maximum of 5000 never streams, however long
  // the window.
  if (span.kept > kWholeAnswerPoints) {
    http::Response res;
    res.headers.set("content-type", "application/json");
    res.stream = std::make_shared<HistoryPieces>(state.history, span);
    co_return res;
  }
  // Room for the text first; once made, the answer holds what it wrote.
  const auto room = history_answer_room(span.kept);
  co_await http::claim_answer_room(req, room);
  std::string text;
  text.reserve(room);
  text += kOpening;
  // Writing in pieces frees the lock between them, letting the sampler append. An empty span skips
  // the loop and gives an empty list.
  for (auto cursor = ChartHistory::start_of(span); !cursor.done;) {
    co_await state.history->write_span(span, cursor, kPiecePoints, text);
  }
  text += kClosing;
  text.shrink_to_fit();
  co_return http::json_text_response(200, std::move(text));
}

}  // namespace corvane::web::history
