// The kept settings file as its owner downloads it in settings recovery:
// every secret blanked, however the file writes it, whether the file parses
// or not, and the user part of every URL; the rest as written; UTF-16 text
// turned into UTF-8 and other bytes not offered; and a file larger than an
// upload takes is not read.
#include "config/startup/kept_file.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "config/io/yaml_parser.hpp"
#include "config/io/yaml_reader.hpp"
#include "support/temp_dir.hpp"

namespace corvane::config::startup {
namespace {

using corvane::testing::TempDir;

// Whether libyaml reads the text as YAML (keys the settings reader refuses
// included).
bool libyaml_parses(std::string_view text) {
  YamlParser parser(text);
  for (;;) {
    YamlEvent ev;
    if (!yaml_parser_parse(&parser.get(), &ev.e)) return false;
    ev.live = true;
    if (ev.e.type == YAML_STREAM_END_EVENT) return true;
  }
}

bool holds_secret(std::string_view text) {
  return text.find("hunter2") != std::string_view::npos || text.find("more2") != std::string_view::npos;
}

// The note the blanking line by line ends with.
std::string left_out_note(int lines) {
  return "# Corvane left out " + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
         " of this file that may hold credentials, each now a line of \"#\" alone: enter those settings "
         "again before you upload the file.\n";
}

// Each a way libyaml takes "hunter2" (and "more2" where the value goes on)
// as a secret, with a setting beside it that stays.
struct Form {
  const char* name;
  const char* text;
};
constexpr Form kForms[] = {
    {"value on the next line", "web:\n  password:\n    hunter2\n  port: 8088\n"},
    {"value after a comment", "web:\n  password: # the owner's\n    hunter2\n  port: 8088\n"},
    {"plain value over two lines", "web:\n  password: hunter2\n    more2\n  port: 8088\n"},
    {"quoted value over two lines", "web:\n  password: \"hunter2\n    more2\"\n  port: 8088\n"},
    {"tab after the colon", "web:\n  password:\thunter2\n  port: 8088\n"},
    {"JSON form", "{\"web\": {\"password\":\"hunter2\", \"port\": 8088}}\n"},
    {"flow, quoted key, no space", "web: {\"password\":hunter2, port: 8088}\n"},
    {"flow, value on the next line", "web: {port: 8088, password:\n  hunter2}\n"},
    {"escaped key", "web:\n  \"passw\\u006Frd\": hunter2\n  port: 8088\n"},
    {"explicit key", "web:\n  ? password\n  : hunter2\n  port: 8088\n"},
    {"anchor aliased at the key", "note: &p hunter2\nweb:\n  password: *p\n  port: 8088\n"},
    {"github_token", "updates:\n  github_token: hunter2\nweb:\n  port: 8088\n"},
    {"gitlab_token", "updates:\n  gitlab_token: hunter2\nweb:\n  port: 8088\n"},
    {"alias as the key", "names: [&k password]\nweb:\n  *k : hunter2\n  port: 8088\n"},
    {"a list as the key", "web:\n  ? [password]\n  : hunter2\n  port: 8088\n"},
    {"alias of a list as the key", "names: &k [password]\nweb:\n  *k : hunter2\n  port: 8088\n"},
    {"user part of a URL",
     "charger_integration:\n  url: http://warp:hunter2@192.168.1.5\nweb:\n  port: 8088\n"},
    {"user part of a quoted URL", "web: {port: 8088, origin: \"https://u:hunter2@h/\"}\n"},
    {"user part of a URL over two lines",
     "web:\n  origin: \"https://u:hunter2\n    more2@h/\"\n  port: 8088\n"},
    {"user part of a URL in a key", "web:\n  http://u:hunter2@h: 1\n  port: 8088\n"},
    {"commented out", "web:\n  # password: hunter2\n  port: 8088\n"},
    {"URL in a comment", "web:\n  port: 8088 # was http://u:hunter2@h\n"},
    {"comment after a block scalar's header", "note: | # token hunter2\n  text\nweb:\n  port: 8088\n"},
    {"a tag that names a secret", "note: !token hunter2\nweb:\n  port: 8088\n"},
    {"a tag that spells one with an escape", "note: !t%6Fken [hunter2]\nweb:\n  port: 8088\n"},
    {"byte order mark", "\xEF\xBB\xBFnote: x\nweb:\n  password: hunter2\n  port: 8088\n"},
    // Where a secret may stand (at the top, in a section that holds one),
    // only what the reader knows stays.
    {"a setting the section does not have", "web:\n  pasword: hunter2\n  port: 8088\n"},
    {"a section's name misspelt", "Web:\n  pasword: hunter2\nweb:\n  port: 8088\n"},
    {"a key the top does not have", "pwd: hunter2\nweb:\n  port: 8088\n"},
    {"a section as a list", "web: [0.0.0.0, 8088, true, admin, hunter2]\n"},
    {"a section's list beyond its table",
     "updates: [true, true, false, false, 24, r, t, hunter2]\nweb:\n  port: 8088\n"},
    {"the charger's settings as a list",
     "charger_integration: [easee_cloud, u, hunter2, EH1]\nweb:\n  port: 8088\n"},
    {"the settings as a list", "- false\n- [warp_http, http://h, u, hunter2]\n- {ip: 1.2.3.4, port: 8088}\n"},
    {"a section as a scalar", "web: hunter2\nmodbus:\n  port: 8088\n"},
    {"a mapping in a setting's value", "web:\n  username:\n    pasword: hunter2\n  port: 8088\n"},
    {"a mapping in a setting's list", "web:\n  cors_allowed_origins: [{pasword: hunter2}]\n  port: 8088\n"},
    {"a tag in a setting's value", "web:\n  username: !pasword hunter2\n  port: 8088\n"},
    {"a tag as a section's key", "web: !pasword hunter2\nmodbus:\n  port: 8088\n"},
    {"an alias of a mapping as a setting's value",
     "logging:\n  file: &m {pasword: hunter2}\nweb:\n  username: *m\n  port: 8088\n"},
    {"a secret word with \"-\"", "logging:\n  API-Key: hunter2\nweb:\n  port: 8088\n"},
    {"a secret word joined", "victron_mqtt:\n  PrivateKey: hunter2\nweb:\n  port: 8088\n"},
    // An address without "//" is read as http://.
    {"user part of an address",
     "charger_integration:\n  type: warp_http\n  url: u:hunter2@192.168.1.5\nweb:\n  port: 8088\n"},
    {"user part of an address with a port",
     "victron_gx:\n  host: admin:hunter2@gx:8080\nweb:\n  port: 8088\n"},
    {"user part after \"//\"", "modbus:\n  ip: //u:hunter2@h\nweb:\n  port: 8088\n"},
    {"user part with a blank", "modbus:\n  ip: u:hunter2 more2@h\nweb:\n  port: 8088\n"},
    {"user part of an address over two lines",
     "modbus:\n  ip: \"u:hunter2\n    more2@h\"\nweb:\n  port: 8088\n"},
    {"user part of an address in a comment", "web:\n  port: 8088 # was admin:hunter2@h\n"},
};

// Each a way a file that libyaml cannot parse writes a secret.
constexpr Form kBrokenForms[] = {
    {"a quote left open, then a secret", "web:\n  username: \"admin\n  password: hunter2\n  port: 8088\n"},
    {"the next secret after an open quote",
     "web:\n  password: 'a\n  b' token: hunter2\npoll_interval_ms: 8088\ntimezone: [\n"},
    {"the next secret's quote taken for the end of an open one",
     "web:\n  password: \"abc\ncharger_integration:\n  token: \"hunter2\"\npoll_interval_ms: 8088\n"},
    {"plain value at a lower indentation", "web:\n  password: hunter2\n more2\npoll_interval_ms: 8088\n"},
    {"plain value after a tab", "web:\n  password: hunter2\n\tmore2\npoll_interval_ms: 8088\n"},
    {"flow value at a lower indentation",
     "web:\n  password: [hunter2,\nmore2]\npoll_interval_ms: 8088\ntimezone: [\n"},
    {"flow value after a tab",
     "web:\n  password: {a: hunter2,\n\tb: more2}\npoll_interval_ms: 8088\ntimezone: [\n"},
    {"block scalar at a lower indentation", "web:\n  password: |\n hunter2\npoll_interval_ms: 8088\n"},
    {"list as the value at the key's column",
     "web:\n  password:\n  - hunter2\npoll_interval_ms: 8088\ntimezone: [\n"},
    {"user part of a URL",
     "charger_integration:\n  url: http://u:hunter2@h\npoll_interval_ms: 8088\ntimezone: [\n"},
    {"user part of a URL over two lines",
     "web:\n  origin: \"http://u:hunter2\n  more2@h\"\npoll_interval_ms: 8088\ntimezone: [\n"},
    {"a list as the key", "? [password]\n: hunter2\npoll_interval_ms: 8088\ntimezone: [\n"},
    {"escaped key", "\"pass\\u0077ord\": hunter2\npoll_interval_ms: 8088\ntimezone: [\n"},
    {"alias of a secret's name as the key",
     "names: [&k password]\n*k : hunter2\npoll_interval_ms: 8088\ntimezone: [\n"},
    {"anchor a secret aliases",
     "note: &p hunter2\nweb:\n  password: *p\npoll_interval_ms: 8088\ntimezone: [\n"},
    {"anchor a secret aliases through another",
     "a: &q hunter2\nb: &p *q\nweb:\n  password: *p\npoll_interval_ms: 8088\ntimezone: [\n"},
    {"commented out", "# password: hunter2\npoll_interval_ms: 8088\ntimezone: [\n"},
    {"control character in the key", "pass\x01word: hunter2\npoll_interval_ms: 8088\n"},
    {"a doubled quote taken for the end of a secret's quote",
     "web:\n  password: 'a''\n  b: hunter2'\n  port: 8088\ntimezone: [\n"},
    {"a doubled quote taken for the end of a URL's quote",
     "web:\n  origin: 'http://u:hunter2''\n  x@h'\n  port: 8088\ntimezone: [\n"},
    // A tag or an anchor in front does not close what a quote or a bracket
    // opens.
    {"a tag before a quote", "web:\n  password: !!str \"a\n  port: hunter2\"\n  port: 8088\ntimezone: [\n"},
    {"an anchor before a quote", "web:\n  password: &p \"a\n  port: hunter2\"\n  port: 8088\ntimezone: [\n"},
    {"a tag before a bracket", "web:\n  password: !!seq [a,\n  port: hunter2]\n  port: 8088\ntimezone: [\n"},
    {"two properties before a quote",
     "web:\n  password: &p !!str 'a\n  port: hunter2'\n  port: 8088\ntimezone: [\n"},
    {"a tag before a URL's quote",
     "modbus:\n  ip: !!str \"http://u:hunter2\n  port: more2@h\"\n  port: 8088\ntimezone: [\n"},
};

TEST(KeptFile, EveryFormOfASecretIsBlankedWhetherTheFileParsesOrNot) {
  for (const auto& form : kForms) {
    const std::string parsable = form.text;
    ASSERT_TRUE(libyaml_parses(parsable)) << form.name;
    const std::string out = blank_secret_values(parsable);
    EXPECT_FALSE(holds_secret(out)) << form.name << "\n" << out;
    EXPECT_NE(out.find("8088"), std::string::npos) << form.name << "\n" << out;
    // Through the parser the file stays one: its owner repairs and uploads it.
    EXPECT_TRUE(libyaml_parses(out)) << form.name << "\n" << out;

    const std::string broken = parsable + "timezone: [\n";
    ASSERT_FALSE(libyaml_parses(broken)) << form.name;
    const std::string lines = blank_secret_values(broken);
    EXPECT_FALSE(holds_secret(lines)) << form.name << " (does not parse)\n" << lines;
    EXPECT_NE(lines.find("timezone: ["), std::string::npos) << form.name << "\n" << lines;
  }
  for (const auto& form : kBrokenForms) {
    ASSERT_FALSE(libyaml_parses(form.text)) << form.name;
    const std::string lines = blank_secret_values(form.text);
    EXPECT_FALSE(holds_secret(lines)) << form.name << "\n" << lines;
    EXPECT_NE(lines.find("8088"), std::string::npos) << form.name << "\n" << lines;
  }
}

// A misspelt secret key is one way a file lands in recovery: in a section
// that holds a secret, the value of a key the reader does not take goes,
// and the settings it takes stay, whether the file parses or not.
TEST(KeptFile, KeysTheReaderDoesNotTakeGoWhereASecretMayStand) {
  std::vector<std::string_view> sections;
  for (const auto& [name, keys] : settings_shape().secret_sections) sections.push_back(name);
  EXPECT_EQ(sections, (std::vector<std::string_view>{"charger_integration", "web", "updates"}));
  for (const std::string_view key :
       {"pasword", "passwd", "pwd", "pass", "passphrase", "pin", "credentials", "api-key", "private-key",
        "auth", "bearer", "key", "Password", "PASSWORD", "\"pasword\"", "web_pasword"}) {
    const std::string parsable =
        "charger_integration:\n  type: easee_cloud\n  username: owner@example.com\n  " + std::string(key) +
        ": hunter2\n  charger_id: EH123456\n  model: home\nweb:\n  username: admin\n  " + std::string(key) +
        ": more2\n  port: 8088\nupdates:\n  repository: o/r\n  " + std::string(key) + ": more2\n";
    for (const std::string& text : {parsable, parsable + "timezone: [\n"}) {
      const std::string out = blank_secret_values(text);
      EXPECT_FALSE(holds_secret(out)) << out;
      for (const char* kept : {"type: easee_cloud", "username: owner@example.com", "charger_id: EH123456",
                               "model: home", "username: admin", "port: 8088", "repository: o/r"}) {
        EXPECT_NE(out.find(kept), std::string::npos) << kept << " in\n" << out;
      }
    }
  }
}

// What is not a secret stays as written, comments and layout included.
TEST(KeptFile, TheRestStaysAsWritten) {
  const std::pair<const char*, std::string> cases[] = {
      // Parses: only the values change.
      {"web:\n  password: hunter2\n  port: 8088\n", "web:\n  password: \"\"\n  port: 8088\n"},
      {"charger_integration: {type: easee_cloud, password: \"a, b}\", username: u}\n",
       "charger_integration: {type: easee_cloud, password: \"\", username: u}\n"},
      {"updates: {access_token: 'it''s', repository: r}", "updates: {access_token: \"\", repository: r}"},
      {"# settings\n  token: abc # comment\n", "# settings\n  token: \"\" # comment\n"},
      {"web:\n  password: |\n    line one\n    line two\n  port: 1\n", "web:\n  password: \"\"\n  port: 1\n"},
      {"logging:\n  file: &p x\nschedule:\n  token: *p\ntimezone: *p\n",
       "logging:\n  file: &p \"\"\nschedule:\n  token: *p\ntimezone: *p\n"},
      {"web:\n  password: ''\n  username: admin\n", "web:\n  password: ''\n  username: admin\n"},
      {"timezone: &s !!str s3\nweb: {password: *s, port: 1}\n",
       "timezone: &s \"\"\nweb: {password: *s, port: 1}\n"},
      {"\xEF\xBB\xBFtimezone: \xC3\xA4\nweb:\n  password: \xC3\xA4x\n  port: 1\n",
       "\xEF\xBB\xBFtimezone: \xC3\xA4\nweb:\n  password: \"\"\n  port: 1\n"},
      {"web:\r\n  password: x\r\n  port: 1\r\n", "web:\r\n  password: \"\"\r\n  port: 1\r\n"},
      {"charger_integration:\n  url: http://warp:pw@192.168.1.5/\n  username: warp\n",
       "charger_integration:\n  url: http://@192.168.1.5/\n  username: warp\n"},
      {"timezone: \xC3\xA4\nlogging: {file: 'http://u:p@h'}\n",
       "timezone: \xC3\xA4\nlogging: {file: 'http://@h'}\n"},
      // Where a secret may stand, what the reader does not take goes; an
      // address without "//" loses its user part and its "@".
      {"web:\n  pasword: x\n  port: 1\n", "web:\n  pasword: \"\"\n  port: 1\n"},
      {"pwd: x\ntimezone: UTC\n", "pwd: \"\"\ntimezone: UTC\n"},
      {"web: [h, 1, true, admin, x, [o], y]\n", "web: [h, 1, true, admin, \"\", [o], \"\"]\n"},
      {"web: ~\nupdates: !x {}\n", "web: ~\nupdates: \"\"\n"},
      {"charger_integration:\n  type: warp_http\n  url: u:p@h:80\n",
       "charger_integration:\n  type: warp_http\n  url: h:80\n"},
      {"web:\n  port: 1 # the old password was x\n# http://u:p@h\n", "web:\n  port: 1 #\n#\n"},
      {"? [password, x]\n: s\ntimezone: UTC\n", "? [password, x]\n: \"\"\ntimezone: UTC\n"},
      // Does not parse: line by line, every line that may hold a secret.
      {"password_hint: keep\ntimezone: [ not: valid\n", "#\ntimezone: [ not: valid\n" + left_out_note(1)},
      {"modbus:\n  password: a\n    b\n  port: 1\n  - x\n",
       "modbus:\n#\n#\n  port: 1\n  - x\n" + left_out_note(2)},
      {"web: {password: x, port: 1}\n]\n", "#\n]\n" + left_out_note(1)},
      {"web:\n  password: 'a\n\n  b'\n  port: 1\n]\n", "web:\n#\n\n#\n  port: 1\n]\n" + left_out_note(2)},
      {"  \"pass\\u0077ord\": x\n    y\ntimezone: 1\n]\n", "#\n#\ntimezone: 1\n]\n" + left_out_note(2)},
      {"timezone: &q x\nschedule:\n  ? k\n  : *q\n]\n", "#\nschedule:\n#\n#\n]\n" + left_out_note(3)},
      {"- Token:x\n- \"password\"\t:  \"x\", y: z\n]\n", "#\n#\n]\n" + left_out_note(2)},
      {"web:\r\n  password: x\r\n  port: 1\r\n]", "web:\r\n#\r\n  port: 1\r\n]\n" + left_out_note(1)},
      {"charger_integration:\n  url: http://warp:pw@192.168.1.5/\n  username: warp\n]\n",
       "charger_integration:\n  url: http://@192.168.1.5/\n  username: warp\n]\n"},
      {"charger_integration:\n  url: http://192.168.1.5\n  token: x\n]\n",
       "charger_integration:\n  url: http://192.168.1.5\n#\n]\n" + left_out_note(1)},
      // A section that holds a secret written on its line goes whole.
      {"charger_integration: {\"url\": \"http://h\", \"username\": \"u\",\n  \"password\": \"x\"}\n]\n",
       "#\n#\n]\n" + left_out_note(2)},
      {"web: [h, 1, x]]\ntimezone: UTC\n", "#\ntimezone: UTC\n" + left_out_note(1)},
      // Where a secret may stand, a line with what the reader does not take
      // goes; deeper, text and list items of a setting's value stay.
      {"web:\n  pasword: x\n  port: 1\n]\n", "web:\n#\n  port: 1\n]\n" + left_out_note(1)},
      {"web:\n  username:\n    pasword: x\n  cors_allowed_origins:\n    - http://a\n]\n",
       "web:\n  username:\n#\n  cors_allowed_origins:\n    - http://a\n]\n" + left_out_note(1)},
      {"web:\n  port: 1\n  - x\n]\n", "web:\n  port: 1\n#\n]\n" + left_out_note(1)},
      {"web:\n  cors_allowed_origins:\n  - http://a\n  - b: c\n  port: 1\n]\n",
       "web:\n  cors_allowed_origins:\n  - http://a\n#\n  port: 1\n]\n" + left_out_note(1)},
      {"- 1\n- [x]\ntimezone: UTC\n]\n", "#\n#\ntimezone: UTC\n]\n" + left_out_note(2)},
      // The top is where a document's first line stands.
      {"  web:\n    pasword: x\n    port: 1\n  ]\n", "  web:\n#\n    port: 1\n  ]\n" + left_out_note(1)},
      {"timezone: UTC\n---\n  x\n  modbus: [\n", "timezone: UTC\n---\n#\n  modbus: [\n" + left_out_note(1)},
      // A tag of the document's own holds it under a key the reader does
      // not take.
      {"!x\nmodbus:\n  ip: h\n---\ntimezone: [\n", "#\n#\n#\n---\ntimezone: [\n" + left_out_note(3)},
      {"charger_integration:\n  type: warp_http\n  url: u:p@h\n]\n",
       "charger_integration:\n  type: warp_http\n  url: h\n]\n"},
      {"web:\n  origin: \"http://u:p\n  q@h\"\n  port: 1\n]\n",
       "web:\n#\n#\n  port: 1\n]\n" + left_out_note(2)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(blank_secret_values(in), want) << in;
}

std::string utf16(std::string_view ascii, bool little_endian) {
  std::string out = little_endian ? "\xFF\xFE" : "\xFE\xFF";
  for (const char c : ascii) {
    if (little_endian) {
      out.push_back(c);
      out.push_back('\0');
    } else {
      out.push_back('\0');
      out.push_back(c);
    }
  }
  return out;
}

// A Windows editor saves "Unicode" as UTF-16: the kept file is its UTF-8,
// blanked. Bytes that are no text are not offered.
TEST(KeptFile, IsUtf8TextOrNotOffered) {
  constexpr std::string_view kText = "web:\n  password: hunter2\n  port: 8088\n";
  for (const bool little_endian : {true, false}) {
    const KeptFile kept = kept_file_of(utf16(kText, little_endian));
    ASSERT_EQ(kept.state, KeptFile::State::Text) << little_endian;
    EXPECT_EQ(kept.text,
              "# Corvane turned this file from UTF-16 into UTF-8 text.\n"
              "web:\n  password: \"\"\n  port: 8088\n");
  }
  // "ä" and "€" as UTF-16 become UTF-8; a character beyond the first plane
  // is a pair of surrogates.
  const KeptFile wide =
      kept_file_of(utf16("timezone: ", true) + std::string("\xE4\0\xAC\x20=\xD8\x00\xDE\n\0", 10));
  ASSERT_EQ(wide.state, KeptFile::State::Text);
  EXPECT_TRUE(wide.text.ends_with("timezone: \xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\n")) << wide.text;

  const std::pair<const char*, std::string> not_text[] = {
      {"UTF-16 without its byte order mark", utf16(kText, true).substr(2)},
      {"Latin-1", "n\xE4me: x\npassword: hunter2\n"},
      {"UTF-16 with a lone surrogate", std::string("\xFF\xFEn\0\x00\xD8:\0", 8)},
      {"UTF-16 of an odd length", utf16(kText, true) + "x"},
      {"a NUL", std::string("password: hunter2\0\n", 19)},
      // UTF-8 behind a UTF-16 byte order mark reads as other characters,
      // which read as UTF-16 again give the secret back.
      {"UTF-8 behind a UTF-16 byte order mark", "\xFF\xFE" + std::string(kText)},
      {"UTF-8 behind a big-endian one", "\xFE\xFF" + std::string(kText)},
      {"UTF-8 after UTF-16 text", utf16("port: 1\n", true) + "password: hunter2\n"},
  };
  for (const auto& [name, bytes] : not_text) {
    const KeptFile kept = kept_file_of(bytes);
    EXPECT_EQ(kept.state, KeptFile::State::NotText) << name;
    EXPECT_TRUE(kept.text.empty()) << name;
  }
}

TEST(KeptFile, IsReadWithinItsBound) {
  TempDir dir;
  const auto path = dir.path() / "config.yaml";
  auto gone = read_kept_file(path);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->state, KeptFile::State::Gone);
  EXPECT_EQ(kept_file_size(path).value(), std::nullopt);

  std::string text = "web:\n  password: hunter2\n# ";
  text.append(kKeptFileLimit - text.size() - 1, 'x').push_back('\n');
  dir.write("config.yaml", text);
  EXPECT_EQ(kept_file_size(path).value(), kKeptFileLimit);
  auto kept = read_kept_file(path);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->state, KeptFile::State::Text);
  EXPECT_TRUE(kept->text.starts_with("web:\n  password: \"\"\n# xxx"));

  dir.write("config.yaml", text + "y");
  kept = read_kept_file(path);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->state, KeptFile::State::TooLarge);
  EXPECT_TRUE(kept->text.empty());
  // The room claimed covers the text and its blanked copy.
  EXPECT_GE(kept_file_room(kKeptFileLimit), 2 * kKeptFileLimit);
  EXPECT_EQ(kept_file_room(kKeptFileLimit + 1), kept_file_room(kKeptFileLimit));
}

}  // namespace
}  // namespace corvane::config::startup
