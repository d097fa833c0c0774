// A scripted MQTT 5 broker for the producer tests, on 127.0.0.1 in a thread
// of its own: it accepts one client connection at a time, acknowledges
// CONNECT, SUBSCRIBE, QoS 1 PUBLISH and PINGREQ, records every packet the
// client sends and publishes what the test gives it to the client.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// One thread polls the listening socket and the current connection, cuts the byte stream into MQTT
// packets, records each and answers it. The test's thread writes to the same socket through
// publish(), ends connections with drop() and reads copies of the record. mu_ guards the
// connection, the record and the session-ending settings that both threads touch, while simple
// flags and the connection count are atomics. A packet is recorded before its answer goes out, so
// a client that has seen an acknowledgement has its packet in packets().
class VregBroker {
 public:
  struct Packet {
    int connection = 0;     // counts from 1
    std::uint8_t type = 0;  // the high nibble of the first byte
    std::string topic;
    std::string payload;
    int qos = 0;
    std::optional<std::string> correlation;
    std::vector<std::string> filters;  // SUBSCRIBE
  };

  VregBroker() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves sin_port at 0, so the kernel picks a free port; getsockname() then
    // reads it back for port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve() polls listen_ from its first pass.
    thread_ = std::thread([this] { serve(); });
  }
  // serve() sees stop_ after at most one 10 ms poll when idle. Joining before the closes means no
  // thread still uses the descriptors, so conn_ needs no lock here.
  ~VregBroker() {
    stop_ = true;
    thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  VregBroker(const VregBroker&) = delete;
  VregBroker& operator=(const VregBroker&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  bool connected() {
    std::lock_guard lk(mu_);
    return conn_ >= 0;
  }

  std::vector<Packet> packets() {
    std::lock_guard lk(mu_);
    return packets_;
  }
  // The PUBLISH packets to `topic`.
  std::vector<Packet> published(const std::string& topic) {
    std::vector<Packet> out;
    for (auto& p : packets())
      if (p.type == 3 && p.topic == topic) out.push_back(p);
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    packets_.clear();
  }

  // A QoS 0 PUBLISH to the client.
  void publish(const std::string& topic, const std::string& payload,
               const std::optional<std::string>& correlation = std::nullopt, bool retain = false) {
    std::string props;
    if (correlation) {
      // Property 0x09 is Correlation Data: a two-byte length, then the bytes.
      props.push_back(0x09);
      props += u16(correlation->size()) + *correlation;
    }
    // No packet identifier follows the topic, since QoS 0 carries none. The property length is
    // written even when it is 0.
    std::string body = u16(topic.size()) + topic + varint(props.size()) + props + payload;
    send(std::string(1, static_cast<char>(0x30 | (retain ? 1 : 0))) + varint(body.size()) + body);
  }
  // While set, every new connection is closed as soon as it is taken (a
  // broker that is away).
  void refuse(bool on) { refusing_ = on; }
  // While set, every session ends right after its CONNACK: with a
  // DISCONNECT of `reason` (0x8E: taken over by another client), or, given
  // none, with the connection closed.
  void end_after_connack(bool on, std::optional<std::uint8_t> reason = std::nullopt) {
    std::lock_guard lk(mu_);
    end_after_connack_ = on;
    end_reason_ = reason;
  }
  // Closes the client's connection.
  void drop() {
    std::lock_guard lk(mu_);
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

 private:
  // Big-endian, as MQTT sends its integers: 300 becomes 0x01 0x2C.
  static std::string u16(std::size_t v) {
    return std::string{static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
  }
  // Seven bits a byte, lowest first, with the high bit set while more follow: 130 becomes 0x82
  // 0x01. The do loop gives 0 its one byte.
  static std::string varint(std::size_t v) {
    std::string out;
    do {
      auto b = static_cast<std::uint8_t>(v % 128);
      v /= 128;
      if (v > 0) b |= 0x80;
      out.push_back(static_cast<char>(b));
    } while (v > 0);
    return out;
  }
  void send(const std::string& bytes) {
    std::lock_guard lk(mu_);
    // Writing under the lock keeps a test's PUBLISH from mixing with a reply, and drop() from
    // closing the descriptor midway. Without a connection the bytes are discarded.
    if (conn_ >= 0) (void)!::write(conn_, bytes.data(), bytes.size());
  }

  void serve() {
    std::string in;
    while (!stop_) {
      int conn;
      {
        // Read afresh on each pass, because drop() may have ended the connection from the test's
        // thread.
        std::lock_guard lk(mu_);
        conn = conn_;
      }
      pollfd p[2] = {{listen_, POLLIN, 0}, {conn, POLLIN, 0}};
      if (::poll(p, conn >= 0 ? 2 : 1, 10) <= 0) continue;
      if (p[0].revents & POLLIN) {
        const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lk(mu_);
        if (conn_ >= 0) ::close(conn_);
        // Refused connections count too, so a test can follow the client's attempts while refuse()
        // is set.
        ++connections_;
        if (refusing_) {
          if (c >= 0) ::close(c);
          conn_ = -1;
          continue;
        }
        conn_ = c;
        // Half a packet left from the previous connection would otherwise be read as the start of
        // this one.
        in.clear();
        continue;
      }
      if (conn < 0 || !(p[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[4096];
      const auto n = ::read(conn, chunk, sizeof chunk);
      if (n <= 0) {
        std::lock_guard lk(mu_);
        // The read ran without the lock, so drop() may have closed this connection already; the
        // comparison avoids closing it twice.
        if (conn_ == conn) {
          ::close(conn_);
          conn_ = -1;
        }
        continue;
      }
      in.append(chunk, static_cast<std::size_t>(n));
      // One read can bring several packets, or end inside one; the unfinished rest stays in `in`
      // for the next read.
      while (take_packet(in)) {
      }
    }
  }

  // Handles the first whole packet of `in`; false while more bytes are needed.
  bool take_packet(std::string& in) {
    if (in.size() < 2) return false;
    std::size_t remaining = 0, mult = 1, at = 1;
    for (;;) {
      if (at >= in.size()) return false;
      const auto b = static_cast<std::uint8_t>(in[at++]);
      remaining += (b & 0x7Fu) * mult;
      mult *= 128;
      if (!(b & 0x80)) break;
    }
    // Nothing has been erased yet, so an incomplete packet is parsed again from its first byte
    // once more has arrived.
    if (in.size() < at + remaining) return false;
    const auto first = static_cast<std::uint8_t>(in[0]);
    const std::string body = in.substr(at, remaining);
    in.erase(0, at + remaining);
    handle(first, body);
    return true;
  }

  static std::size_t read_varint(const std::string& s, std::size_t& at) {
    std::size_t v = 0, mult = 1;
    for (;;) {
      const auto b = static_cast<std::uint8_t>(s[at++]);
      v += (b & 0x7Fu) * mult;
      mult *= 128;
      if (!(b & 0x80)) return v;
    }
  }
  static std::size_t read_u16(const std::string& s, std::size_t& at) {
    const std::size_t v = (static_cast<std::uint8_t>(s[at]) << 8) | static_cast<std::uint8_t>(s[at + 1]);
    at += 2;
    return v;
  }

  void handle(std::uint8_t first, const std::string& body) {
    Packet p;
    p.connection = connections_;
    p.type = first >> 4;
    std::string reply;
    std::size_t at = 0;
    switch (p.type) {
      case 1:  // CONNECT
        reply = std::string("\x20\x03\x00\x00\x00", 5);
        break;
      case 8: {  // SUBSCRIBE
        const std::string id = body.substr(0, 2);
        at = 2;
        // The right side is evaluated first, so `at` is already past the length bytes when the
        // property length is added: with no properties it goes from 2 to 3.
        at += read_varint(body, at);
        std::string codes;
        while (at < body.size()) {
          const auto len = read_u16(body, at);
          p.filters.push_back(body.substr(at, len));
          // The extra 1 skips the options byte after each filter. The code 0 pushed for it grants
          // QoS 0.
          at += len + 1;
          codes.push_back(0);
        }
        // The 3 counts the two-byte packet identifier and the empty property length; one filter
        // gives a remaining length of 4.
        reply = std::string(1, '\x90') + varint(3 + codes.size()) + id + std::string(1, '\0') + codes;
        break;
      }
      case 3: {  // PUBLISH
        // Bits 1 and 2 of the first byte: 0x32 gives QoS 1.
        p.qos = (first >> 1) & 3;
        const auto len = read_u16(body, at);
        p.topic = body.substr(at, len);
        at += len;
        std::string id;
        if (p.qos > 0) {
          id = body.substr(at, 2);
          at += 2;
        }
        const auto props_end = read_varint(body, at) + at;
        while (at < props_end) {
          const auto prop = static_cast<std::uint8_t>(body[at++]);
          if (prop != 0x09) break;  // our client sends only correlation data
          const auto clen = read_u16(body, at);
          p.correlation = body.substr(at, clen);
          at += clen;
        }
        at = props_end;
        p.payload = body.substr(at);
        if (p.qos == 1) reply = std::string("\x40\x02", 2) + id;
        break;
      }
      case 12:  // PINGREQ
        reply = std::string("\xD0\x00", 2);
        break;
      default:
        break;
    }
    {
      std::lock_guard lk(mu_);
      packets_.push_back(std::move(p));
    }
    // Called after the lock is released, as send() takes mu_ itself and a std::mutex cannot be
    // locked twice by one thread.
    if (!reply.empty()) send(reply);
    // Tests `first` again because p has been moved into the record. Coming after send(), this ends
    // the session only once the CONNACK is written.
    if ((first >> 4) == 1) {  // CONNECT
      std::lock_guard lk(mu_);
      if (end_after_connack_ && conn_ >= 0) {
        if (end_reason_) {
          const char disconnect[] = {'\xE0', '\x01', static_cast<char>(*end_reason_)};
          (void)!::write(conn_, disconnect, sizeof disconnect);
        }
        ::close(conn_);
        conn_ = -1;
      }
    }
  }

  int listen_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refusing_{false};
  bool end_after_connack_ = false;
  std::optional<std::uint8_t> end_reason_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<Packet> packets_;
  std::thread thread_;
};

}  // namespace corvane::testing
