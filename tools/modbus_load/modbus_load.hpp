// Modbus TCP peers for benchmarks: a plain libmodbus server, the usual
// single-threaded select() loop, and a load of register reads from several
// concurrent blocking clients with their latencies.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace corvane::tools {

// A libmodbus server on 127.0.0.1 holding registers 0..5199 (register i
// holds i), so that it answers both the EVCS block at 5000 and the Alfen
// status registers at 1201. Serves many clients from one thread.
class LibmodbusServer {
 public:
  explicit LibmodbusServer(std::uint16_t port = 0);
  ~LibmodbusServer();
  LibmodbusServer(const LibmodbusServer&) = delete;
  LibmodbusServer& operator=(const LibmodbusServer&) = delete;

  // Zero when the server could not listen.
  std::uint16_t port() const { return port_; }

 private:
  void serve();

  struct State;
  State* state_ = nullptr;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct ReadLoad {
  std::uint16_t port = 0;
  int clients = 1;
  int requests_per_client = 5000;
  std::uint16_t address = 5000;
  std::uint16_t count = 50;
  std::uint8_t unit = 1;
};

struct ReadLoadResult {
  double requests_per_second = 0;
  double p50_us = 0;
  double p99_us = 0;
  int failures = 0;  // clients that stopped on an error or a wrong answer
  double seconds = 0;
};

// Each client connects to 127.0.0.1:port and sends its reads one after the
// other (after a short warm-up that is not counted).
ReadLoadResult run_read_load(const ReadLoad& load);

}  // namespace corvane::tools
