// Where reports go: the upload port of the reporting task and its HTTP
// implementation, one POST of the report as JSON to the maker's endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "net/http_client.hpp"
#include "product_metrics/report.hpp"

namespace corvane::product_metrics {

// The path of the product-metrics endpoint on the maker's host.
inline constexpr std::string_view kEndpointPath = "/api/v1/product-metrics";
inline constexpr std::chrono::seconds kUploadTimeout{10};

enum class UploadOutcome : std::uint8_t {
  Sent,      // the endpoint answered 200-299
  Rejected,  // any other status (a redirect is not followed), or the report failed the schema
  Failed,    // no answer: connection, TLS or time limit, or no request could be built
};

class MetricsTransport {
 public:
  virtual ~MetricsTransport() = default;
  virtual boost::asio::awaitable<UploadOutcome> upload(Report report) = 0;
};

// The compact upload body: "schema_version", "report_id", "dimensions",
// "counters" in that order.
std::string upload_body(const Report& report);

// The HTTP transport over the shared outbound client: 10-s limit per
// request, no redirects, no headers of its own. `url` is the endpoint;
// `trust` the anchors of its TLS certificate. Fails when the client cannot
// be built (an unusable URL or TLS set-up).
AppResult<std::shared_ptr<MetricsTransport>> make_http_transport(std::string url,
                                                                 std::shared_ptr<ports::Timer> timer,
                                                                 net::TrustAnchors trust = {});

// One upload through `client`: validate, POST, classify the answer.
boost::asio::awaitable<UploadOutcome> upload_product_report(net::Client& client, const std::string& url,
                                                            const Report& report);

}  // namespace corvane::product_metrics
