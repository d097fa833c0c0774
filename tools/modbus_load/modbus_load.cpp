/*
 * Measures register reads over Modbus TCP on the loopback, from both ends. The server answers from
 * a libmodbus register map on one background thread, which waits in select() for the listening
 * socket and its clients together. The load runs one thread per client, each with a blocking
 * socket and a latency vector of its own, so the timed path takes no lock. The samples are merged
 * and sorted for the percentiles after the threads are joined.
 */
#include "modbus_load/modbus_load.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

namespace corvane::tools {

namespace {

// Addresses 0 to 5199, so the default load (50 registers from 5000, up to 5049) lies inside the
// map.
constexpr int kRegisters = 5200;
// Reads a client makes before its latencies are kept; run_read_load adds the same number back when
// it works out the rate.
constexpr int kWarmUp = 100;

// send() may take part of the data, so this loops until all is gone. MSG_NOSIGNAL turns a closed
// peer into an error return, where SIGPIPE would end the process.
bool write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// TCP may deliver an answer in pieces, so this loops until n bytes are in. A peer that closes
// early gives 0 from recv(), which counts as a failure.
bool read_all(int fd, std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, data, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Gives a connected socket that the caller must close, or -1.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One client: warm-up, then `requests` timed reads; false on any failure.
bool one_client(const ReadLoad& load, std::vector<double>& latencies) {
  const int fd = connect_loopback(load.port);
  if (fd < 0) return false;
  // Header: transaction (set per read), protocol 0, then length 6 for the bytes that follow it.
  // Address and count go high byte first: 5000 is 0x1388, sent as 0x13, 0x88.
  std::array<std::uint8_t, 12> request = {0,
                                          0,
                                          0,
                                          0,
                                          0,
                                          6,
                                          load.unit,
                                          0x03,
                                          static_cast<std::uint8_t>(load.address >> 8),
                                          static_cast<std::uint8_t>(load.address & 0xff),
                                          static_cast<std::uint8_t>(load.count >> 8),
                                          static_cast<std::uint8_t>(load.count & 0xff)};
  // Seven header bytes, function and byte count, then two bytes a register: 109 bytes for 50
  // registers.
  std::vector<std::uint8_t> answer(9 + 2 * std::size_t{load.count});
  bool ok = true;
  for (int i = 0; i < kWarmUp + load.requests_per_client && ok; ++i) {
    // Wraps after 65535, which does no harm as one request is outstanding at a time.
    const auto tid = static_cast<std::uint16_t>(i);
    request[0] = static_cast<std::uint8_t>(tid >> 8);
    request[1] = static_cast<std::uint8_t>(tid & 0xff);
    const auto t0 = std::chrono::steady_clock::now();
    // The transaction, function and byte count must match; the register values are not compared.
    ok = write_all(fd, request.data(), request.size()) && read_all(fd, answer.data(), answer.size()) &&
         answer[0] == request[0] && answer[1] == request[1] && answer[7] == 0x03 &&
         answer[8] == 2 * load.count;
    if (ok && i >= kWarmUp) {
      latencies.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

struct LibmodbusServer::State {
  modbus_t* ctx = nullptr;
  modbus_mapping_t* map = nullptr;
};

// If any step fails, port_ stays 0 and no thread starts; the destructor copes with what was built
// so far.
LibmodbusServer::LibmodbusServer(std::uint16_t port) : state_(new State) {
  state_->ctx = modbus_new_tcp("127.0.0.1", port);
  state_->map = modbus_mapping_new_start_address(0, 0, 0, 0, 0, kRegisters, 0, 0);
  if (state_->ctx == nullptr || state_->map == nullptr) return;
  for (int i = 0; i < kRegisters; ++i) state_->map->tab_registers[i] = static_cast<std::uint16_t>(i);
  listen_ = modbus_tcp_listen(state_->ctx, 64);
  if (listen_ < 0) return;
  ::fcntl(listen_, F_SETFD, FD_CLOEXEC);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  // The port is read back because a request for port 0 lets the system choose.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// The thread is joined before anything is freed, since serve() uses the socket, the context and
// the map. It sees stop_ within about 100 ms when idle.
LibmodbusServer::~LibmodbusServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_ >= 0) ::close(listen_);
  if (state_->map) modbus_mapping_free(state_->map);
  if (state_->ctx) modbus_free(state_->ctx);
  delete state_;
}

void LibmodbusServer::serve() {
  fd_set all;
  FD_ZERO(&all);
  FD_SET(listen_, &all);
  int max_fd = listen_;
  std::vector<std::uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
  while (!stop_) {
    // select() overwrites its set and may change the timeout, so both are made anew each round.
    fd_set ready = all;
    timeval tv{0, 100'000};
    if (::select(max_fd + 1, &ready, nullptr, nullptr, &tv) <= 0) continue;
    for (int fd = 0; fd <= max_fd; ++fd) {
      if (!FD_ISSET(fd, &ready)) continue;
      if (fd == listen_) {
        const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        // An fd_set cannot hold descriptors from FD_SETSIZE up, so such a client is closed at
        // once.
        if (c >= 0 && c < FD_SETSIZE) {
          FD_SET(c, &all);
          max_fd = std::max(max_fd, c);
        } else if (c >= 0) {
          ::close(c);
        }
        continue;
      }
      // One context serves all clients, so it must point at this socket before the receive and the
      // reply.
      modbus_set_socket(state_->ctx, fd);
      const int n = modbus_receive(state_->ctx, query.data());
      if (n > 0) {
        modbus_reply(state_->ctx, query.data(), n, state_->map);
      } else if (n == -1) {
        ::close(fd);
        FD_CLR(fd, &all);
      }
    }
  }
  for (int fd = 0; fd <= max_fd; ++fd) {
    if (fd != listen_ && FD_ISSET(fd, &all)) ::close(fd);
  }
}

ReadLoadResult run_read_load(const ReadLoad& load) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(load.clients));
  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < load.clients; ++c) {
    // The outer vector keeps its size while the threads run, so these references stay valid.
    // Reserving keeps reallocation out of the loop.
    auto& out = latencies[static_cast<std::size_t>(c)];
    out.reserve(static_cast<std::size_t>(load.requests_per_client));
    threads.emplace_back([&load, &out, &failures] {
      if (!one_client(load, out)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  ReadLoadResult r;
  r.failures = failures.load();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // The warm-up reads count towards the rate, as they take part of the time.
  const auto done = all.size() + static_cast<std::size_t>(load.clients - r.failures) * kWarmUp;
  // With 4 clients of 5000 reads and no failure, 20000 samples and 400 warm-up reads make 20400
  // reads.
  r.requests_per_second = r.seconds > 0 ? static_cast<double>(done) / r.seconds : 0;
  if (!all.empty()) {
    // For 20000 sorted samples these are indexes 10000 and 19800.
    r.p50_us = all[all.size() / 2];
    r.p99_us = all[all.size() * 99 / 100];
  }
  return r;
}

}  // namespace corvane::tools
