#include <sys/resource.h>

#include <filesystem>
#include <fstream>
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
  tolvark::testing::TempDir dir;
  std::string path = dir / "a/b/events.ndjson";
  create_parent_dirs(path);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b"));
  dir.write("file", "x");
  create_parent_dirs(dir / "file/sub/events.ndjson");  // cannot be made: no error
  create_parent_dirs("events.ndjson");                    // no parent at all
}

// The soft limit of open descriptors of process `pid`, from /proc.
std::string soft_open_file_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) {
      std::string rest = line.substr(std::string_view("Max open files").size());
      std::size_t start = rest.find_first_not_of(' ');
      return rest.substr(start, rest.find(' ', start) - start);
    }
  }
  return "";
}

TEST(Startup, RaisesTheSoftOpenFileLimitToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = original;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  // The program started with the low soft limit runs with the hard one.
  tolvark::testing::TempDir dir;
  {
    tolvark::testing::ProxyProcess proxy(dir, {"--port", "0", "--no-connect"});
    ASSERT_TRUE(proxy.wait_for_out("HTTP API server listening"));
    EXPECT_EQ(soft_open_file_limit(proxy.pid()), std::to_string(original.rlim_max));
  }

  EXPECT_EQ(raise_open_file_limit(), static_cast<std::uint64_t>(original.rlim_max));
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, original.rlim_max);
  setrlimit(RLIMIT_NOFILE, &original);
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
