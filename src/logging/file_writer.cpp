/*
 * Passes lines from many threads to one writer thread through a queue guarded by mu_. The writer
 * swaps out the whole queue and writes it unlocked, and the running totals offered_ and written_
 * give both the fill level and flush progress.
 */
#include "logging/file_writer.hpp"

#include <vector>

namespace corvane::logging {

NonBlockingWriter::NonBlockingWriter(std::function<void(const std::string&)> write, std::size_t capacity)
    : write_(std::move(write)), capacity_(capacity == 0 ? 1 : capacity) {
  thread_ = std::thread([this] { run(); });
}

NonBlockingWriter::~NonBlockingWriter() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool NonBlockingWriter::offer(std::string_view line) {
  bool wake;
  {
    std::lock_guard lk(mu_);
    // Lines taken by the writer but not yet written still count.
    if (offered_ - written_ >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.emplace_back(line);
    ++offered_;
    // No wake-up is lost when this is false: a writer that is awake looks at the queue again under
    // mu_ before it sleeps.
    wake = waiting_;
  }
  if (wake) wake_.notify_one();
  return true;
}

bool NonBlockingWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  auto target = offered_;
  return progress_.wait_for(lk, limit, [&] { return written_ >= target; });
}

std::uint64_t NonBlockingWriter::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

void NonBlockingWriter::run() {
  std::deque<std::string> batch;
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty()) {
      // Reached only with an empty queue, so lines queued before the stop are still written.
      if (stop_) return;
      waiting_ = true;
      wake_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      waiting_ = false;
      continue;
    }
    batch.swap(queue_);
    lk.unlock();
    for (const auto& line : batch) write_(line);
    auto n = batch.size();
    batch.clear();
    lk.lock();
    written_ += n;
    progress_.notify_all();
  }
}

}  // namespace corvane::logging
