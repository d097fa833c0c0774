// Notifications the station sends the GX without being asked: the ids the
// GX follows, what was last published for each, and the step that
// publishes the values that changed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/result.hpp"
#include "driver/snapshot.hpp"
#include "mqtt/client.hpp"
#include "victron_mqtt/vreg_codec.hpp"
#include "victron_mqtt/vreg_errors.hpp"
#include "victron_mqtt/vreg_requests.hpp"

namespace corvane::victron_mqtt {

// Kept by the producer across broker sessions.
struct VregNotifyState {
  std::set<std::uint16_t> notify_ids;                   // ascending, at most kMaxNotifyIds
  std::map<std::uint16_t, std::string> last_published;  // id -> notification payload

  // Empties both parts (the producer re-registers).
  void clear();
  // At every CONNACK: follow the four default ids, forget what was
  // published except for the three seeded ids, seed those not yet known
  // with their zero payload.
  void prepare_for_connection();
  // After the replies to a vregnotify request were published: reset the
  // seeded ids unless the request names all three, follow the request's
  // ids, remember the published replies of the followed ids. The followed
  // set stops at kMaxNotifyIds, what one built request of the notification
  // step carries: new ids past that are answered but not followed (the
  // lowest new ids are taken first). Gives how many of the request's ids
  // are left unfollowed; refused (MalformedNotify, state unchanged) for an
  // odd length.
  Result<std::size_t, VregRequestError> record_notify_request(std::string_view request_payload,
                                                              const std::vector<VregMessage>& published);
};

// The notification payload of `id` with status 0 and the value UInt 0.
std::string zero_notify_payload(std::uint16_t id);

// Puts one notification on the MQTT client's request queue (QoS 0, not
// retained, no properties) without waiting; the error's text on failure.
using NotifyPublisher = std::function<Result<void, std::string>(const VregMessage& message)>;
// The publisher over the producer's MQTT client.
NotifyPublisher client_publisher(mqtt::Client client);

// Publishes every followed id whose notification differs from what was
// last published, in ascending id order; nothing while `ready` is false.
// An error ends the producer's session: the request handling's refusal, or
// "queue Victron MQTT/VREG live-state notification" around the client's
// error (GX control released).
Result<void, Failure> queue_live_state_notifications(VregSession& session,
                                                     const driver::DriverSnapshot& snapshot, bool ready,
                                                     VregNotifyState& state, const NotifyPublisher& publish);

}  // namespace corvane::victron_mqtt
