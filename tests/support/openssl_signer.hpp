// Release-signing keys and signatures made by the openssl command line, an
// implementation independent of the updater's own verifier.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {

// Runs a command (output discarded); throws when it cannot start or fails.
inline void run_command(const std::vector<std::string>& args) {
  const ProgramEnd end = run_to_end(args, true);
  if (end.pid == -1) throw std::runtime_error("cannot start " + args[0]);
  if (end.exit_code != 0) throw std::runtime_error("failed: " + args[1]);
}

// A key pair made by `openssl genpkey`, its PKCS#1 public PEM by
// `openssl rsa -RSAPublicKey_out`, and signatures by `openssl dgst`.
struct OpensslKey {
  std::filesystem::path private_key;
  std::string public_pem;
};

class OpensslSigner {
 public:
  OpensslKey key(const std::string& name, int bits, unsigned long exponent = 65537) {
    auto priv = dir_ / (name + ".key");
    auto pub = dir_ / (name + "-public.pem");
    run_command({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                 "rsa_keygen_bits:" + std::to_string(bits), "-pkeyopt",
                 "rsa_keygen_pubexp:" + std::to_string(exponent), "-out", priv.string()});
    run_command({"openssl", "rsa", "-in", priv.string(), "-RSAPublicKey_out", "-out", pub.string()});
    return {priv, TempDir::read(pub)};
  }

  // RSASSA-PSS with SHA-256 and MGF1-SHA-256, salt `salt_len` (the release
  // form is 32); `pss` false gives a PKCS#1 v1.5 signature.
  std::string sign(const OpensslKey& key, const std::string& data, int salt_len = 32, bool pss = true) {
    auto in = dir_.write("data-" + std::to_string(counter_), data);
    auto out = dir_ / ("sig-" + std::to_string(counter_++));
    std::vector<std::string> args{"openssl", "dgst", "-sha256", "-sign", key.private_key.string()};
    if (pss) {
      for (const char* opt : {"rsa_padding_mode:pss", "rsa_mgf1_md:sha256"}) {
        args.insert(args.end(), {"-sigopt", opt});
      }
      args.insert(args.end(), {"-sigopt", "rsa_pss_saltlen:" + std::to_string(salt_len)});
    }
    args.insert(args.end(), {"-out", out.string(), in.string()});
    run_command(args);
    return TempDir::read(out);
  }

 private:
  TempDir dir_;
  int counter_ = 0;
};

// A signer with a 2048-bit "release" key, made once for the whole test
// program (key generation takes a while) and removed at its end.
struct ReleaseSigner {
  OpensslSigner signer;
  OpensslKey key = signer.key("release", 2048);
};

inline ReleaseSigner& release_signer() {
  static ReleaseSigner s;
  return s;
}

}  // namespace corvane::testing
