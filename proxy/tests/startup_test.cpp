#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app_state.h"
#include "proxy.h"
#include "proxy_process.h"

namespace tolvark::proxy {
namespace {

TEST(Startup, EventsPathFromHomeThenAppDataThenTmp) {
  EXPECT_EQ(choose_events_path("/home/u", "/appdata"), "/home/u/.tolvark/events.ndjson");
  EXPECT_EQ(choose_events_path("", "/appdata"), ".tolvark/events.ndjson");
  EXPECT_EQ(choose_events_path(nullptr, "/appdata"), "/appdata/Tolvark/events.ndjson");
  EXPECT_EQ(choose_events_path(nullptr, nullptr), "/tmp/tolvark-events.ndjson");
}

TEST(Startup, ParentFoldersAreCreatedAndFailuresIgnored) {
  testing::TempDir dir;
  std::string path = dir.file("a/b/events.ndjson");
  create_parent_dirs(path);
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("a/b")));
  dir.write("file", "x");
  create_parent_dirs(dir.file("file/sub/events.ndjson"));  // cannot be made: no error
  create_parent_dirs("events.ndjson");                    // no parent at all
}

TEST(Startup, UpstreamSettingsFromFlags) {
  UpstreamSettings plain = initial_upstream_settings(std::nullopt, std::nullopt, false);
  EXPECT_EQ(plain.openai_base_url, "https://api.openai.com");
  EXPECT_EQ(plain.anthropic_base_url, "https://api.anthropic.com");
  EXPECT_FALSE(plain.api_key);
  EXPECT_TRUE(plain.force_sse);
  EXPECT_FALSE(plain.shadow);

  UpstreamSettings given = initial_upstream_settings("k", "http://127.0.0.1:9/v1", true);
  EXPECT_EQ(given.openai_base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(given.anthropic_base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(given.api_key.value_or(""), "k");
  EXPECT_TRUE(given.force_sse);
  EXPECT_TRUE(given.shadow);
}

}  // namespace
}  // namespace tolvark::proxy
