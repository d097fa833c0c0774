// The last save of an orderly stop (SIGTERM or SIGINT, the restart for
// changed settings, the restart into an installed update). The driver
// broadcasts its lifetime energy only every 1.0 kWh, but the GX reads it in
// hundredths: without this save the count the next start restores would be
// lower than the one the GX read last, and the GX would record a fall.
//
// The driver offers each lifetime energy it is about to serve. A stop seals
// the count (from then on the driver keeps serving the sealed one), sends it
// on the driver's change channel with a request to write "state.json" at
// once, and waits until the persistence subscriber, the file's only writer,
// has written it. The subscriber takes the events in order, so the file then
// holds the sealed count and every change sent before it.
//
// A stop also ends the open charging session as an unplugged vehicle would
// (recorded in "sessions.json"), so that a restart does not lose it. The
// driver's own stops (SIGTERM or SIGINT, a restart for changed settings) end
// it themselves; for a stop that leaves the driver running until the process
// is replaced (the restart into an update) the save first asks the driver
// to, through the step start-up attaches.
//
// One per process, made by start-up and handed to the driver, the updater's
// installation and the process's stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "persistence/events.hpp"
#include "persistence/gx_stop_view.hpp"
#include "ports/clock.hpp"
#include "runtime/broadcast.hpp"

namespace corvane::persistence {

// Answer to a save request: told once by the subscriber, waited for by the
// stop (from any thread).
class SaveDone {
 public:
  void finish(bool saved);
  // The subscriber's answer, or none when `limit` passed first. Blocks.
  std::optional<bool> wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> saved_;
};

class StopSave {
 public:
  // The clock that times the save's limit; the system's when none is given.
  explicit StopSave(std::shared_ptr<const ports::Clock> clock = nullptr);

  // The driver's change channel, which the persistence subscriber reads.
  void attach(runtime::broadcast::Sender<DriverEvent> events);
  // The driver's step that ends the open charging session and writes the
  // history, waiting at most the given time (what is left of the save's
  // limit); run by save() once the count is sealed.
  void attach_session_end(std::function<void(std::chrono::milliseconds)> end_session);

  // The driver, before it serves `kwh` as the lifetime energy: false once a
  // stop has sealed the count (the reading is then not taken).
  bool offer(double kwh);

  // Whether a stop is under way: the driver opens no new charging session.
  bool sealed() const;

  // What the GX read at the stop's start, which save() writes to `file`
  // after the session step (gx_stop_view.hpp).
  void keep_gx_view(std::filesystem::path file, GxStopView view);

  // Seals the count, has the open session ended (when a step is attached),
  // sends the count (when the driver offered one) and a save request, and
  // waits for the file to be written: all of it within `limit`, which the
  // session step and the wait for the file share. True when the subscriber
  // wrote it; false without a channel, without a subscriber, after a failed
  // save or when the limit passed. Blocks: from a coroutine, run it on the
  // blocking pool.
  bool save(std::chrono::milliseconds limit);

  // The stop did not happen (the process could not be replaced): the driver
  // takes readings again, and the view kept for the next start is removed.
  void reopen();

 private:
  std::shared_ptr<const ports::Clock> clock_;
  mutable std::mutex mu_;
  bool sealed_ = false;
  std::optional<double> kwh_;
  std::optional<runtime::broadcast::Sender<DriverEvent>> events_;
  std::function<void(std::chrono::milliseconds)> end_session_;
  std::optional<std::pair<std::filesystem::path, GxStopView>> gx_view_;
};

// How long a stop waits for the session to end and "state.json" to be
// written, both together.
inline constexpr std::chrono::milliseconds kStopSaveLimit{1500};

}  // namespace corvane::persistence
