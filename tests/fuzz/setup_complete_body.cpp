// The body of the first-run setup's completion (POST /api/setup/complete,
// open to anyone while setup is pending) through its reader: the JSON text,
// the records in object or array form, the charger integration variants and
// the wizard's counters; a body that reads is then applied to the built-in
// configuration as the completion would, account required.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/model.hpp"
#include "fuzz_support.hpp"
#include "web/setup/body.hpp"
#include "web/setup/validation.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  web::http::Request req;
  req.method = "POST";
  req.target = "/api/setup/complete";
  req.headers.add("content-type", "application/json");
  req.body = std::string(fuzz::as_text(data, size));
  auto body = web::setup::read_setup_complete_body(req);
  if (!body) {
    (void)body.error().response();
    return 0;
  }
  auto applied = web::setup::apply_setup_body(config::Config::default_config(), std::move(*body), true);
  (void)applied;
  return 0;
}
