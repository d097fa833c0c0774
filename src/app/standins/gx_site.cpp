/*
 * Answers each request for a GX site reader with a null pointer, whatever the settings, and starts
 * no task.
 */
#include "app/standins/gx_site.hpp"

namespace corvane::app::standins {

std::shared_ptr<driver::GxSiteProvider> gx_client_spawn(const config::Config&,
                                                        std::shared_ptr<const ports::Clock>,
                                                        std::shared_ptr<ports::Timer>) {
  return nullptr;
}

}  // namespace corvane::app::standins
