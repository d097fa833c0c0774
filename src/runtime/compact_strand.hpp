// Tasks that run for every connection of a busy server: spawned on a strand
// that costs no allocation whenever an operation takes its executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "runtime/task.hpp"

namespace corvane::runtime {

// A strand of its own over the plain executor under `ex` (as spawn makes
// for each task), held in place by any_io_executor when that executor is an
// io_context's: its copies and variants allocate nothing. base_executor
// takes it apart as it does spawn's strands.
boost::asio::any_io_executor compact_strand(const boost::asio::any_io_executor& ex);

// Runs `task` on a compact strand of its own with nobody waiting for its
// end, as spawn_detached does; an exception that escapes it is reported.
inline void spawn_compact_detached(const boost::asio::any_io_executor& ex,
                                   boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(compact_strand(ex), std::move(task), [](const std::exception_ptr& ep) {
    if (ep) report_task_failure(describe_exception(ep));
  });
}

}  // namespace corvane::runtime
