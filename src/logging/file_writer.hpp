// The non-blocking writer of the log file: emitting threads offer lines to a
// bounded queue and never wait; one dedicated thread takes them in order and
// writes them. A line offered while the queue is full is dropped, so a slow or
// stuck disk cannot stall the rest of the service.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::logging {

class NonBlockingWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 128000;

  // `write` is called on the writer thread only, one line at a time; its
  // failures are its own business (the line is lost). Throws
  // std::system_error when the thread cannot be started.
  explicit NonBlockingWriter(std::function<void(const std::string&)> write,
                             std::size_t capacity = kDefaultCapacity);
  // Writes what is queued, then stops the thread.
  ~NonBlockingWriter();
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  // Queues one line; false when the queue was full and the line was dropped.
  bool offer(std::string_view line);
  // Waits until every line offered before the call is written, at most
  // `limit`; true when it was.
  bool flush(std::chrono::milliseconds limit);
  std::uint64_t dropped() const;

 private:
  void run();

  std::function<void(const std::string&)> write_;
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable wake_;      // the writer: lines or stop
  std::condition_variable progress_;  // flushers: lines written
  std::deque<std::string> queue_;     // under mu_
  std::uint64_t offered_ = 0;         // under mu_: lines accepted so far
  std::uint64_t written_ = 0;         // under mu_: lines taken and written
  std::uint64_t dropped_ = 0;         // under mu_
  bool waiting_ = false;              // under mu_: the writer sleeps
  bool stop_ = false;                 // under mu_
  std::thread thread_;
};

}  // namespace corvane::logging
