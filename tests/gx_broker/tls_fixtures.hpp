// TLS peers for the GX broker tests: self-signed certificates made at test
// time (an expired one too), mosquitto with a TLS listener and a password
// file, and a scripted TLS peer that records what it receives.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "../mqtt/broker.hpp"
#include "gx_broker/pin.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {

struct TestCert {
  std::filesystem::path cert;
  std::filesystem::path key;
  std::string cert_pem;
  std::string key_pem;
  gx_broker::Fingerprint fingerprint{};
};

// A self-signed P-256 certificate for CN `name`, valid for a day from now
// or, when `expired`, one that ended an hour ago.
inline TestCert make_cert(const TempDir& dir, const std::string& name, bool expired = false) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::hash<std::string>{}(name)&0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(x), expired ? -2 * 86400 : -60);
  X509_gmtime_adj(X509_getm_notAfter(x), expired ? -3600 : 86400);
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, subject);
  X509_sign(x, key, EVP_sha256());

  TestCert out;
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  out.fingerprint =
      gx_broker::sha256_of(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
  OPENSSL_free(der);
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return s;
  };
  out.cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  out.key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  out.cert = dir.write(name + ".crt", out.cert_pem);
  out.key = dir.write(name + ".key", out.key_pem);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// Whether a TCP connection to host:port is accepted now.
inline bool accepts(const std::string& host, std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address(host), port}, ec);
  return !ec;
}

// mosquitto with one TLS listener on `host`, no anonymous clients and the
// given user in its password file (which SIGHUP makes it read again).
class TlsMosquitto {
 public:
  TlsMosquitto(const TempDir& dir, const TestCert& cert, const std::string& user, const std::string& password,
               std::string host = "127.0.0.1")
      : host_(std::move(host)), port_(free_port()), passwd_(dir / "passwd") {
    {
      ChildProcess make({"mosquitto_passwd", "-b", "-c", passwd_.string(), user, password}, true);
      if (make.wait() != 0) throw std::runtime_error("mosquitto_passwd failed");
    }
    const auto conf = dir.write(
        "mosquitto.conf",
        "listener " + std::to_string(port_) + " " + host_ + "\npersistence false\nlog_dest none\n" +
            (::geteuid() == 0 ? "user root\n" : "") + "certfile " + cert.cert.string() + "\nkeyfile " +
            cert.key.string() + "\npassword_file " + passwd_.string() + "\nallow_anonymous false\n");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string conf_text = conf.string();
    char* argv[] = {const_cast<char*>("mosquitto"), const_cast<char*>("-c"), conf_text.data(), nullptr};
    const int rc = ::posix_spawnp(&pid_, "mosquitto", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start mosquitto");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(host_, port_)) {
      if (std::chrono::steady_clock::now() > end) throw std::runtime_error("mosquitto did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~TlsMosquitto() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  TlsMosquitto(const TlsMosquitto&) = delete;
  TlsMosquitto& operator=(const TlsMosquitto&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& passwd() const { return passwd_; }

 private:
  std::string host_;
  std::uint16_t port_;
  std::filesystem::path passwd_;
  pid_t pid_ = -1;
};

// A TLS server on 127.0.0.1 that answers the n-th connection's first bytes
// with the n-th reply (the last one again after that), records what each
// connection sent first, and holds every connection open until the peer
// closes it.
class ScriptedTlsPeer {
 public:
  ScriptedTlsPeer(boost::asio::io_context& io, const TestCert& cert, std::vector<std::string> replies)
      : ssl_(boost::asio::ssl::context::tls_server), acceptor_(io), replies_(std::move(replies)) {
    ssl_.use_certificate_chain(boost::asio::buffer(cert.cert_pem));
    ssl_.use_private_key(boost::asio::buffer(cert.key_pem), boost::asio::ssl::context::pem);
    using tcp = boost::asio::ip::tcp;
    tcp::endpoint ep(boost::asio::ip::address_v4::loopback(), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    boost::asio::co_spawn(io, accept_loop(), boost::asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::vector<std::string> received;  // the first bytes of each connection
  int open = 0;                       // connections still open

 private:
  using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      auto stream = std::make_shared<Stream>(std::move(socket), ssl_);
      boost::asio::co_spawn(acceptor_.get_executor(), serve(stream, connections_++), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(std::shared_ptr<Stream> s, std::size_t index) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    auto [hec] = co_await s->async_handshake(boost::asio::ssl::stream_base::server, as_tuple(use_awaitable));
    if (hec) co_return;
    ++open;
    char buf[4096];
    auto [rec, n] = co_await s->async_read_some(boost::asio::buffer(buf), as_tuple(use_awaitable));
    if (!rec) {
      received.emplace_back(buf, n);
      const std::string& reply = replies_[std::min(index, replies_.size() - 1)];
      (void)co_await boost::asio::async_write(*s, boost::asio::buffer(reply), as_tuple(use_awaitable));
      for (;;) {
        auto [ec2, m] = co_await s->async_read_some(boost::asio::buffer(buf), as_tuple(use_awaitable));
        if (ec2) break;
      }
    }
    --open;
  }

  boost::asio::ssl::context ssl_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::string> replies_;
  std::size_t connections_ = 0;
};

}  // namespace corvane::testing
