// A reactor thread: an io_context of its own, run by one thread, for a
// server whose connections should each be served where their sockets'
// completions run.
//
// On the shared worker pool a socket completion is picked up by the thread
// that polled the socket and then handed to another worker through the
// pool's queue and the connection's strand: a few kernel wake-ups per
// request, which is most of the cost of a small request-answer protocol.
// A task spawned on this executor runs its whole loop on the one thread that
// also polls its sockets, so a request costs its own reads and writes only.
// As one thread runs all its handlers, its tasks need no strand
// (spawn_serial); runtime::spawn gives them one all the same.
//
//   auto reactor = runtime::ReactorThread::start("corvane-evcs");
//   tcp::socket s((*reactor)->executor());
//   co_await listener.async_accept(s, use_awaitable);   // listener on the pool
//   auto h = runtime::spawn_serial((*reactor)->executor(), serve(std::move(s)));
//
// Everything of the runtime kit works across the two: a task on the reactor
// may wait on primitives that tasks of the pool complete, and the other way
// round. The thread blocks in the kernel while nothing is to be done.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/result.hpp"

namespace corvane::runtime {

class ReactorThread {
 public:
  // Starts the thread, named `name` (at most 15 characters show). Fails with
  // the system's description when the thread cannot be created.
  static Result<std::unique_ptr<ReactorThread>, std::string> start(std::string name);

  ReactorThread(const ReactorThread&) = delete;
  ReactorThread& operator=(const ReactorThread&) = delete;
  // Stops the thread and waits for it; tasks still pending on it are dropped
  // where they wait (their frames are destroyed here, so RAII clean-up runs
  // on the destroying thread). Must not run on the reactor thread itself.
  ~ReactorThread();

  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
  // Whether the calling thread is this reactor's thread.
  bool running_in_this_thread() { return ctx_.get_executor().running_in_this_thread(); }

 private:
  ReactorThread();
  void run();

  // One thread runs the context: Asio then skips the hand-off between
  // threads of its scheduler.
  boost::asio::io_context ctx_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

}  // namespace corvane::runtime
