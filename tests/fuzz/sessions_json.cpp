// "sessions.json", the charging-session history, as the service loads it:
// the reader, the record checks and sorting, and the text written back,
// which must read again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "session/history.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  (void)session::parse_session_history(text);
  fuzz::write_scratch_file("sessions.json", text);
  auto history = session::load_session_history(fuzz::scratch_dir());
  auto written = session::serialize_session_history(history);
  if (written && !session::parse_session_history(*written)) {
    std::fprintf(stderr, "the saved history does not read back:\n%s\n", written->c_str());
    std::abort();
  }
  return 0;
}
