// --init-instance's body on temporary data directories: the new record and
// its MQTT identity, a repeat, a conflict, what makes a directory used, and
// the lock.
#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "gx_instances/named_instance.hpp"
#include "support/temp_dir.hpp"

namespace corvane::gx_instances {
namespace {

using corvane::testing::TempDir;

TEST(NamedInstance, ANewRecordGetsAUuidBasedMqttIdentityAndARepeatKeepsIt) {
  TempDir root;
  // Neither this directory nor its parent "instances" exists yet, so init has to make both.
  const auto dir = root / "instances" / "demo-one";
  auto made = init_named_instance(dir, "demo-one", 8090, true);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_TRUE(std::regex_match(made->mqtt_id, std::regex("corvane-demo-one-[0-9a-f]{32}"))) << made->mqtt_id;
  EXPECT_EQ(made->name, "demo-one");
  EXPECT_EQ(made->web_port, 8090);
  EXPECT_TRUE(made->demo);
  auto stored = config::read_instance_file(dir);
  // The outer check says that reading worked, the inner one that a record was there.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, *made);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the data directory is made privately

  // Same name and port: the stored record, whatever the demo flag says now.
  auto again = init_named_instance(dir, "demo-one", 8090, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
  // A second call with the same name gives another id. The equality above thus shows that the
  // repeat returned the stored id and did not make a new one.
  EXPECT_NE(new_mqtt_id("demo-one"), made->mqtt_id);

  // Each pair changes just one of the two values, so a single difference is enough for a conflict.
  for (auto [name, port] : {std::pair{"demo-one", 8091}, std::pair{"demo-two", 8090}}) {
    auto other = init_named_instance(dir, name, static_cast<std::uint16_t>(port), false);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().to_string(),
              "Configuration error: Instance already exists with a different name or web port");
  }
}

TEST(NamedInstance, OnlyConfigurationOrStateMakesADirectoryUsed) {
  for (const char* file : {"config.yaml", "state.json"}) {
    TempDir dir;
    // The files are empty: their presence counts, not their content.
    dir.write(file, "");
    auto refused = init_named_instance(dir.path(), "a", 8090, false);
    ASSERT_FALSE(refused) << file;
    EXPECT_EQ(refused.error().message(),
              "Named instances require a fresh data directory; existing installations must be retained "
              "separately");
    EXPECT_FALSE(std::filesystem::exists(dir / "instance.json"));
  }
  TempDir dir;
  dir.write("notes.txt", "hello");
  ASSERT_TRUE(init_named_instance(dir.path(), "a", 8090, false));
  EXPECT_TRUE(std::filesystem::exists(dir / "instance.json"));
}

TEST(NamedInstance, AnInvalidCandidateTouchesNothing) {
  TempDir root;
  // Each candidate breaks one rule: a capital letter, a leading hyphen, a port below 1024. The
  // check has to come before the directory is made, or "d" would be left behind.
  for (auto [name, port] : {std::pair{"Abc", 8090}, std::pair{"-a", 8090}, std::pair{"a", 1023}}) {
    auto refused = init_named_instance(root / "d", name, static_cast<std::uint16_t>(port), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Config);
    EXPECT_FALSE(std::filesystem::exists(root / "d"));
  }
}

TEST(NamedInstance, AHeldLockRefusesAtOnceNamingTheDataDirectory) {
  TempDir dir;
  // Taken by this same process, yet init must be refused, so the lock has to conflict between two
  // holders in one process. POSIX record locks would not do that.
  auto held = lock_instance_dir(dir.path());
  ASSERT_TRUE(held);
  auto refused = init_named_instance(dir.path(), "a", 8090, false);
  ASSERT_FALSE(refused);
  // Error 11 is EAGAIN on Linux: the attempt does not wait for the holder.
  EXPECT_EQ(refused.error().to_string(), "I/O error: Cannot lock instance " + dir.path().string() +
                                             ": Resource temporarily unavailable (os error 11)");
  // Assigning an empty lock ends the held one without leaving the scope; the next init needs that.
  held = AppResult<InstanceLock>(InstanceLock());  // released
  EXPECT_TRUE(init_named_instance(dir.path(), "a", 8090, false));
  // The lock is released when init returns.
  EXPECT_TRUE(lock_instance_dir(dir.path()));
}

}  // namespace
}  // namespace corvane::gx_instances
