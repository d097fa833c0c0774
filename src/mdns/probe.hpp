// How a service takes its name on the link (RFC 6762 sections 8 and 9):
// three probe queries 250 ms apart that carry the proposed records in the
// Authority section, the tie-break between two hosts that probe for the same
// name at once, a new name when another host already holds it, and then two
// announcements a second apart. A conflict seen after the announcement
// starts the probing again.
//
// Only the service's own records (SRV and TXT under its instance name) are
// claimed. The host name is the machine's, which a system responder on the
// same host announces as well; it is shared, not defended.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "mdns/dns.hpp"
#include "mdns/responder.hpp"
#include "ports/clock.hpp"

namespace corvane::mdns {

// The records that a service claims for itself: its SRV and TXT record.
std::vector<Record> unique_records(const ServiceInfo& service);

// Orders two sets of proposed records of simultaneous probes: by class, then
// type, then the record data as bytes; the first difference decides, and a
// set that runs out first is the earlier. The host whose set is earlier
// defers. `equal` for the same data (our own probe coming back).
std::strong_ordering compare_probes(const std::vector<Record>& ours, const std::vector<Record>& theirs);

// Whether a record seen in a response claims the service's name with other
// data: an SRV or TXT record of its full name (of the IN class, not a
// goodbye) that differs from the service's own.
bool conflicts_with(const Record& record, const ServiceInfo& service);

// The next instance name to try after a conflict: "Name" gives "Name (2)",
// "Name (2)" gives "Name (3)"; the base is shortened so that the label stays
// within 63 bytes.
std::string next_instance_name(std::string_view instance);

class NameClaim : public std::enable_shared_from_this<NameClaim> {
 public:
  struct Hooks {
    // Sends a message to the multicast group.
    std::function<void(const Message&)> send;
    // Sends the announcement of the service's records.
    std::function<void(const ServiceInfo&)> announce;
    // Another host (address `holder`) holds the name: the claim goes on
    // under the name of `now`.
    std::function<void(const ServiceInfo& before, const ServiceInfo& now, const std::string& holder)> renamed;
  };

  NameClaim(ServiceInfo info, std::shared_ptr<ports::Timer> timer, Hooks hooks);

  // Probes until the name is the service's, then announces it twice. Runs on
  // the executor it is spawned on; receive() must be called there too.
  boost::asio::awaitable<void> run();
  // Every message from the link, with the address of its sender.
  void receive(const Message& message, const std::string& source);
  // Ends the claim; a running sequence ends at its next step.
  void stop();

  const ServiceInfo& info() const { return info_; }
  // The full name it was registered under, whatever it is called now.
  const std::string& registered_name() const { return registered_; }
  // Whether the name is the service's: it answers queries and says goodbye.
  bool announced() const { return phase_ == Phase::Announced; }

  // After this many conflicts in a row each new attempt waits five seconds.
  static constexpr int kConflictsBeforeSlowDown = 15;

 private:
  enum class Phase : std::uint8_t { Probing, Announced, Stopped };

  boost::asio::awaitable<void> sequence(std::uint64_t generation);
  Message probe() const;

  ServiceInfo info_;
  std::string registered_;
  std::shared_ptr<ports::Timer> timer_;
  Hooks hooks_;
  std::minstd_rand random_;
  Phase phase_ = Phase::Probing;
  // Bumped whenever a running sequence is to end (restart or stop).
  std::uint64_t generation_ = 0;
  std::optional<std::string> conflict_;  // the holder's address
  bool deferred_ = false;                // lost a tie-break
  int conflicts_in_row_ = 0;
  std::function<void(std::uint64_t)> restart_;
};

}  // namespace corvane::mdns
