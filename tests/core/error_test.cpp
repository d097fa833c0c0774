// The program-wide error type and the failure report printed when the main
// body fails.
#include "core/error.hpp"

#include <cerrno>
#include <ios>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/failure.hpp"

namespace corvane {
namespace {

// One row of the display table: an error built by its factory, then the kind, the kind's name and
// the display text it must give. The kind name also labels a failing row through SCOPED_TRACE.
struct DisplayCase {
  AppError error;
  AppError::Kind kind;
  const char* kind_name;
  std::string display;
};

// The rows follow the declaration order of AppError::Kind, because the test below compares each
// row's index with the numeric value of its kind. A new kind needs its row at the matching place,
// or every later row fails as well.
std::vector<DisplayCase> display_cases() {
  return {
      {AppError::charger_io({ChargerIoClass::Timeout, std::nullopt, "Charger did not answer"}),
       AppError::Kind::ChargerIo, "ChargerIo", "Charger did not answer"},
      {AppError::config("bad value"), AppError::Kind::Config, "Config", "Configuration error: bad value"},
      {AppError::modbus("m"), AppError::Kind::Modbus, "Modbus", "Modbus error: m"},
      {AppError::mqtt("m"), AppError::Kind::Mqtt, "Mqtt", "MQTT error: m"},
      {AppError::web("m"), AppError::Kind::Web, "Web", "Web server error: m"},
      {AppError::serialization("m"), AppError::Kind::Serialization, "Serialization",
       "Serialization error: m"},
      {AppError::io("m"), AppError::Kind::Io, "Io", "I/O error: m"},
      {AppError::network("m"), AppError::Kind::Network, "Network", "Network error: m"},
      {AppError::api("m"), AppError::Kind::Api, "Api", "API error: m"},
      {AppError::auth("m"), AppError::Kind::Auth, "Auth", "Authentication error: m"},
      {AppError::validation("web.port", "must be > 0"), AppError::Kind::Validation, "Validation",
       "Validation error: web.port - must be > 0"},
      {AppError::timeout("m"), AppError::Kind::Timeout, "Timeout", "Timeout error: m"},
      {AppError::update("m"), AppError::Kind::Update, "Update", "Update error: m"},
      {AppError::generic("m"), AppError::Kind::Generic, "Generic", "Error: m"},
  };
}

// Walks the table once and checks kind, kind name, display text and source of each row. The row
// index doubles as the expected enum value, so Validation, the eleventh row, must have the value
// 10.
TEST(AppErrorTest, DisplayFormOfEveryVariant) {
  auto cases = display_cases();
  // The count is asserted before the loop, since a row missing at the end would otherwise shorten
  // the loop and pass unnoticed. Fourteen rows cover the values 0 to 13.
  ASSERT_EQ(cases.size(), 14u);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.kind_name);
    EXPECT_EQ(c.error.kind(), c.kind);
    // Declaration order is part of the contract.
    EXPECT_EQ(static_cast<size_t>(c.error.kind()), i);
    // Compared as text, so to_string has to return a string class: EXPECT_EQ on two plain char
    // pointers would compare addresses.
    EXPECT_EQ(to_string(c.error.kind()), c.kind_name);
    EXPECT_EQ(c.error.to_string(), c.display);
    // The fmt formatter and to_string must agree, so a log line and a shown message read the same.
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    // This holds for the ChargerIo row too: the charger error it carries is reached through
    // charger_io_error(), not through source().
    EXPECT_EQ(c.error.source(), nullptr);
  }
}

// The text is put together without a special case for empty parts: "Validation error: ", the
// field, " - ", the message. An empty field leaves the blank after the colon next to the one
// before the dash, and an empty message leaves a trailing blank.
TEST(AppErrorTest, ValidationWithEmptyFieldHasTwoBlanksBeforeTheDash) {
  EXPECT_EQ(AppError::validation("", "missing").to_string(), "Validation error:  - missing");
  EXPECT_EQ(AppError::validation("f", "").to_string(), "Validation error: f - ");
}

// A charger I/O error displays its message alone, without a prefix. Three classes with and without
// a code make six combinations, and neither class nor code may slip in as a fallback when the
// message is empty.
TEST(AppErrorTest, ChargerIoWithEmptyMessageDisplaysEmpty) {
  for (auto code : {std::optional<std::uint8_t>{}, std::optional<std::uint8_t>{2}}) {
    for (auto cls : {ChargerIoClass::Timeout, ChargerIoClass::ModbusException,
                     ChargerIoClass::Unclassified}) {
      AppError e = AppError::charger_io({cls, code, ""});
      EXPECT_EQ(e.to_string(), "");
      EXPECT_EQ(e.message(), "");
    }
  }
}

// Quotes, line breaks, backslashes, tabs and trailing blanks pass through to_string unchanged.
// Escaping belongs to debug_string, so a caller that needs a single line cannot rely on the
// display form.
TEST(AppErrorTest, DisplayWritesPayloadVerbatim) {
  EXPECT_EQ(AppError::config("say \"hi\"\nnext\\line\t ").to_string(),
            "Configuration error: say \"hi\"\nnext\\line\t ");
  // Leading blanks and a final line break survive as well; nothing is trimmed.
  EXPECT_EQ(AppError::charger_io({ChargerIoClass::InvalidValue, std::nullopt, " \"q\"\n"}).to_string(),
            " \"q\"\n");
}

// Accessors that do not apply to a kind give an empty or null result instead of failing, and
// equality looks at kind and content together.
TEST(AppErrorTest, AccessorsAndEquality) {
  AppError v = AppError::validation("a.b", "bad");
  EXPECT_EQ(v.field(), "a.b");
  EXPECT_EQ(v.message(), "bad");
  // Null for an error that is not charger I/O, so callers have to test the pointer before they
  // read through it.
  EXPECT_EQ(v.charger_io_error(), nullptr);
  // An empty field does not prove a validation error with an empty field; a config error answers
  // the same. Use kind() to tell them apart.
  EXPECT_EQ(AppError::config("x").field(), "");

  ChargerIoError inner{ChargerIoClass::ModbusException, 2, "Illegal data address"};
  AppError c = AppError::charger_io(inner);
  // Asserted, not just expected, because the next line dereferences the pointer.
  ASSERT_NE(c.charger_io_error(), nullptr);
  EXPECT_EQ(*c.charger_io_error(), inner);
  EXPECT_EQ(c.message(), "Illegal data address");
  EXPECT_EQ(c.source(), nullptr);

  // Equal kind and equal text make equal errors. A different kind with the same text, or the same
  // kind with another text, does not.
  EXPECT_EQ(AppError::io("x"), AppError::io("x"));
  EXPECT_NE(AppError::io("x"), AppError::generic("x"));
  EXPECT_NE(AppError::io("x"), AppError::io("y"));
}

// Pins both the name and the numeric value of each class: the table is in declaration order, so
// ModbusException at index 3 must have the value 3. Inserting a class in the middle shifts all
// later ones.
TEST(AppErrorTest, ChargerIoClassNames) {
  const std::vector<std::pair<ChargerIoClass, const char*>> names = {
      {ChargerIoClass::Timeout, "Timeout"},
      {ChargerIoClass::ConnectionLost, "ConnectionLost"},
      {ChargerIoClass::ConnectionRefused, "ConnectionRefused"},
      {ChargerIoClass::ModbusException, "ModbusException"},
      {ChargerIoClass::InvalidResponse, "InvalidResponse"},
      {ChargerIoClass::InvalidValue, "InvalidValue"},
      {ChargerIoClass::NotPermitted, "NotPermitted"},
      {ChargerIoClass::NotInitialized, "NotInitialized"},
      {ChargerIoClass::Unclassified, "Unclassified"},
  };
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(names[i].first), i);
    EXPECT_EQ(to_string(names[i].first), names[i].second);
  }
  // The enum has to stay one byte wide, so its underlying type cannot be dropped or widened
  // without failing the build here.
  static_assert(sizeof(ChargerIoClass) == 1);
}

// The one-line debug form is the kind name followed by its named fields in braces. Validation puts
// the field before the message, and ChargerIo wraps a whole ChargerIoError in parentheses, with
// the optional code shown as Some(n) or None.
TEST(AppErrorTest, DebugFormNormal) {
  EXPECT_EQ(AppError::config("bad value").debug_string(), R"(Config { message: "bad value" })");
  // Passing false gives the same one-line form as leaving the argument out.
  EXPECT_EQ(AppError::io("x").debug_string(false), R"(Io { message: "x" })");
  EXPECT_EQ(AppError::generic("").debug_string(), R"(Generic { message: "" })");
  EXPECT_EQ(AppError::validation("web.port", "too low").debug_string(),
            R"(Validation { field: "web.port", message: "too low" })");
  EXPECT_EQ(AppError::charger_io({ChargerIoClass::ModbusException, 2, "Illegal data address"})
                .debug_string(),
            R"(ChargerIo(ChargerIoError { class: ModbusException, code: Some(2), message: "Illegal data address" }))");
  EXPECT_EQ(AppError::charger_io({ChargerIoClass::Timeout, std::nullopt, "t"}).debug_string(),
            R"(ChargerIo(ChargerIoError { class: Timeout, code: None, message: "t" }))");
  // 255 is the largest code a byte can hold. It has to come out as a number, although an 8-bit
  // integer is easily printed as a character.
  EXPECT_EQ(AppError::charger_io({ChargerIoClass::ModbusException, 255, ""}).debug_string(),
            R"(ChargerIo(ChargerIoError { class: ModbusException, code: Some(255), message: "" }))");
}

// In the debug form, quotes, backslashes, line breaks, tabs and carriage returns become
// two-character escapes. The expected texts are raw strings, so a backslash in them is a real
// backslash in the output.
TEST(AppErrorTest, DebugFormEscapesTexts) {
  EXPECT_EQ(AppError::mqtt("say \"hi\"\nback\\slash\ttab\r").debug_string(),
            R"(Mqtt { message: "say \"hi\"\nback\\slash\ttab\r" })");
  // The length 13 is given because a string built from a plain char pointer would end at the NUL
  // after "nul". NUL has the short escape \0, while other control characters such as 0x1b and 0x7f
  // get their hex value in braces.
  EXPECT_EQ(AppError::web(std::string("nul\0esc\x1b del\x7f", 13)).debug_string(),
            R"(Web { message: "nul\0esc\u{1b} del\u{7f}" })");
  // Single quotes and non-ASCII text stay as they are.
  EXPECT_EQ(AppError::api("it's \xC3\xA9").debug_string(), "Api { message: \"it's \xC3\xA9\" }");
  // The field is escaped by the same rules as the message.
  EXPECT_EQ(AppError::validation("a\"b", "l1\nl2").debug_string(),
            R"(Validation { field: "a\"b", message: "l1\nl2" })");
}

// The pretty form puts each field on its own line, four blanks deeper per level and with a comma
// after the last one too. Texts stay escaped, so a line break inside a message cannot disturb the
// layout.
TEST(AppErrorTest, DebugFormPretty) {
  EXPECT_EQ(AppError::config("bad \"v\"\n").debug_string(true),
            "Config {\n"
            "    message: \"bad \\\"v\\\"\\n\",\n"
            "}");
  EXPECT_EQ(AppError::validation("", "m").debug_string(true),
            "Validation {\n"
            "    field: \"\",\n"
            "    message: \"m\",\n"
            "}");
  // Some(...) opens a level of its own, so the code 2 stands at twelve blanks: one level for
  // ChargerIoError, one for its fields and one for the value.
  EXPECT_EQ(AppError::charger_io({ChargerIoClass::ModbusException, 2, "Illegal"}).debug_string(true),
            "ChargerIo(\n"
            "    ChargerIoError {\n"
            "        class: ModbusException,\n"
            "        code: Some(\n"
            "            2,\n"
            "        ),\n"
            "        message: \"Illegal\",\n"
            "    },\n"
            ")");
  // None has no content to indent and stays on the line of its field.
  EXPECT_EQ(AppError::charger_io({ChargerIoClass::NotInitialized, std::nullopt, "x"}).debug_string(true),
            "ChargerIo(\n"
            "    ChargerIoError {\n"
            "        class: NotInitialized,\n"
            "        code: None,\n"
            "        message: \"x\",\n"
            "    },\n"
            ")");
}

// An operating system error becomes its system text plus the number in parentheses. The numbers
// expected here are those of Linux, and the texts are those of its C library.
TEST(AppErrorTest, IoErrorConversionKeepsTheSystemText) {
  EXPECT_EQ(io_error_text(std::error_code(EACCES, std::system_category())),
            "Permission denied (os error 13)");
  // The generic category gets the same number suffix as the system category.
  EXPECT_EQ(io_error_text(std::error_code(ENOENT, std::generic_category())),
            "No such file or directory (os error 2)");

  // The conversion keeps the error code as part of the text alone: the result is a plain Io error
  // without a source, so later code cannot ask it for the number.
  AppError e = io_error_to_app_error(std::error_code(EACCES, std::system_category()));
  EXPECT_EQ(e.kind(), AppError::Kind::Io);
  EXPECT_EQ(e.message(), "Permission denied (os error 13)");
  EXPECT_EQ(e.to_string(), "I/O error: Permission denied (os error 13)");
  EXPECT_EQ(e.source(), nullptr);

  // Errors of other categories keep their own text.
  std::error_code stream = std::make_error_code(std::io_errc::stream);
  // The iostream category is not an operating system one, so its text gets no "(os error n)"
  // suffix.
  EXPECT_EQ(io_error_to_app_error(stream).message(), stream.message());

  // last_os_error() takes its code from errno, so it has to be called right after the failing
  // call, before another library call can overwrite the value.
  errno = ENOTDIR;
  EXPECT_EQ(last_os_error().to_string(), "I/O error: Not a directory (os error 20)");
}

// One rule for what a failed exchange says of a charger, whichever family
// sent it: the named refusals (a marked error: a 4xx of the charger or its
// cloud, an adapter's own range refusal; the charger I/O classes of an
// answer), nothing asked (a setting or a permit of the service's own), and
// everything else as no answer.
TEST(AppErrorTest, WhatAFailedExchangeSaysOfTheCharger) {
  using F = ExchangeFailure;
  // Builds a charger error without a code. A ModbusException made this way has nothing to be
  // judged by, and its row therefore expects no answer.
  auto io = [](ChargerIoClass c) { return AppError::charger_io({c, std::nullopt, "x"}); };
  // Builds a Modbus exception with its code, which decides the outcome: 1 to 3 reject the request
  // itself and count as refused, while 4, 6 and 11 report trouble on the device or the way to it
  // and count as no answer.
  auto exception = [](std::uint8_t code) {
    return AppError::charger_io({ChargerIoClass::ModbusException, code, "exception"});
  };
  // The first four rows carry the refusal mark, which outranks the kind. Without it, further rows
  // show api and modbus errors as no answer and a validation error as not asked. The message text
  // plays no part: HTTP 503 and HTTP 403 differ here by the mark.
  const struct {
    AppError error;
    F failure;
  } rows[] = {
      {AppError::api("Zaptec API returned HTTP 403").refusal(), F::Refused},
      {AppError::api("Zaptec current must be zero or 6–32 A").refusal(), F::Refused},
      {AppError::validation("current", "Current must be zero or 6–32 A").refusal(), F::Refused},
      {AppError::modbus("Bender resume requires an explicit current budget").refusal(), F::Refused},
      {exception(1), F::Refused},    // illegal function
      {exception(2), F::Refused},    // illegal data address
      {exception(3), F::Refused},    // illegal data value
      {exception(4), F::NoAnswer},   // server device failure
      {exception(6), F::NoAnswer},   // server busy
      {exception(11), F::NoAnswer},  // gateway target failed to respond
      {io(ChargerIoClass::ModbusException), F::NoAnswer},
      {io(ChargerIoClass::InvalidValue), F::Refused},
      {io(ChargerIoClass::NotPermitted), F::Refused},
      {AppError::validation("control", "Prepared charger write expired"), F::NotAsked},
      {AppError::config("No charger is set up"), F::NotAsked},
      {AppError::api("Zaptec API returned HTTP 503"), F::NoAnswer},
      {AppError::api("Zaptec API is backing off after an error"), F::NoAnswer},
      {AppError::api("Easee request failed; check network and approved API access"), F::NoAnswer},
      {AppError::api("WARP did not answer or timed out. Check its address."), F::NoAnswer},
      {AppError::api("GET http://192.0.2.7/api/set: connect failed"), F::NoAnswer},
      {AppError::io("Connection refused (os error 111)"), F::NoAnswer},
      {AppError::network("unreachable"), F::NoAnswer},
      {AppError::timeout("no answer"), F::NoAnswer},
      {AppError::modbus("Modbus connection closed before a response"), F::NoAnswer},
      {AppError::generic("x"), F::NoAnswer},
      {io(ChargerIoClass::Timeout), F::NoAnswer},
      {io(ChargerIoClass::ConnectionLost), F::NoAnswer},
      {io(ChargerIoClass::ConnectionRefused), F::NoAnswer},
      {io(ChargerIoClass::InvalidResponse), F::NoAnswer},
      {io(ChargerIoClass::NotInitialized), F::NoAnswer},
      {io(ChargerIoClass::Unclassified), F::NoAnswer},
  };
  for (const auto& row : rows) {
    // The debug form does not show the refusal mark, so a failing marked row is traced with the
    // same text as an unmarked one.
    SCOPED_TRACE(row.error.debug_string());
    EXPECT_EQ(exchange_failure(row.error), row.failure);
    // The two helpers are not opposites: for NotAsked, as with the config row, both have to be
    // false. Code that treats "not refused" as "no answer" would blame the charger for a request
    // that was not sent.
    EXPECT_EQ(refused(row.error), row.failure == F::Refused);
    EXPECT_EQ(no_answer(row.error), row.failure == F::NoAnswer);
  }
  // The mark changes neither text nor form, but the error is another one.
  const AppError plain = AppError::api("Zaptec API returned HTTP 403");
  // refusal() on a named error returns a marked copy and leaves the original as it was, which the
  // two marked_refusal() checks below confirm.
  const AppError marked = plain.refusal();
  EXPECT_EQ(marked.to_string(), plain.to_string());
  EXPECT_EQ(marked.debug_string(), plain.debug_string());
  EXPECT_TRUE(marked.marked_refusal());
  EXPECT_FALSE(plain.marked_refusal());
  // The mark counts in equality, so two errors with the same text can still differ.
  EXPECT_NE(marked, plain);
}

// A 4xx status is a refusal except 408 (request timeout) and 429 (too many requests), which say
// nothing final about the request. 399 and 499 probe the edges of the range, and 0 stands outside
// it.
TEST(AppErrorTest, RefusingHttpStatuses) {
  for (int status : {400, 401, 403, 404, 409, 422, 499}) EXPECT_TRUE(refusing_status(status)) << status;
  for (int status : {0, 200, 204, 302, 399, 408, 429, 500, 503})
    EXPECT_FALSE(refusing_status(status)) << status;
}

// Without causes the report is the single line "Error: " plus the message and a line break, with
// no "Caused by:" part.
TEST(FailureTest, ReportWithoutCauses) {
  EXPECT_EQ(Failure("boom").report(), "Error: boom\n");
  EXPECT_TRUE(Failure("boom").causes().empty());
  // An AppError keeps its display text and has no causes.
  Failure f = AppError::config("Invalid log level: loud");
  // The conversion takes the whole display text, so the prefix of the kind becomes part of the
  // failure's message.
  EXPECT_EQ(f.message(), "Configuration error: Invalid log level: loud");
  EXPECT_TRUE(f.causes().empty());
  EXPECT_EQ(f.report(), "Error: Configuration error: Invalid log level: loud\n");
  // A multi-line message itself is not indented.
  EXPECT_EQ(Failure("a\nb").report(), "Error: a\nb\n");
}

// context() makes the new text the message and moves the former message to the front of the
// causes. A single cause is listed without a number.
TEST(FailureTest, ReportWithOneCause) {
  Failure f = Failure(AppError::io("Permission denied (os error 13)")).context("Failed to start");
  EXPECT_EQ(f.message(), "Failed to start");
  ASSERT_EQ(f.causes().size(), 1u);
  EXPECT_EQ(f.report(),
            "Error: Failed to start\n"
            "\n"
            "Caused by:\n"
            "    I/O error: Permission denied (os error 13)\n");
}

// Every line of a cause is indented by four blanks, an empty one too, so the blank third line
// comes out as four blanks.
TEST(FailureTest, ReportWithOneMultiLineCause) {
  Failure f = Failure("first line\nsecond line\n\nfourth").context("outer");
  EXPECT_EQ(f.report(),
            "Error: outer\n"
            "\n"
            "Caused by:\n"
            "    first line\n"
            "    second line\n"
            "    \n"
            "    fourth\n");
}

// Causes run from the newest context to the origin. After "middle" the causes are [innermost], and
// after "outer" they are [middle, innermost], numbered from 0.
TEST(FailureTest, ReportWithSeveralCauses) {
  Failure inner("innermost");
  Failure f = inner.context("middle").context("outer");
  EXPECT_EQ(inner.message(), "innermost");  // context() on an lvalue copies
  ASSERT_EQ(f.causes().size(), 2u);
  EXPECT_EQ(f.causes()[0], "middle");
  EXPECT_EQ(f.causes()[1], "innermost");
  EXPECT_EQ(f.report(),
            "Error: outer\n"
            "\n"
            "Caused by:\n"
            "    0: middle\n"
            "    1: innermost\n");
}

// With numbers, continuation lines are indented by seven blanks: five columns for the number, then
// the colon and a blank. That puts "b" right under "a".
TEST(FailureTest, ReportWithSeveralMultiLineCauses) {
  Failure f = Failure("c\nd").context("a\nb").context("top");
  EXPECT_EQ(f.report(),
            "Error: top\n"
            "\n"
            "Caused by:\n"
            "    0: a\n"
            "       b\n"
            "    1: c\n"
            "       d\n");
}

// Needs at least eleven causes to reach a two-digit number. The chain starts at c11 and adds c10
// down to c0, so that cause i is named c followed by i once "top" is the message.
TEST(FailureTest, CauseNumbersAreRightAlignedInFiveColumns) {
  Failure f("c11");
  // The failure is moved into the call and assigned back from the result, so it is whole again
  // before the next round.
  for (int i = 10; i >= 0; --i) f = std::move(f).context(fmt::format("c{}", i));
  f = std::move(f).context("top");
  ASSERT_EQ(f.causes().size(), 12u);
  std::string expected = "Error: top\n\nCaused by:\n";
  // The width of five gives "    9" and "   10", which keeps the colons in one column.
  for (int i = 0; i < 12; ++i) expected += fmt::format("{:>5}: c{}\n", i, i);
  EXPECT_EQ(f.report(), expected);
  // Spells out one two-digit row literally, independent of the format string used to build the
  // expected text.
  EXPECT_NE(f.report().find("\n   10: c10\n"), std::string::npos);
}

}  // namespace
}  // namespace corvane
