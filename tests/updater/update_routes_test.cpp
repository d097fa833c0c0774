// The update routes' answers: the error mapping and the JSON forms of the
// status and of one release.
#include <gtest/gtest.h>

#include "web/http/json_response.hpp"
#include "web/update/update.hpp"

namespace corvane::web::update {
namespace {

// The match is exact: as the cases below show, an update error with this text is answered 409, but
// one extra space at the end, a small first letter or the same text under a network error gives
// 500.
constexpr const char* kBusy = "An earlier update is still being checked; try again in a few minutes.";

TEST(UpdateRoutes, ErrorAnswer) {
  struct Case {
    AppError error;
    unsigned status;
    // Left empty, the body is not compared and the row checks just the status and the content
    // type.
    std::string body;
  };
  // Figures sit beside `kind` in one flat `failure` object, and the key is absent when there is no
  // failure to tell. An I/O error with the system's full-disk text gets `no_space` without
  // `with_failure`; "disk full", or the system's text under an update error, gets none.
  const Case cases[] = {
      {AppError::update(kBusy), 409,
       R"({"error":"Update error: An earlier update is still being checked; try again in a few minutes.","ok":false})"},
      {AppError::update(std::string(kBusy) + " "), 500, ""},
      {AppError::update("an earlier update is still being checked; try again in a few minutes."), 500, ""},
      {AppError::network(kBusy), 500, ""},
      {AppError::update("Too many redirects"), 500,
       R"({"error":"Update error: Too many redirects","ok":false})"},
      {AppError::io("disk full"), 500, R"({"error":"I/O error: disk full","ok":false})"},
      // The kind of failure and its figures, for the page's words; the
      // operating system's full disk whatever met it.
      {AppError::update(kBusy).with_failure("busy"), 409,
       R"({"error":"Update error: An earlier update is still being checked; try again in a few minutes.",)"
       R"("failure":{"kind":"busy"},"ok":false})"},
      {AppError::network("GET https://h/p: less than 131072 bytes arrived in 120 seconds")
           .with_failure("too_slow", {{"limit_bytes", 131072}, {"window_seconds", 120}}),
       500,
       R"({"error":"Network error: GET https://h/p: less than 131072 bytes arrived in 120 seconds",)"
       R"("failure":{"kind":"too_slow","limit_bytes":131072,"window_seconds":120},"ok":false})"},
      {AppError::io("No space left on device (os error 28)"), 500,
       R"x({"error":"I/O error: No space left on device (os error 28)","failure":{"kind":"no_space"},"ok":false})x"},
      {AppError::update("No space left on device (os error 28)"), 500,
       R"x({"error":"Update error: No space left on device (os error 28)","ok":false})x"},
  };
  // The expected bodies above spell the sentence out again, so a change to the constant has to be
  // made there too.
  EXPECT_EQ(std::string_view(kBusy).size(), 69u);
  for (const auto& c : cases) {
    auto r = update_error_response(c.error);
    EXPECT_EQ(r.status, c.status) << c.error.to_string();
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// Values not set are sent as null, not left out, so the keys stay the same. The JSON is compared
// as text, which makes the alphabetical key order part of the check.
TEST(UpdateRoutes, StatusAndReleaseJson) {
  updater::UpdateStatus s;
  s.current_version = "0.66.107";
  s.configured = true;
  EXPECT_EQ(http::compact_json(status_json(s)),
            R"({"configured":true,"current_version":"0.66.107","error":null,"last_check":null,)"
            R"("latest_version":null,"message":null,"update_available":false})");
  s.last_check = 1767225600;
  s.latest_version = "v0.67.0";
  s.update_available = true;
  // The time of the last check goes out as a plain number, not as a date text.
  EXPECT_EQ(status_json(s)["last_check"], 1767225600u);

  updater::ReleaseSummary r;
  r.tag = "v1.0.0";
  EXPECT_EQ(
      http::compact_json(release_json(r)),
      R"({"body":null,"body_html":null,"draft":false,"name":null,"prerelease":false,"published_at":null,)"
      R"("tag":"v1.0.0"})");
}

TEST(UpdateRoutes, RetiredDbusAnswer) {
  // The retirement shows in the body's `status`, not in the HTTP status, which stays 200.
  auto r = dbus_status();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            R"({"message":"D-Bus cache is no longer available. Use Modbus TCP server for GX integration.",)"
            R"("status":"deprecated"})");
}

}  // namespace
}  // namespace corvane::web::update
