// Test certificates made with the openssl program once per test binary: a CA
// with a server certificate for "charger.test" and 127.0.0.1, and a second CA
// that signed nothing we meet.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"

namespace corvane::net::test {

struct Pki {
  testing::TempDir dir;
  std::string ca, other_ca, cert, key;
  Pki() {
    const auto d = dir.path().string();
    const std::string script =
        "cd '" + d +
        "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=TestCA && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout o.key -out other.pem "
        "-days 2 -subj /CN=OtherCA && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr "
        "-subj /CN=charger.test && "
        "printf 'subjectAltName=DNS:charger.test,IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "-extfile ext.cnf";
    const std::string quiet = "(" + script + ") >/dev/null 2>&1";
    if (std::system(quiet.c_str()) != 0) throw std::runtime_error("openssl failed");
    ca = testing::TempDir::read(dir / "ca.pem");
    other_ca = testing::TempDir::read(dir / "other.pem");
    cert = testing::TempDir::read(dir / "srv.pem");
    key = testing::TempDir::read(dir / "srv.key");
  }
};

inline const Pki& pki() {
  static Pki p;
  return p;
}

}  // namespace corvane::net::test
