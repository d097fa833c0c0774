// The watch for other Victron EV Charging Stations: while the EVCS server
// announces itself by mDNS, it browses the same service type and warns once
// for each other station that shows up. Purely diagnostic.
#pragma once

#include <memory>
#include <string>

#include "core/result.hpp"
#include "logging/structured.hpp"
#include "mdns/responder.hpp"

namespace corvane::modbus_server {

inline constexpr std::string_view kEvcsServiceType = "_victron-car-charger._tcp.local.";
inline constexpr std::string_view kEvcsInstanceName = "Victron-EV-Charge-Station";
// At most this many other stations are reported.
inline constexpr std::size_t kMaxReportedStations = 16;

// Starts a browse of the EVCS service type on the responder.
Result<std::shared_ptr<mdns::BrowseStream>, std::string> browse_evcs_services(mdns::MdnsResponder& responder);

// Reads browse events until the stream closes and warns "Another Victron
// EVCS mDNS service is visible on the network: {}" once per foreign full
// name (found or resolved), for at most 16 names. When the responder moves
// this station to another name (the first is held elsewhere), that name is
// its own from then on and the holder of the first is reported. Blocks: the
// body of the watch thread.
void watch_evcs_duplicates(std::shared_ptr<mdns::BrowseStream> events, std::string own_full_name,
                           logging::LogContext context);

// Starts the watch on a detached thread of its own; the error text when the
// thread cannot be started.
Result<void, std::string> start_duplicate_watch(std::shared_ptr<mdns::BrowseStream> events,
                                                std::string own_full_name, logging::LogContext context);

}  // namespace corvane::modbus_server
