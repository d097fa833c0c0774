/*
 * Decides which notifications the GX gets by comparing the current payload of each followed id
 * with the one last published. A new connection seeds the state, and an answered vregnotify
 * request widens the followed set and stores its replies. The live step then builds one request
 * from that set, has handle_vreg_request answer it and publishes the replies that differ. Stored
 * payloads begin with the id, as the replies do, so a plain string comparison finds a change.
 */
#include "victron_mqtt/vreg_notify.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "victron_mqtt/vreg_values.hpp"

namespace corvane::victron_mqtt {

namespace {

// Seeded with their zero payload at each connection, so that a station
// without warnings, errors and notification word stays silent about them.
constexpr std::array<std::uint16_t, 3> kSeededIds = {kIdWarnings, kIdErrors, kIdNotification};
// kIdMode is followed but not seeded, so its first value after a connection goes out even when it
// is zero.
constexpr std::array<std::uint16_t, 4> kDefaultIds = {kIdWarnings, kIdErrors, kIdMode, kIdNotification};

bool is_seeded(std::uint16_t id) {
  return std::find(kSeededIds.begin(), kSeededIds.end(), id) != kSeededIds.end();
}

}  // namespace

// Two bytes of id, two of status and one CBOR zero make up the five reserved. The append needs its
// explicit length, because a plain literal would end at its first zero byte.
std::string zero_notify_payload(std::uint16_t id) {
  std::string p;
  p.reserve(5);
  put_u16(p, id);
  p.append("\0\0\0", 3);
  return p;
}

void VregNotifyState::clear() {
  notify_ids.clear();
  last_published.clear();
}

void VregNotifyState::prepare_for_connection() {
  notify_ids.insert(kDefaultIds.begin(), kDefaultIds.end());
  std::erase_if(last_published, [](const auto& entry) { return !is_seeded(entry.first); });
  // try_emplace keeps a payload known from the previous connection, so a warning already sent is
  // not repeated and its return to zero still shows as a change.
  for (std::uint16_t id : kSeededIds) last_published.try_emplace(id, zero_notify_payload(id));
}

Result<std::size_t, VregRequestError> VregNotifyState::record_notify_request(
    std::string_view request_payload, const std::vector<VregMessage>& published) {
  if (request_payload.size() % 2 != 0) return Err(VregRequestError::malformed_notify());
  std::vector<std::uint16_t> ids;
  ids.reserve(request_payload.size() / 2);
  for (std::size_t i = 0; i < request_payload.size(); i += 2) ids.push_back(get_u16(request_payload, i));
  // The binary search below needs the order, which also gives the lowest new ids the free places.
  // Without the removal of duplicates a repeated id could count twice as unfollowed.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  const bool names_all_seeded = std::all_of(kSeededIds.begin(), kSeededIds.end(), [&](std::uint16_t id) {
    return std::binary_search(ids.begin(), ids.end(), id);
  });
  if (!names_all_seeded) {
    // Has to come before the loop over the replies, so that a seeded id named in the request ends
    // up with its reply and not with zero.
    for (std::uint16_t id : kSeededIds) last_published[id] = zero_notify_payload(id);
  }
  std::size_t unfollowed = 0;
  for (std::uint16_t id : ids) {
    if (notify_ids.contains(id)) continue;
    if (notify_ids.size() < kMaxNotifyIds) {
      notify_ids.insert(id);
    } else {
      ++unfollowed;
    }
  }
  for (const auto& reply : published) {
    if (reply.payload.size() < 2) continue;
    const std::uint16_t id = get_u16(reply.payload);
    if (notify_ids.contains(id)) last_published[id] = reply.payload;
  }
  return unfollowed;
}

NotifyPublisher client_publisher(mqtt::Client client) {
  return [client = std::move(client)](const VregMessage& message) mutable -> Result<void, std::string> {
    auto r = client.publish(message.topic, message.payload, mqtt::QoS::AtMostOnce);
    if (!r) return Err(std::move(r).error().text);
    return {};
  };
}

Result<void, Failure> queue_live_state_notifications(VregSession& session,
                                                     const driver::DriverSnapshot& snapshot, bool ready,
                                                     VregNotifyState& state, const NotifyPublisher& publish) {
  if (!ready || state.notify_ids.empty()) return {};
  std::string payload;
  payload.reserve(2 * state.notify_ids.size());
  for (std::uint16_t id : state.notify_ids) put_u16(payload, id);
  const std::string topic = vreg_request_topic(session.config.victron_mqtt.device_id, kVregNotify);
  // Answering also runs the hold check on this snapshot, so this step can confirm or end the GX's
  // control even when no value has changed.
  auto replies = handle_vreg_request(session, snapshot, VregRequest{topic, payload, std::nullopt});
  if (!replies) return Err(to_failure(replies.error()));
  for (auto& reply : *replies) {
    const std::uint16_t id = get_u16(reply.payload);
    auto it = state.last_published.find(id);
    if (it != state.last_published.end() && it->second == reply.payload) continue;
    if (auto r = publish(reply); !r) {
      release_gx_control(session);
      return Err(Failure(std::move(r).error()).context(kQueueNotification));
    }
    // Reached only after a successful publish. A failed one leaves the old entry, so the change is
    // found again next time.
    if (it != state.last_published.end()) {
      it->second = std::move(reply.payload);
    } else {
      state.last_published.emplace(id, std::move(reply.payload));
    }
  }
  return {};
}

}  // namespace corvane::victron_mqtt
