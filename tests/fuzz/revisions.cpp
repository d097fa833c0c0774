// The schedule revision of a save: the expected revision from the request
// header "x-corvane-expected-schedule-revision" (the input's first line),
// and the revision text and fingerprint of the schedule section that the
// save carries (the rest, as JSON).
#include <cstddef>
#include <cstdint>

#include "config/io/json_text.hpp"
#include "config/io/revisions.hpp"
#include "config/schedule_config.hpp"
#include "fuzz_support.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [header, body] = fuzz::split_at(fuzz::as_text(data, size), "\n");
  (void)config::expected_revision(header);
  config::JsonTextReader reader(body);
  auto value = reader.read_value({});
  if (!value) return 0;
  auto schedule = config::ScheduleConfig::from_json_payload(*value);
  if (!schedule) return 0;
  (void)config::schedule_revision_text(schedule->items);
  (void)config::schedule_revision(schedule->items);
  return 0;
}
