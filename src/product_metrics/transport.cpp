/*
 * Delivers a report as a single HTTP POST and reduces the answer to an upload outcome. The factory
 * checks the endpoint and builds one client, which the transport keeps for all its uploads; each
 * upload then validates, sends and classifies on its own, with no retry here.
 */
#include "product_metrics/transport.hpp"

#include <exception>

namespace corvane::product_metrics {

namespace {

class HttpTransport final : public MetricsTransport {
 public:
  HttpTransport(std::string url, net::Client client) : url_(std::move(url)), client_(std::move(client)) {}

  // The report is taken by value so that it lives in this coroutine while the inner one, which
  // holds only a reference, is suspended.
  boost::asio::awaitable<UploadOutcome> upload(Report report) override {
    co_return co_await upload_product_report(client_, url_, report);
  }

 private:
  std::string url_;
  net::Client client_;
};

}  // namespace

std::string upload_body(const Report& report) {
  return to_ordered_json(report).dump();
}

boost::asio::awaitable<UploadOutcome> upload_product_report(net::Client& client, const std::string& url,
                                                            const Report& report) {
  // A report that fails the schema ends here, before any request is made.
  if (!ReportSchema::validate(report)) co_return UploadOutcome::Rejected;
  net::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = upload_body(report);
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return UploadOutcome::Failed;
  const int status = answer->status();
  // The body is not read; dropping the answer closes the connection.
  answer->drop();
  // 204 counts as Sent; 302 or 500 counts as Rejected.
  co_return status >= 200 && status <= 299 ? UploadOutcome::Sent : UploadOutcome::Rejected;
}

AppResult<std::shared_ptr<MetricsTransport>> make_http_transport(std::string url,
                                                                 std::shared_ptr<ports::Timer> timer,
                                                                 net::TrustAnchors trust) {
  if (!timer) return Err(AppError::network("No timer for the product-metrics client"));
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return Err(AppError::network("Product-metrics endpoint is not an HTTP(S) URL"));
  }
  if (!net::url_host(url)) return Err(AppError::network("Product-metrics endpoint has no usable host"));
  // Exceptions thrown while the client is built become an error result, so callers have one
  // failure path.
  try {
    net::ClientOptions options;
    options.timer = std::move(timer);
    options.connect_timeout = kUploadTimeout;
    options.timeout = kUploadTimeout;
    options.trust = std::move(trust);
    net::Client client(std::move(options));
    return std::shared_ptr<MetricsTransport>(
        std::make_shared<HttpTransport>(std::move(url), std::move(client)));
  } catch (const std::exception& e) {
    return Err(AppError::network(e.what()));
  }
}

}  // namespace corvane::product_metrics
