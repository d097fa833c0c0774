// The kept settings file as its owner downloads it in settings recovery:
// every secret blanked, however the file writes it, whether the file parses
// or not; the rest as written; and a file larger than an upload takes is
// not read.
#include "config/startup/kept_file.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "config/io/yaml_reader.hpp"
#include "support/temp_dir.hpp"

namespace corvane::config::startup {
namespace {

using corvane::testing::TempDir;

// Each a way the reader takes "hunter2" (and "more2" where the value goes
// on) as a secret, with a setting beside it that stays.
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
};

bool holds_secret(std::string_view text) {
  return text.find("hunter2") != std::string_view::npos || text.find("more2") != std::string_view::npos;
}

TEST(KeptFile, EveryFormOfASecretIsBlankedWhetherTheFileParsesOrNot) {
  for (const auto& form : kForms) {
    const std::string parsable = form.text;
    ASSERT_TRUE(parse_yaml_document(parsable)) << form.name;
    const std::string out = blank_secret_values(parsable);
    EXPECT_FALSE(holds_secret(out)) << form.name << "\n" << out;
    EXPECT_NE(out.find("8088"), std::string::npos) << form.name << "\n" << out;
    // Through the parser the file stays one: its owner repairs and uploads it.
    EXPECT_TRUE(parse_yaml_document(out)) << form.name << "\n" << out;

    const std::string broken = parsable + "oops\n";
    ASSERT_FALSE(parse_yaml_document(broken)) << form.name;
    const std::string lines = blank_secret_values(broken);
    EXPECT_FALSE(holds_secret(lines)) << form.name << " (does not parse)\n" << lines;
    EXPECT_NE(lines.find("oops"), std::string::npos) << form.name << "\n" << lines;
  }
}

// What is not a secret stays as written, comments and layout included.
TEST(KeptFile, TheRestStaysAsWritten) {
  const std::pair<const char*, const char*> cases[] = {
      // Parses: only the values change.
      {"web:\n  password: hunter2\n  port: 8088\n", "web:\n  password: \"\"\n  port: 8088\n"},
      {"charger_integration: {type: easee_cloud, password: \"a, b}\", username: u}\n",
       "charger_integration: {type: easee_cloud, password: \"\", username: u}\n"},
      {"updates: {access_token: 'it''s', repository: r}", "updates: {access_token: \"\", repository: r}"},
      {"# settings\n  token: abc # comment\n", "# settings\n  token: \"\" # comment\n"},
      {"web:\n  password: |\n    line one\n    line two\n  port: 1\n", "web:\n  password: \"\"\n  port: 1\n"},
      {"a: &p x\nb:\n  token: *p\nc: *p\n", "a: &p \"\"\nb:\n  token: *p\nc: *p\n"},
      {"web:\n  password: ''\n  username: admin\n", "web:\n  password: ''\n  username: admin\n"},
      {"x: &s !!str s3\nweb: {password: *s, port: 1}\n", "x: &s \"\"\nweb: {password: *s, port: 1}\n"},
      {"\xEF\xBB\xBFn\xC3\xA4me: \xC3\xA4\npassword: \xC3\xA4x\nport: 1\n",
       "\xEF\xBB\xBFn\xC3\xA4me: \xC3\xA4\npassword: \"\"\nport: 1\n"},
      {"web:\r\n  password: x\r\n  port: 1\r\n", "web:\r\n  password: \"\"\r\n  port: 1\r\n"},
      // Does not parse: line by line, every key that holds a secret's word.
      {"password_hint: keep\nweb: [ not: valid\n", "password_hint: \"\"\nweb: [ not: valid\n"},
      {"web:\n  password: a\n    b\n  port: 1\n  - x\n", "web:\n  password: \"\"\n  port: 1\n  - x\n"},
      {"web: {password: x, port: 1}\n]\n", "web: {password: \"\", port: 1}\n]\n"},
      {"web:\n  password: 'a\n\n  b'\n  port: 1\n]\n", "web:\n  password: \"\"\n\n  port: 1\n]\n"},
      {"  \"pass\\u0077ord\": x\n    y\nport: 1\n]\n", "port: 1\n]\n"},
      {"a: &q x\nb:\n  ? k\n  : *q\n]\n", "a: &q \"\"\nb:\n  ? k\n]\n"},
      {"- Token:x\n- \"password\"\t:  \"x\", y: z\n]\n", "- Token:\"\"\n- \"password\"\t:  \"\", y: \"\"\n]\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(blank_secret_values(in), want) << in;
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
