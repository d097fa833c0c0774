/*
 * Derives the proxy's mark from the key and, on the receiving side, accepts a client address only
 * after the mark has matched. The same key yields the same mark, so sender and receiver need to
 * share nothing else.
 */
#include "gx_management/proxy/forwarded_client.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/ip/address.hpp>

namespace corvane::gx_management::proxy {

namespace {

constexpr std::string_view kMarkLabel = "corvane management proxy: client address";

}  // namespace

std::string management_proxy_mark(std::string_view private_key_der) {
  // An empty mark is not sent by prepare_upstream_headers and is refused as an expected value
  // below.
  if (private_key_der.empty()) return {};
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), private_key_der.data(), static_cast<int>(private_key_der.size()),
            reinterpret_cast<const unsigned char*>(kMarkLabel.data()), kMarkLabel.size(), mac, &len)) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  // A plain memset just before the return could be optimised away; this call is not.
  OPENSSL_cleanse(mac, sizeof mac);
  return out;
}

std::optional<std::string> forwarded_client_address(std::string_view expected,
                                                    std::optional<std::string_view> mark,
                                                    std::optional<std::string_view> real_ip) {
  if (expected.empty() || !mark || !real_ip) return std::nullopt;
  // Sizes are compared first because CRYPTO_memcmp reads the same count from both; its time does
  // not depend on where they differ.
  if (mark->size() != expected.size() || CRYPTO_memcmp(mark->data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  return plain_client_address(*real_ip);
}

std::optional<std::string> plain_client_address(std::string_view text) {
  // Only the plain forms: no zone, no port, no list, no white space.
  if (text.empty() || text.size() > 45 ||
      text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos) {
    return std::nullopt;
  }
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

}  // namespace corvane::gx_management::proxy
