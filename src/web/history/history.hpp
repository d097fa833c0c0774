// The chart history: the last 24 hours of currents and powers for the two
// charts of the web interface. The sampler turns each new driver snapshot
// into one point; GET /api/history returns the points of a recent window,
// thinned to a maximum count, written from the history piece by piece.
//
// The history lives in memory only and starts empty at every start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "driver/snapshot.hpp"
#include "ports/clock.hpp"
#include "runtime/mutex.hpp"
#include "runtime/watch.hpp"
#include "web/http/message.hpp"
#include "web/state/app_state.hpp"

namespace corvane::web::http {
class QueryFields;
}

namespace corvane::web::history {

inline constexpr std::size_t kReservedPoints = 1024;
inline constexpr std::size_t kPointLimit = 50'000;
inline constexpr double kRetentionSeconds = 86'400.0;
// A point at least this much older than the newest one comes from a clock
// that was set back: the newer points are dropped instead of the new one.
inline constexpr double kClockStepBackSeconds = 60.0;

// One sample; the members in the order of their JSON form.
struct ChartPoint {
  double t = 0.0;  // Unix seconds, whole
  float current = 0.0f;
  std::optional<float> commanded_current;
  std::optional<float> commanded_power;
  std::optional<float> requested_current;
  float allowed = 0.0f;
  float station = 0.0f;
  std::uint8_t phases = 0;
  float power = 0.0f;
  float allowed_power = 0.0f;
  float station_power = 0.0f;
  std::uint8_t mode = 0;
  float pv_excess_w = 0.0f;

  friend bool operator==(const ChartPoint&, const ChartPoint&) = default;
};

// The point of a snapshot; `now` stands in for a timestamp that cannot be
// read.
ChartPoint make_chart_point(const driver::DriverSnapshot& snapshot, ports::UtcTime now);

// The points in arrival order, oldest first, in a ring that grows from
// kReservedPoints up to kPointLimit. Times are strictly increasing, at least
// 1.5 s apart.
class PointRing {
 public:
  PointRing() { grow(kReservedPoints); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return slots_.size(); }
  const ChartPoint& operator[](std::size_t i) const { return slots_[(head_ + i) % slots_.size()]; }
  const ChartPoint& front() const { return (*this)[0]; }
  const ChartPoint& back() const { return (*this)[size_ - 1]; }

  void push_back(const ChartPoint& p);
  void pop_front();
  void pop_back();

 private:
  void grow(std::size_t capacity);
  std::vector<ChartPoint> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

// The shared chart history. The lock is held only to look at or change the
// points, never across a wait.
class ChartHistory {
 public:
  // Adds a point by the append rules; false when it was dropped.
  boost::asio::awaitable<bool> append(ChartPoint point);

  // The points with `t` at or after `cutoff`, oldest first, keeping every
  // step-th one (step = ⌈n ÷ max_points⌉; max_points 0: all).
  boost::asio::awaitable<std::vector<ChartPoint>> window(double cutoff, std::uint64_t max_points);

  // Where a window is, as an answer reads it piece by piece: the time of
  // its first point and of its last as they are now, every step-th point
  // kept, and how many that keeps.
  struct Span {
    double first = 0.0;
    double last = 0.0;
    std::size_t step = 1;
    std::size_t kept = 0;
  };
  boost::asio::awaitable<Span> span(double cutoff, std::uint64_t max_points);

  // How far a span is written: the time of the next kept point, whether a
  // point is written already, whether all are.
  struct SpanCursor {
    double next = 0.0;
    bool started = false;
    bool done = false;
  };
  static SpanCursor start_of(const Span& span) { return SpanCursor{span.first, false, span.kept == 0}; }

  // Writes to `out` the next `count` points of the span at most, each as
  // history_json writes it with a comma before all but the first, and moves
  // the cursor on. Points that the history dropped meanwhile are passed
  // over; points added since the span was taken are not written.
  boost::asio::awaitable<void> write_span(const Span& span, SpanCursor& cursor, std::size_t count,
                                          std::string& out);

  // For tests and measurements: the points now.
  boost::asio::awaitable<std::size_t> size();

 private:
  runtime::Mutex<PointRing> points_;
};

// Turns every snapshot change into a point until the channel closes. An
// unreadable snapshot time takes `clock`'s time.
boost::asio::awaitable<void> run_sampler(std::shared_ptr<ChartHistory> history,
                                         runtime::watch::Receiver<driver::DriverSnapshot> snapshots,
                                         std::shared_ptr<const ports::Clock> clock);

// The query of GET /api/history.
struct HistoryQuery {
  std::uint64_t window = 300;
  std::uint64_t max_points = 5000;
  static Result<HistoryQuery, std::string> from_query(http::QueryFields& q);
};

// Text reserved for each point of an answer: one with every value takes
// about 280 bytes (a widened 32-bit float has up to 17 digits).
inline constexpr std::size_t kPointTextRoom = 320;

// An answer of at most this many points is made whole (about 2.6 MB at
// most while it is made, the chart's 5000 points among them) and may go
// out compressed; a larger one goes out in pieces of kPiecePoints, each
// made from the history as the client takes the one before, so that no
// answer holds more than a piece however many points it has, nor takes the
// room of the others.
inline constexpr std::size_t kWholeAnswerPoints = 8192;
inline constexpr std::size_t kPiecePoints = 128;

// {"points":[...]} written straight to text.
std::string history_json(const std::vector<ChartPoint>& points);

// The room an answer made whole of `points` points holds while it is made:
// the text reserved for them. Once made, it holds its text's size.
std::size_t history_answer_room(std::size_t points);

// GET /api/history: the points of the last `window` seconds before `clock`'s
// whole second. A query that cannot be read is refused with 400.
boost::asio::awaitable<http::Response> chart_history(AppState state, const http::Request& req,
                                                     std::shared_ptr<const ports::Clock> clock);

}  // namespace corvane::web::history
