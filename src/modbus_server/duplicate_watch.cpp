#include "modbus_server/duplicate_watch.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>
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
  const auto report = [&](const std::string& name) {
    if (reported.size() >= kMaxReportedStations) return;
    if (std::any_of(reported.begin(), reported.end(),
                    [&](const std::string& r) { return mdns::same_name(r, name); }))
      return;
    reported.push_back(name);
    log_warn(context, fmt::format("Another Victron EVCS mDNS service is visible on the network: {}", name));
  };
  for (;;) {
    auto event = events->next();
    if (!event) return;
    if (event->kind == mdns::BrowseEvent::Kind::Renamed) {
      // This station now goes by another name because another station
      // holds the old one: that is another station like any other, also
      // when the browse saw it only while the name was still this one's.
      std::string holder = std::exchange(own_full_name, event->full_name);
      report(holder);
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
    if (mdns::same_name(event->full_name, own_full_name)) continue;
    report(event->full_name);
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
