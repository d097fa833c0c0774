#include "modbus_server/duplicate_watch.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "mdns/dns.hpp"

namespace corvane::modbus_server {

Result<std::shared_ptr<mdns::BrowseStream>, std::string> browse_evcs_services(mdns::MdnsResponder& responder) {
  return responder.browse(std::string(kEvcsServiceType));
}

void watch_evcs_duplicates(std::shared_ptr<mdns::BrowseStream> events, std::string own_full_name,
                           logging::LogContext context) {
  std::vector<std::string> reported;
  for (;;) {
    auto event = events->next();
    if (!event) return;
    if (event->kind == mdns::BrowseEvent::Kind::Renamed) {
      // This station now goes by another name; the holder of the old one is
      // another station like any other.
      own_full_name = event->full_name;
      continue;
    }
    if (event->kind == mdns::BrowseEvent::Kind::NameTaken) {
      // Another station under this station's own name: the GX cannot tell
      // the two apart.
      const std::string key = event->full_name + " " + event->source;
      if (reported.size() >= kMaxReportedStations ||
          std::find(reported.begin(), reported.end(), key) != reported.end()) {
        continue;
      }
      reported.push_back(key);
      log_warn(context, fmt::format("Another Victron EVCS mDNS service is visible on the network under this "
                                    "station's name: {} from {}",
                                    event->full_name, event->source));
      continue;
    }
    if (event->kind != mdns::BrowseEvent::Kind::ServiceFound &&
        event->kind != mdns::BrowseEvent::Kind::ServiceResolved) {
      continue;
    }
    const std::string& name = event->full_name;
    if (mdns::same_name(name, own_full_name)) continue;
    if (reported.size() >= kMaxReportedStations) continue;
    if (std::any_of(reported.begin(), reported.end(), [&](const std::string& r) { return mdns::same_name(r, name); })) {
      continue;
    }
    reported.push_back(name);
    log_warn(context, fmt::format("Another Victron EVCS mDNS service is visible on the network: {}", name));
  }
}

Result<void, std::string> start_duplicate_watch(std::shared_ptr<mdns::BrowseStream> events,
                                                std::string own_full_name, logging::LogContext context) {
  try {
    std::thread t([events = std::move(events), own = std::move(own_full_name), ctx = std::move(context)]() mutable {
      // The kernel keeps 15 characters of "corvane-mdns-evcs-diagnostics".
      ::pthread_setname_np(::pthread_self(), "corvane-mdns-ev");
      watch_evcs_duplicates(std::move(events), std::move(own), std::move(ctx));
    });
    t.detach();
    return {};
  } catch (const std::system_error& e) {
    return Err(std::string(e.what()));
  }
}

}  // namespace corvane::modbus_server
