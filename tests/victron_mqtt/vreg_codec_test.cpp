/*
 * Pins the byte form of VREG values and the texts and status replies of request errors, with no
 * session, clock or driver involved. Values are encoded and compared as spaced hex, and the
 * readers then get hand-written bytes, including cut-short and over-long ones. The error table
 * passes each error through its display text, debug text and reply, so a change in one shows
 * beside the others.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "victron_mqtt/vreg_codec.hpp"
#include "victron_mqtt/vreg_errors.hpp"
#include "vreg_fixture.hpp"

namespace corvane::victron_mqtt {
namespace {

using test::hex;

// The integer rows sit on both sides of each point where the CBOR head grows: up to 23 fits in the
// head byte, then 1, 2, 4 or 8 bytes follow. A real stays an 8-byte float even when it is whole,
// so 50.0 is FB 40 49 and so on, not 18 32.
TEST(VregCbor, EncoderTable) {
  struct Case {
    VregValue value;
    const char* expected;
  };
  const Case cases[] = {
      {VregValue::uint(0), "00"},
      {VregValue::uint(23), "17"},
      {VregValue::uint(24), "18 18"},
      {VregValue::uint(255), "18 FF"},
      {VregValue::uint(256), "19 01 00"},
      {VregValue::uint(65535), "19 FF FF"},
      {VregValue::uint(65536), "1A 00 01 00 00"},
      {VregValue::uint(4294967295u), "1A FF FF FF FF"},
      {VregValue::uint(4294967296u), "1B 00 00 00 01 00 00 00 00"},
      {VregValue::real(0.0), "FB 00 00 00 00 00 00 00 00"},
      {VregValue::real(50.0), "FB 40 49 00 00 00 00 00 00"},
      {VregValue::real(1.5), "FB 3F F8 00 00 00 00 00 00"},
      {VregValue::null(), "F6"},
      {VregValue::text(""), "60"},
      {VregValue::text("EUR"), "63 45 55 52"},
      {VregValue::array({VregValue::uint(1), VregValue::text("x"), VregValue::null()}), "83 01 61 78 F6"},
      {VregValue::array({}), "80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(encode_cbor_value(c.value)), c.expected);
  }
  // A text of 24 bytes takes the one-byte length head.
  std::string text(24, 'a');
  // 0x78 announces a text with a one-byte length and 0x18 is that length, 24. Shorter texts carry
  // the length in the head, as 63 does for the three bytes of EUR.
  EXPECT_EQ(encode_cbor_value(VregValue::text(std::move(text))), "\x78\x18" + std::string(24, 'a'));
}

// Longer integer forms than needed are accepted, so 1 may arrive in any of five sizes. The item
// must still fill the whole payload: 01 00 is refused although its first byte alone is a valid 1.
TEST(VregCbor, ReadsAnyUnsignedFormAndFloats) {
  using test::bytes;
  struct Case {
    std::string data;
    std::optional<std::uint64_t> value;
  };
  const Case unsigned_cases[] = {
      {bytes({0x01}), 1},
      {bytes({0x18, 0x01}), 1},
      {bytes({0x19, 0x00, 0x01}), 1},
      {bytes({0x1A, 0x00, 0x00, 0x00, 0x01}), 1},
      {bytes({0x1B, 0, 0, 0, 0, 0, 0, 0, 0x01}), 1},
      {bytes({0x19, 0x00}), std::nullopt},                    // cut short
      {bytes({0x01, 0x00}), std::nullopt},                    // does not fill the payload
      {bytes({0x20}), std::nullopt},                          // negative
      {bytes({0x1C}), std::nullopt},                          // reserved length form
      {std::string(), std::nullopt},                          // absent
      {bytes({0xFB, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},  // a float is not unsigned
  };
  for (const auto& c : unsigned_cases) EXPECT_EQ(cbor_unsigned_value(c.data), c.value) << hex(c.data);

  // The reader moves pos past the item, here one head byte plus four float bytes, so pos must go
  // back to 0 before a new string is read.
  std::size_t pos = 0;
  const std::string f32 = bytes({0xFA, 0x41, 0x20, 0x00, 0x00});  // 10.0f
  EXPECT_EQ(read_cbor_number(f32, pos), 10.0);
  EXPECT_EQ(pos, 5u);
  pos = 0;
  const std::string f64 = encode_cbor_value(VregValue::real(16.5));
  EXPECT_EQ(read_cbor_number(f64, pos), 16.5);
  pos = 0;
  EXPECT_EQ(read_cbor_number(bytes({0xFA, 0x41}), pos), std::nullopt);
}

// Display text prints an id as four hex digits and keeps leading zeros, while debug text prints it
// in decimal: 0xE3A7 becomes 58279.
TEST(VregRequestErrors, DisplayDebugAndStatusReply) {
  struct Case {
    VregRequestError error;
    const char* display;
    const char* debug;
    const char* reply;  // hex, or null for none
  };
  using E = VregRequestError;
  const Case cases[] = {
      {E::unsafe_snapshot("device identity is empty"), "unsafe discovery snapshot: device identity is empty",
       "UnsafeSnapshot(\"device identity is empty\")", nullptr},
      {E::malformed_notify(), "vregnotify payload must contain 16-bit IDs", "MalformedNotify", nullptr},
      {E::malformed_get(), "vregget payload must contain exactly one 16-bit ID", "MalformedGet", nullptr},
      {E::missing_correlation_data(), "vregget request has no correlation data", "MissingCorrelationData",
       nullptr},
      {E::unexpected_topic("I/local/out/evcharger/X/vregset/extra"),
       "unexpected MQTT/VREG topic: I/local/out/evcharger/X/vregset/extra",
       "UnexpectedTopic(\"I/local/out/evcharger/X/vregset/extra\")", nullptr},
      {E::malformed_control_write(), "malformed control VREG write", "MalformedControlWrite", "83 04"},
      {E::unsupported_control_write(0xE3A7), "unsupported control VREG write: 0xe3a7",
       "UnsupportedControlWrite(58279)", "80 01"},
      {E::unsupported_control_write(0x0082), "unsupported control VREG write: 0x0082",
       "UnsupportedControlWrite(130)", "80 01"},
      {E::control_not_acquired(), "GX Auto control has not been acquired", "ControlNotAcquired", "83 02"},
      {E::unsafe_control_snapshot("snapshot is stale"), "unsafe control snapshot: snapshot is stale",
       "UnsafeControlSnapshot(\"snapshot is stale\")", "83 02"},
      {E::driver_command_queue_closed(), "driver command queue is closed", "DriverCommandQueueClosed",
       "83 02"},
      {E::setting_refused(0x010C), "EVCS setting value refused: 0x010c", "SettingRefused(268)", "83 04"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug_string(), c.debug);
    // A null reply in the table demands that no status reply exists. ASSERT leaves the test before
    // an empty reply would be dereferenced.
    const auto reply = vreg_error_status_reply(c.error);
    if (c.reply) {
      ASSERT_TRUE(reply) << c.debug;
      EXPECT_EQ(hex(*reply), c.reply);
    } else {
      EXPECT_FALSE(reply) << c.debug;
    }
  }
  // Conversion keeps the display text as the message, while context replaces what message()
  // returns with the outer text.
  EXPECT_EQ(to_failure(E::malformed_get()).message(), "vregget payload must contain exactly one 16-bit ID");
  EXPECT_EQ(Failure("queue full").context(kQueueNotification).message(),
            "queue Victron MQTT/VREG live-state notification");
}

}  // namespace
}  // namespace corvane::victron_mqtt
