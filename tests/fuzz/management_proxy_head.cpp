// A request head as the Control Panel's management listener reads it, then
// the proxy's checks of peer, method and target and its header rules, as
// every head from the GX's nginx (or any local caller) meets them. The
// first input byte picks the peer (none, loopback, another address). The
// headers sent upstream never carry a forwarding header other than
// "x-real-ip", nor a mark other than the proxy's own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "gx_management/proxy/forwarded_client.hpp"
#include "gx_management/proxy/proxy.hpp"

using namespace corvane;
namespace proxy = gx_management::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::optional<boost::asio::ip::address> peer;
  if (data[0] % 3 == 1) peer = boost::asio::ip::make_address("127.0.0.1");
  if (data[0] % 3 == 2) peer = boost::asio::ip::make_address("192.0.2.1");
  auto head = proxy::parse_management_head(fuzz::as_text(data + 1, size - 1));
  if (!head) return 0;
  auto screened =
      proxy::screen_management_target("https://localhost:8443/", head->method, head->target, peer);
  (void)screened;
  static const std::string mark = proxy::management_proxy_mark("fuzz key");
  auto prepared = proxy::prepare_upstream_headers(head->headers, mark);
  if (!prepared) return 0;
  std::size_t marks = 0;
  std::optional<std::string_view> real_ip;
  for (const auto& [name, value] : prepared->headers) {
    const bool forwarded_x =
        name.size() >= 12 && ascii_iequals(std::string_view(name).substr(0, 12), "x-forwarded-");
    if (ascii_iequals(name, "forwarded") || forwarded_x || ascii_iequals(name, "host") ||
        ascii_iequals(name, "content-length")) {
      std::abort();
    }
    if (ascii_iequals(name, proxy::kProxyMarkHeader)) {
      ++marks;
      if (value != mark) std::abort();
    }
    if (ascii_iequals(name, proxy::kRealIpHeader)) real_ip = value;
  }
  if (marks != 1) std::abort();
  (void)proxy::forwarded_client_address(mark, mark, real_ip);
  return 0;
}
