#include "product_metrics/task.hpp"

#include "runtime/blocking_pool.hpp"
#include "runtime/timeout.hpp"

namespace corvane::product_metrics {

namespace {

boost::asio::awaitable<bool> save_off_loop(const std::shared_ptr<ProductMetrics>& metrics) {
  auto job = [metrics] { return metrics->save(); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

// Ends with the next change of the settings generation (not marked seen).
boost::asio::awaitable<void> next_change(const runtime::watch::Receiver<std::uint64_t>& changes) {
  (void)co_await changes.wait_changed();
}

}  // namespace

boost::asio::awaitable<void> run_tick(MetricsTransport& transport,
                                      const std::shared_ptr<ProductMetrics>& metrics,
                                      runtime::watch::Receiver<std::uint64_t>& changes) {
  auto job = metrics->begin_tick();
  if (!job) co_return;
  // A queued report that could not be kept is not sent; the next tick tries
  // again.
  const bool saved = co_await save_off_loop(metrics);
  if (!saved) co_return;
  // Mark the current generation seen: a change from here on abandons the
  // upload.
  if (*changes.borrow_and_update() != job->generation) co_return;
  auto outcome = co_await runtime::race(next_change(changes), transport.upload(std::move(job->report)));
  if (!outcome) co_return;  // the settings changed while the answer was awaited
  if (metrics->finish_upload(job->generation, *outcome)) (void)co_await save_off_loop(metrics);
}

boost::asio::awaitable<void> run_product_metrics(std::shared_ptr<ports::Timer> timer,
                                                 std::shared_ptr<MetricsTransport> transport,
                                                 std::shared_ptr<ProductMetrics> metrics) {
  auto changes = metrics->subscribe();
  unsigned ticks = 0;
  for (;;) {
    // The sleep or a change, whichever comes first.
    (void)co_await runtime::race(next_change(changes), timer->sleep(kTickPeriod));
    (void)changes.borrow_and_update();
    co_await run_tick(*transport, metrics, changes);
    if (++ticks % kSaveEveryTicks == 0) (void)co_await save_off_loop(metrics);
  }
}

}  // namespace corvane::product_metrics
