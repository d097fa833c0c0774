// Stands in for the GX site reader (GxClient::spawn) of the GX-facing services: no reader is started, so the
// driver has no GX site data.
#pragma once

#include <memory>

#include "config/model.hpp"
#include "driver/neighbours.hpp"
#include "ports/clock.hpp"

namespace corvane::app::standins {

// The snapshot reader of a started GX site reader, none when no GX data
// source is configured (always none here).
std::shared_ptr<driver::GxSiteProvider> gx_client_spawn(const config::Config& config,
                                                        std::shared_ptr<const ports::Clock> clock,
                                                        std::shared_ptr<ports::Timer> timer);

}  // namespace corvane::app::standins
