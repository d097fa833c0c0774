// FakeSiteProvider: the driver's GX site provider with a reading the test
// sets (none before the first), counting how often the driver asked.
#pragma once

#include <optional>

#include "driver/neighbours.hpp"

namespace corvane::testing {

class FakeSiteProvider final : public driver::GxSiteProvider {
 public:
  std::optional<driver::GxSiteSnapshot> reading;
  mutable int reads = 0;

  std::optional<driver::GxSiteSnapshot> latest_site_snapshot() const override {
    ++reads;
    return reading;
  }
};

}  // namespace corvane::testing
