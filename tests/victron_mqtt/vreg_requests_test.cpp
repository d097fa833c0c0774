/*
 * Sends raw topics and payloads through handle_vreg_request and checks the reply or error text,
 * the driver commands queued, and whether the session still holds GX Auto control. Most rows go
 * through run_cases, which builds a new rig and snapshot, lets a setup function alter them and
 * sends one request. Tests that need a second request or look at further session fields build
 * their rig by hand. The hold is the state to watch: some failed writes end it and queue a
 * release, others leave it alone.
 */
#include <functional>

#include <gtest/gtest.h>

#include "victron_mqtt/vreg_requests.hpp"
#include "victron_mqtt/vreg_values.hpp"
#include "vreg_fixture.hpp"

namespace corvane::victron_mqtt {
namespace {

using test::bytes;
using test::hex;
using Snapshot = driver::DriverSnapshot;
using Rig = test::SessionRig;

// Requests arrive under I/local/out and replies leave under I/local/in. Stripping this prefix
// leaves just the verb in the rendered text; with an empty device id it does not match, so the row
// for that case expects the full topic with its double slash.
constexpr std::string_view kReplyPrefix = "I/local/in/evcharger/CORVANE00001/";

// Messages as "<verb> <hex payload>[ +corr]" joined by " | ", or "error: <text>".
std::string render(const Result<std::vector<VregMessage>, VregRequestError>& r) {
  // Errors and replies share one string so that a row needs a single expected field. A successful
  // request with no messages renders as an empty string, which differs from any error because
  // errors start with "error: ".
  if (!r) return "error: " + r.error().to_string();
  std::string out;
  for (const auto& m : *r) {
    std::string_view topic = m.topic;
    if (topic.starts_with(kReplyPrefix)) topic.remove_prefix(kReplyPrefix.size());
    out += fmt::format("{}{} {}{}", out.empty() ? "" : " | ", topic, hex(m.payload),
                       m.correlation_data ? " +" + *m.correlation_data : "");
  }
  return out;
}

// The GX holds Auto control, acquired at the snapshot's poll (not yet
// confirmed).
void hold(Rig& rig, Snapshot& s) {
  // The fields are set directly instead of through a take-control request, so no TakeAutoControl
  // ends up in the command list that the row compares. Recording the snapshot's own poll keeps the
  // hold pending, since confirmation needs a later one.
  rig.session.control_acquired = true;
  rig.session.control_pending = true;
  rig.session.acquired_at_poll = s.total_polls;
  rig.session.control_since = rig.clock->now_monotonic();
}

// Only the clock moves. The snapshot keeps the timestamp it got at creation and is then 16 seconds
// old, which is enough for it to be refused as stale.
void stale(Rig& rig, Snapshot&) {
  rig.clock->advance(std::chrono::seconds(16));
}

// One request and what it must leave behind. A vregset payload starts with the two-byte id, high
// byte first, and the value bytes follow. `commands` is compared in order, so a row also fixes
// which command is queued first. A null `setup` keeps the ready snapshot and a session without
// control.
struct Case {
  const char* what;
  std::function<void(Rig&, Snapshot&)> setup;
  std::string_view verb;
  std::string payload;
  bool correlation;
  std::string expected;
  std::vector<std::string> commands;
  bool held_after;
};

void run_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A new rig for each row keeps a hold, a moved clock or a changed config from leaking into the
    // next one.
    Rig rig;
    Snapshot s = test::ready_snapshot(*rig.clock);
    if (c.setup) c.setup(rig, s);
    // Built after setup, so a device id that setup cleared is missing from the topic as well. The
    // request then gets past the topic comparison and reaches the check the row is about.
    const std::string topic = vreg_request_topic(rig.session.config.victron_mqtt.device_id, c.verb);
    const VregRequest request{topic, c.payload,
                              c.correlation ? std::optional<std::string_view>("c1") : std::nullopt};
    EXPECT_EQ(render(handle_vreg_request(rig.session, s, request)), c.expected) << c.what;
    EXPECT_EQ(rig.take(), c.commands) << c.what;
    EXPECT_EQ(rig.session.control_acquired, c.held_after) << c.what;
  }
}

// A vregget reply is the status followed by the value, while vregnotify sends one message per id
// with the id in front: E3 B5 00 00 01 is id 0xE3B5, status 00 00, value 1. An unsupported id is
// no error here; it is answered with status 80 01. The 65-id row uses 130 bytes, an even length,
// so it is the limit of 64 ids that refuses it and not a split id.
TEST(VregRequests, ReadsAndNotifyRequests) {
  // With no device id, reading 0x0100 is refused but 0xE3BF is still answered, as its reply is 0
  // whatever the snapshot says. A vregnotify for that same id is refused, so the two verbs do not
  // share this exception.
  auto no_device = [](Rig& r, Snapshot&) { r.session.config.victron_mqtt.device_id.clear(); };
  run_cases({
      {"vregget product id",
       nullptr,
       kVregGet,
       bytes({0x01, 0x00}),
       true,
       "vregget 00 00 24 C0 +c1",
       {},
       false},
      {"vregget unsupported id",
       nullptr,
       kVregGet,
       bytes({0x01, 0x01}),
       true,
       "vregget 80 01 +c1",
       {},
       false},
      {"vregget 0xE3BF answers 0",
       [](Rig&, Snapshot& s) { s.evcs.alarms.notification = 5; },
       kVregGet,
       bytes({0xE3, 0xBF}),
       true,
       "vregget 00 00 00 +c1",
       {},
       false},
      {"vregget of 4 bytes",
       nullptr,
       kVregGet,
       bytes({0x01, 0x00, 0x01, 0x02}),
       true,
       "error: vregget payload must contain exactly one 16-bit ID",
       {},
       false},
      {"vregget without correlation data",
       nullptr,
       kVregGet,
       bytes({0x01, 0x00}),
       false,
       "error: vregget request has no correlation data",
       {},
       false},
      {"vregnotify of two ids",
       nullptr,
       kVregNotify,
       bytes({0xE3, 0xB5, 0x12, 0x34}),
       false,
       "vregnotify E3 B5 00 00 01 | vregnotify 12 34 80 01",
       {},
       false},
      {"vregnotify empty", nullptr, kVregNotify, "", false, "", {}, false},
      {"vregnotify of 3 bytes",
       nullptr,
       kVregNotify,
       bytes({0xE3, 0xB5, 0x12}),
       false,
       "error: vregnotify payload must contain 16-bit IDs",
       {},
       false},
      {"vregnotify of 65 ids",
       nullptr,
       kVregNotify,
       std::string(130, '\x01'),
       false,
       "error: vregnotify payload must contain 16-bit IDs",
       {},
       false},
      {"empty device id: vregget",
       no_device,
       kVregGet,
       bytes({0x01, 0x00}),
       true,
       "error: unsafe discovery snapshot: device identity is empty",
       {},
       false},
      {"empty device id: vregget 0xE3BF",
       no_device,
       kVregGet,
       bytes({0xE3, 0xBF}),
       true,
       "I/local/in/evcharger//vregget 00 00 00 +c1",
       {},
       false},
      {"empty device id: vregnotify",
       no_device,
       kVregNotify,
       bytes({0xE3, 0xBF}),
       false,
       "error: unsafe discovery snapshot: device identity is empty",
       {},
       false},
  });
}

// Each topic is wrong in one way: an extra level, a device id in lower case, the reply direction,
// or a shortened verb. Payload and correlation data would be valid for a vregget, so the topic
// alone causes the error.
TEST(VregRequests, TopicsAreComparedByteForByte) {
  Rig rig;
  Snapshot s = test::ready_snapshot(*rig.clock);
  for (std::string topic :
       {"I/local/out/evcharger/CORVANE00001/vregset/x", "I/local/out/evcharger/corvane00001/vregget",
        "I/local/in/evcharger/CORVANE00001/vregget", "I/local/out/evcharger/CORVANE00001/vreg"}) {
    auto r = handle_vreg_request(rig.session, s, VregRequest{topic, bytes({0x01, 0x00}), "c"});
    EXPECT_EQ(render(r), "error: unexpected MQTT/VREG topic: " + topic);
  }
}

// A successful write echoes the value bytes as they were received and does not encode them anew:
// mode 1 sent as 19 00 01 comes back in that form, although the queued command is the same
// SetMode(1).
TEST(VregRequests, SimpleWrites) {
  // A current write needs mode 0; the same 10 A is malformed in Auto. The accepted range comes
  // from the snapshot, 6 to 16 A, so the rows with 0x05 and 0x11 (17) fall just outside it.
  auto manual = [](Rig&, Snapshot& s) { s.mode = 0; };
  // The held rows show two kinds of failure. A malformed mode write, or one without correlation
  // data, ends the hold and queues ReleaseAutoControl; a refused setting such as position 2 or
  // start SOC 101 leaves it in place. Where a valid write ends the hold, the release or hand-back
  // is queued before the write's own command. A stop is accepted on a stale snapshot, a start is
  // not. Limits are tested at their edge: 18 FF is 255 A and passes, 19 01 00 is 256 and is
  // refused.
  run_cases({
      {"mode 1",
       nullptr,
       kVregSet,
       bytes({0xE3, 0xB5, 0x01}),
       true,
       "vregset 00 00 01 +c1",
       {"SetMode(1)"},
       false},
      {"mode 1 in a longer integer form",
       nullptr,
       kVregSet,
       bytes({0xE3, 0xB5, 0x19, 0x00, 0x01}),
       true,
       "vregset 00 00 19 00 01 +c1",
       {"SetMode(1)"},
       false},
      {"mode 0 under GX control releases first",
       hold,
       kVregSet,
       bytes({0xE3, 0xB5, 0x00}),
       true,
       "vregset 00 00 00 +c1",
       {"ReleaseAutoControl", "SetMode(0)"},
       false},
      {"mode unchanged keeps the hold",
       hold,
       kVregSet,
       bytes({0xE3, 0xB5, 0x01}),
       true,
       "vregset 00 00 01 +c1",
       {"SetMode(1)"},
       true},
      {"mode without correlation data ends the hold",
       hold,
       kVregSet,
       bytes({0xE3, 0xB5, 0x00}),
       false,
       "error: vregset request has no correlation data",
       {"ReleaseAutoControl"},
       false},
      {"mode 3 is malformed and ends the hold",
       hold,
       kVregSet,
       bytes({0xE3, 0xB5, 0x03}),
       true,
       "error: malformed control VREG write",
       {"ReleaseAutoControl"},
       false},
      {"one byte", nullptr, kVregSet, bytes({0xE3}), true, "error: malformed control VREG write", {}, false},
      {"mode on a stale snapshot",
       stale,
       kVregSet,
       bytes({0xE3, 0xB5, 0x01}),
       true,
       "error: unsafe control snapshot: snapshot is stale",
       {},
       false},
      {"position 2 is refused, the hold stays",
       hold,
       kVregSet,
       bytes({0xE3, 0xA5, 0x02}),
       true,
       "error: EVCS setting value refused: 0xe3a5",
       {},
       true},
      {"position 1",
       nullptr,
       kVregSet,
       bytes({0xE3, 0xA5, 0x01}),
       true,
       "vregset 00 00 01 +c1",
       {"SetPosition(1)"},
       false},
      {"stop on a stale snapshot",
       stale,
       kVregSet,
       bytes({0xE3, 0xBE, 0x00}),
       true,
       "vregset 00 00 00 +c1",
       {"StartStop(0)"},
       false},
      {"start on a stale snapshot",
       stale,
       kVregSet,
       bytes({0xE3, 0xBE, 0x01}),
       true,
       "error: unsafe control snapshot: snapshot is stale",
       {},
       false},
      {"start/stop without a value",
       nullptr,
       kVregSet,
       bytes({0xE3, 0xBE}),
       true,
       "error: malformed control VREG write",
       {},
       false},
      {"stop under GX control releases first",
       hold,
       kVregSet,
       bytes({0xE3, 0xBE, 0x00}),
       true,
       "vregset 00 00 00 +c1",
       {"ReleaseAutoControl", "StartStop(0)"},
       false},
      {"auto-start",
       nullptr,
       kVregSet,
       bytes({0xE3, 0xA6, 0x01}),
       true,
       "vregset 00 00 01 +c1",
       {"SetAutoStart(true)"},
       false},
      {"auto-start 2",
       nullptr,
       kVregSet,
       bytes({0xE3, 0xA6, 0x02}),
       true,
       "error: malformed control VREG write",
       {},
       false},
      {"auto-start without status readback",
       [](Rig&, Snapshot& s) {
         // Both readbacks are cleared, yet the expected text names the status one. With
         // active_phases alone at 0, the take-control row further down reports the phase readback
         // instead.
         s.active_phases = 0;
         s.charger_telemetry.status = false;
       },
       kVregSet,
       bytes({0xE3, 0xA6, 0x01}),
       true,
       "error: unsafe control snapshot: charger status readback is not fresh",
       {},
       false},
      {"current 10.0 in Manual",
       manual,
       kVregSet,
       bytes({0xE3, 0xBA, 0xFB, 0x40, 0x24, 0, 0, 0, 0, 0, 0}),
       true,
       "vregset 00 00 FB 40 24 00 00 00 00 00 00 +c1",
       {"SetCurrent(10.0)"},
       false},
      {"current 10 as float32",
       manual,
       kVregSet,
       bytes({0xE3, 0xBA, 0xFA, 0x41, 0x20, 0, 0}),
       true,
       "vregset 00 00 FA 41 20 00 00 +c1",
       {"SetCurrent(10.0)"},
       false},
      {"current in Auto",
       nullptr,
       kVregSet,
       bytes({0xE3, 0xBA, 0x0A}),
       true,
       "error: malformed control VREG write",
       {},
       false},
      {"current above the maximum",
       manual,
       kVregSet,
       bytes({0xE3, 0xBA, 0x11}),
       true,
       "error: malformed control VREG write",
       {},
       false},
      {"current below the minimum",
       manual,
       kVregSet,
       bytes({0xE3, 0xBA, 0x05}),
       true,
       "error: malformed control VREG write",
       {},
       false},
      {"maximum current 255",
       nullptr,
       kVregSet,
       bytes({0xE3, 0xBD, 0x18, 0xFF}),
       true,
       "vregset 00 00 18 FF +c1",
       {"SetMaxCurrent(255.0)"},
       false},
      {"maximum current 256",
       nullptr,
       kVregSet,
       bytes({0xE3, 0xBD, 0x19, 0x01, 0x00}),
       true,
       "error: EVCS setting value refused: 0xe3bd",
       {},
       false},
      {"start SOC 50",
       nullptr,
       kVregSet,
       bytes({0xE3, 0xAF, 0x18, 0x32}),
       true,
       "vregset 00 00 18 32 +c1",
       {"SetAutoModeSetting(0,50)"},
       false},
      {"start SOC 101",
       hold,
       kVregSet,
       bytes({0xE3, 0xAF, 0x18, 0x65}),
       true,
       "error: EVCS setting value refused: 0xe3af",
       {},
       true},
      {"setting as a float",
       nullptr,
       kVregSet,
       bytes({0xE3, 0xAF, 0xFA, 0, 0, 0, 0}),
       true,
       "error: EVCS setting value refused: 0xe3af",
       {},
       false},
      {"auto mode type feed_in hands back",
       hold,
       kVregSet,
       bytes({0xE3, 0xAE, 0x00}),
       true,
       "vregset 00 00 00 +c1",
       {"HandAutoBack", "SetAutoModeType(0)"},
       false},
      {"auto mode type gx_controlled keeps the hold",
       hold,
       kVregSet,
       bytes({0xE3, 0xAE, 0x02}),
       true,
       "vregset 00 00 02 +c1",
       {"SetAutoModeType(2)"},
       true},
      {"name",
       nullptr,
       kVregSet,
       bytes({0x01, 0x0C}) + "Garage",
       true,
       "vregset 00 00 47 61 72 61 67 65 +c1",
       {"SetChargerName(Garage)"},
       false},
  });
}

// A name is the raw bytes after the id, with no CBOR head, and may be empty. The limit counts
// bytes, 44 at most. C2 85 is well-formed UTF-8 for the control character U+0085, so that row is
// refused for its content, while FF can never occur in UTF-8.
TEST(VregRequests, NamesAndUnsupportedWrites) {
  // An alias id is turned into its base id before the error is made, so a write to 0xE376 reports
  // 0xE350, lower by 0x26. An unsupported write ends a hold, whereas the refused 45-byte name
  // keeps it.
  run_cases({
      {"name of 44 bytes",
       nullptr,
       kVregSet,
       bytes({0x01, 0x0C}) + std::string(44, 'n'),
       true,
       "vregset 00 00 " + hex(std::string(44, 'n')) + " +c1",
       {"SetChargerName(" + std::string(44, 'n') + ")"},
       false},
      {"name of 45 bytes",
       hold,
       kVregSet,
       bytes({0x01, 0x0C}) + std::string(45, 'n'),
       true,
       "error: EVCS setting value refused: 0x010c",
       {},
       true},
      {"name with a line feed",
       nullptr,
       kVregSet,
       bytes({0x01, 0x0C}) + "a\nb",
       true,
       "error: EVCS setting value refused: 0x010c",
       {},
       false},
      {"name with C1 control",
       nullptr,
       kVregSet,
       bytes({0x01, 0x0C, 0xC2, 0x85}),
       true,
       "error: EVCS setting value refused: 0x010c",
       {},
       false},
      {"name not UTF-8",
       nullptr,
       kVregSet,
       bytes({0x01, 0x0C, 0xFF}),
       true,
       "error: EVCS setting value refused: 0x010c",
       {},
       false},
      {"empty name",
       nullptr,
       kVregSet,
       bytes({0x01, 0x0C}),
       true,
       "vregset 00 00 +c1",
       {"SetChargerName()"},
       false},
      {"alias reported as its base id",
       hold,
       kVregSet,
       bytes({0xE3, 0x76, 0x00}),
       true,
       "error: unsupported control VREG write: 0xe350",
       {"ReleaseAutoControl"},
       false},
      {"alias 0xE37A",
       nullptr,
       kVregSet,
       bytes({0xE3, 0x7A, 0x00}),
       true,
       "error: unsupported control VREG write: 0xe354",
       {},
       false},
      {"read-only id",
       nullptr,
       kVregSet,
       bytes({0x01, 0x00, 0x00}),
       true,
       "error: unsupported control VREG write: 0x0100",
       {},
       false},
  });
}

// Id 0xE356 takes control with 1 and hands it back with 0, and 0xE355 carries a target. 0xE37C and
// 0xE37B, each higher by 0x26, act as the same two ids. Repeating either request is harmless: a
// second take, or a hand-back without control, is answered with success and queues nothing.
TEST(VregRequests, GxControl) {
  // Outside gx_controlled a take is answered with 00 00, but nothing is queued and no hold starts.
  // A success reply alone therefore does not prove that the GX has control.
  auto not_gx = [](Rig&, Snapshot& s) { s.evcs.auto_mode_type = config::AutoModeType::FeedIn; };
  // 82 opens an array of two, FB 40 44 and six zero bytes are the double 40.0, and 03 is the phase
  // count. The same bytes are sent with and without a hold, so the hold alone explains the
  // different results.
  const std::string target_40_3 = bytes({0xE3, 0x55, 0x82, 0xFB, 0x40, 0x44, 0, 0, 0, 0, 0, 0, 0x03});
  // AutoTarget lists current, phases, reason and controller. A current above 0 is brought into 6
  // to 16 A, so 40.0 gives 16.0 and 3.0 gives 6.0, while 0 stays 0. Phases 0 become 1 and 5 become
  // 3, but 256 is malformed, not clamped. A missing or negative third element gives reason 0 and
  // controller 2; 0x0202 gives 2 and 1. NaN has to be refused outright, since no comparison with a
  // limit holds for it. A malformed target ends the hold.
  run_cases({
      {"take control",
       nullptr,
       kVregSet,
       bytes({0xE3, 0x56, 0x01}),
       true,
       "vregset 00 00 01 +c1",
       {"TakeAutoControl"},
       true},
      {"take control again",
       hold,
       kVregSet,
       bytes({0xE3, 0x7C, 0x01}),
       true,
       "vregset 00 00 01 +c1",
       {},
       true},
      {"take control outside gx_controlled",
       not_gx,
       kVregSet,
       bytes({0xE3, 0x56, 0x01}),
       true,
       "vregset 00 00 01 +c1",
       {},
       false},
      {"take control in Manual",
       [](Rig&, Snapshot& s) { s.mode = 0; },
       kVregSet,
       bytes({0xE3, 0x56, 0x01}),
       true,
       "error: unsafe control snapshot: driver is not in Auto mode",
       {},
       false},
      {"take control without phase readback",
       [](Rig&, Snapshot& s) { s.active_phases = 0; },
       kVregSet,
       bytes({0xE3, 0x56, 0x01}),
       true,
       "error: unsafe control snapshot: charger phase readback is unsupported",
       {},
       false},
      {"control value 2",
       nullptr,
       kVregSet,
       bytes({0xE3, 0x56, 0x02}),
       true,
       "error: malformed control VREG write",
       {},
       false},
      {"hand back",
       hold,
       kVregSet,
       bytes({0xE3, 0x56, 0x00}),
       true,
       "vregset 00 00 00 +c1",
       {"HandAutoBack"},
       false},
      {"hand back without control",
       nullptr,
       kVregSet,
       bytes({0xE3, 0x56, 0x00}),
       true,
       "vregset 00 00 00 +c1",
       {},
       false},
      {"target before control",
       nullptr,
       kVregSet,
       target_40_3,
       true,
       "error: GX Auto control has not been acquired",
       {},
       false},
      {"target [40.0, 3] clamped to 16 A",
       hold,
       kVregSet,
       target_40_3,
       true,
       "vregset 00 00 82 FB 40 44 00 00 00 00 00 00 03 +c1",
       {"AutoTarget(16.0,3,0,2)"},
       true},
      {"target [0, 0]",
       hold,
       kVregSet,
       bytes({0xE3, 0x55, 0x82, 0x00, 0x00}),
       true,
       "vregset 00 00 82 00 00 +c1",
       {"AutoTarget(0.0,1,0,2)"},
       true},
      {"target [3.0, 1] raised to 6 A",
       hold,
       kVregSet,
       bytes({0xE3, 0x55, 0x82, 0xFA, 0x40, 0x40, 0, 0, 0x01}),
       true,
       "vregset 00 00 82 FA 40 40 00 00 01 +c1",
       {"AutoTarget(6.0,1,0,2)"},
       true},
      {"target with flags and Dynamic ESS",
       hold,
       kVregSet,
       bytes({0xE3, 0x7B, 0x83, 0x0A, 0x03, 0x19, 0x02, 0x02}),
       true,
       "vregset 00 00 83 0A 03 19 02 02 +c1",
       {"AutoTarget(10.0,3,2,1)"},
       true},
      {"target with a negative third element",
       hold,
       kVregSet,
       bytes({0xE3, 0x55, 0x83, 0x0A, 0x05, 0x20}),
       true,
       "vregset 00 00 83 0A 05 20 +c1",
       {"AutoTarget(10.0,3,0,2)"},
       true},
      {"target with 4 elements ends the hold",
       hold,
       kVregSet,
       bytes({0xE3, 0x55, 0x84, 0x0A, 0x03, 0x00, 0x00}),
       true,
       "error: malformed control VREG write",
       {"ReleaseAutoControl"},
       false},
      {"target with trailing bytes",
       hold,
       kVregSet,
       bytes({0xE3, 0x55, 0x82, 0x0A, 0x03, 0x00}),
       true,
       "error: malformed control VREG write",
       {"ReleaseAutoControl"},
       false},
      {"target of 256 phases",
       hold,
       kVregSet,
       bytes({0xE3, 0x55, 0x82, 0x0A, 0x19, 0x01, 0x00}),
       true,
       "error: malformed control VREG write",
       {"ReleaseAutoControl"},
       false},
      {"target NaN",
       hold,
       kVregSet,
       bytes({0xE3, 0x55, 0x82, 0xFA, 0x7F, 0xC0, 0, 0, 0x03}),
       true,
       "error: malformed control VREG write",
       {"ReleaseAutoControl"},
       false},
      {"target with unknown capability",
       [](Rig& r, Snapshot& s) {
         // The hold must exist before the capability is removed. The check at the start of the
         // request then finds it unsafe and releases it, so the target, though well formed, meets
         // a session without control and gets the "not acquired" error.
         hold(r, s);
         s.charging_phase_capability = 0;
       },
       kVregSet,
       bytes({0xE3, 0x55, 0x82, 0x0A, 0x03}),
       true,
       "error: GX Auto control has not been acquired",
       {"ReleaseAutoControl"},
       false},
  });
}

TEST(VregRequests, AcquisitionRecordsThePollAndTheTime) {
  Rig rig;
  Snapshot s = test::ready_snapshot(*rig.clock);
  // Differs from the 10 of the ready snapshot, so the recorded poll is shown to come from the
  // snapshot in the request.
  s.total_polls = 42;
  const std::string topic = vreg_request_topic("CORVANE00001", kVregSet);
  ASSERT_TRUE(handle_vreg_request(rig.session, s, {topic, bytes({0xE3, 0x56, 0x01}), "c"}));
  // Taking control leaves the hold pending, because a queued command does not yet show that the
  // driver acted on it. Confirmation needs a snapshot from a later poll.
  EXPECT_TRUE(rig.session.control_pending);
  EXPECT_FALSE(rig.session.control_confirmed);
  EXPECT_EQ(rig.session.acquired_at_poll, 42u);
  // Nothing advances the rig's clock between the request and this line, so the two times can be
  // compared exactly.
  EXPECT_EQ(rig.session.control_since, rig.clock->now_monotonic());
  // The snapshot is unchanged, so this target is accepted while the hold is still pending. Its
  // third element, 19 01 00, is 0x0100, and the mode remembered from it is 1, the value of its
  // upper byte.
  ASSERT_TRUE(handle_vreg_request(rig.session, s,
                                  {topic, bytes({0xE3, 0x55, 0x83, 0x0A, 0x03, 0x19, 0x01, 0x00}), "c"}));
  EXPECT_EQ(rig.session.last_target_mode, 1);
}

// A vregget queues no command and takes no control itself, so a change in the hold or the command
// list must come from the check that runs ahead of each request.
TEST(VregRequests, HoldCheckRunsFirst) {
  const std::string get = vreg_request_topic("CORVANE00001", kVregGet);
  struct Case {
    const char* what;
    bool confirmed;
    // Must be greater than 10 to confirm: a snapshot from the poll of the acquisition may describe
    // the time before the driver acted.
    std::uint64_t polls;  // the snapshot's total_polls (acquired at 10)
    bool external;        // external_control_active
    std::function<void(Snapshot&)> change;
    bool held_after;
    bool confirmed_after;
    std::vector<std::string> commands;
  };
  // Missing external control is tolerated while the hold is pending, but releases it once it was
  // confirmed. An unsafe snapshot releases the hold in either case of the poll, 10 or 11, without
  // waiting for a newer one.
  const Case cases[] = {
      {"same poll: still pending", false, 10, true, nullptr, true, false, {}},
      {"later poll with external control: confirmed", false, 11, true, nullptr, true, true, {}},
      {"confirmed, external control gone: released",
       true,
       11,
       false,
       nullptr,
       false,
       false,
       {"ReleaseAutoControl"}},
      {"pending, external control not yet shown: kept", false, 11, false, nullptr, true, false, {}},
      {"unsafe (Manual): released",
       false,
       11,
       true,
       [](Snapshot& s) { s.mode = 0; },
       false,
       false,
       {"ReleaseAutoControl"}},
      {"unsafe (auto mode type): released",
       false,
       10,
       false,
       [](Snapshot& s) { s.evcs.auto_mode_type = config::AutoModeType::BatteryPowered; },
       false,
       false,
       {"ReleaseAutoControl"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    Snapshot s = test::ready_snapshot(*rig.clock);
    // Has to run before the lines below: it copies total_polls while that is still 10, and it sets
    // control_pending, which the row then overrides.
    hold(rig, s);
    rig.session.control_confirmed = c.confirmed;
    rig.session.control_pending = !c.confirmed;
    s.total_polls = c.polls;
    s.external_control_active = c.external;
    if (c.change) c.change(s);
    // The read succeeds in every row, also where the hold is lost, so a release is a side effect
    // and not an error of the request.
    ASSERT_TRUE(handle_vreg_request(rig.session, s, {get, bytes({0x01, 0x00}), "c"})) << c.what;
    EXPECT_EQ(rig.session.control_acquired, c.held_after) << c.what;
    EXPECT_EQ(rig.session.confirmed(), c.confirmed_after) << c.what;
    // Confirmation also ends the waiting state: the pending flag is cleared and the start time is
    // emptied, so neither may be relied on afterwards.
    if (c.confirmed_after) {
      EXPECT_FALSE(rig.session.control_pending) << c.what;
      EXPECT_FALSE(rig.session.control_since) << c.what;
    }
    EXPECT_EQ(rig.take(), c.commands) << c.what;
  }
}

TEST(VregRequests, ClosedQueue) {
  Rig rig;
  Snapshot s = test::ready_snapshot(*rig.clock);
  hold(rig, s);
  // Drops the rig's pointer to the command list, which closes the queue for the sender inside the
  // session.
  rig.pending.reset();
  const std::string topic = vreg_request_topic("CORVANE00001", kVregSet);
  // Mode 0 under a hold needs a release and then SetMode(0), and neither can be queued. The hold
  // is dropped all the same, so the session does not go on claiming control after a failed
  // release.
  auto r = handle_vreg_request(rig.session, s, {topic, bytes({0xE3, 0xB5, 0x00}), "c"});
  EXPECT_EQ(render(r), "error: driver command queue is closed");
  EXPECT_FALSE(rig.session.control_acquired);
  // The snapshot would allow this take, so the closed queue is the sole obstacle. Control must not
  // be marked as held unless TakeAutoControl was really queued.
  r = handle_vreg_request(rig.session, s, {topic, bytes({0xE3, 0x56, 0x01}), "c"});
  EXPECT_EQ(render(r), "error: driver command queue is closed");
  EXPECT_FALSE(rig.session.control_acquired);
}

}  // namespace
}  // namespace corvane::victron_mqtt
