// What the support bundle takes in from outside: the newest log file's bytes
// (made valid UTF-8, then redacted), JSON values of the diagnostics and
// configuration redacted by member name, and the snapshot's timestamp.
// Input: the same bytes as each.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "web/logs/log_files.hpp"
#include "web/logs/redaction.hpp"
#include "web/logs/support_bundle.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::as_text(data, size);
  (void)web::logs::redact_support_text(utf8_lossy(bytes));
  (void)web::logs::redact_log_path(bytes);
  (void)web::logs::snapshot_age_ms(bytes, fuzz::FixedClock().now_utc());
  auto doc = nlohmann::json::parse(bytes, nullptr, false);
  if (!doc.is_discarded()) web::logs::redact_support_value(doc);
  return 0;
}
