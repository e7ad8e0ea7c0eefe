/*
 * Checks how command-line words become ProxyOptions through parse_proxy_args, and how
 * apply_api_key_env then fills the API key from the environment. The defaults test fixes the
 * starting values, and the table test shows which port values are accepted, that a bad value falls
 * back to the default, that the last flag wins, and that unknown words are skipped. The API key
 * tests cover value flags, a missing value, and which source wins.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options.h"

namespace tolvark::proxy {
namespace {

TEST(ProxyOptions, DefaultsWithoutArguments) {
  ProxyOptions o = parse_proxy_args({});
  EXPECT_EQ(o.config_path, "tolvark.yaml");
  EXPECT_EQ(o.http_port, 8080);
  EXPECT_EQ(o.connect_port, 8081);
  EXPECT_FALSE(o.api_key);
  EXPECT_FALSE(o.upstream_url);
  EXPECT_FALSE(o.shadow);
  EXPECT_FALSE(o.supervised);
}

TEST(ProxyOptions, FlagTable) {
  struct Case {
    std::vector<std::string> args;
    std::uint16_t port;
    std::uint16_t connect_port;
    std::string config;
    bool shadow;
  };
  // Port text is accepted with a single leading plus, but not with spaces or a doubled sign, and
  // only from 0 to 65535. --no-connect and --connect-port override each other in argument order,
  // so the later flag decides.
  const Case cases[] = {
      {{"--port", "9000"}, 9000, 8081, "tolvark.yaml", false},
      {{"--port", "+9000"}, 9000, 8081, "tolvark.yaml", false},
      {{"--port", "abc"}, 8080, 8081, "tolvark.yaml", false},
      {{"--port", "70000"}, 8080, 8081, "tolvark.yaml", false},
      {{"--port", "-1"}, 8080, 8081, "tolvark.yaml", false},
      {{"--port", ""}, 8080, 8081, "tolvark.yaml", false},
      {{"--port", " 90"}, 8080, 8081, "tolvark.yaml", false},
      {{"--port", "++90"}, 8080, 8081, "tolvark.yaml", false},
      {{"--port", "65535"}, 65535, 8081, "tolvark.yaml", false},
      {{"--port", "0"}, 0, 8081, "tolvark.yaml", false},
      // A bad value falls back to the default, not to the earlier value.
      {{"--port", "9000", "--port", "x"}, 8080, 8081, "tolvark.yaml", false},
      {{"--port"}, 8080, 8081, "tolvark.yaml", false},
      {{"--connect-port", "9001"}, 8080, 9001, "tolvark.yaml", false},
      {{"--connect-port", "0"}, 8080, 0, "tolvark.yaml", false},
      {{"--connect-port", "nope"}, 8080, 8081, "tolvark.yaml", false},
      {{"--no-connect"}, 8080, 0, "tolvark.yaml", false},
      {{"--no-connect", "--connect-port", "9001"}, 8080, 9001, "tolvark.yaml", false},
      {{"--connect-port", "9001", "--no-connect"}, 8080, 0, "tolvark.yaml", false},
      // A value flag swallows the next argument, flags included.
      {{"--config", "--shadow"}, 8080, 8081, "--shadow", false},
      {{"--config", "a.yaml", "--config", "b.yaml"}, 8080, 8081, "b.yaml", false},
      {{"--shadow"}, 8080, 8081, "tolvark.yaml", true},
      // Unknown words, joined values and other spellings are skipped.
      {{"--port=9000", "serve", "--PORT", "9001", "-p"}, 8080, 8081, "tolvark.yaml", false},
  };
  for (const auto& c : cases) {
    ProxyOptions o = parse_proxy_args(c.args);
    std::string shown;
    // Each argument is bracketed so that empty or spaced arguments stay visible in failure
    // messages.
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(o.http_port, c.port) << shown;
    EXPECT_EQ(o.connect_port, c.connect_port) << shown;
    EXPECT_EQ(o.config_path, c.config) << shown;
    EXPECT_EQ(o.shadow, c.shadow) << shown;
  }
}

TEST(ProxyOptions, TextFlagsAndSupervised) {
  // --api-key takes the following word as its value, even when that word is a flag. The trailing
  // --api-key has no value and leaves the earlier key in place.
  ProxyOptions o = parse_proxy_args(
      {"--api-key", "--upstream-url", "--upstream-url", "http://127.0.0.1:9/v1", "--supervised", "--api-key"});
  ASSERT_TRUE(o.api_key);
  EXPECT_EQ(*o.api_key, "--upstream-url");
  ASSERT_TRUE(o.upstream_url);
  EXPECT_EQ(*o.upstream_url, "http://127.0.0.1:9/v1");
  EXPECT_TRUE(o.supervised);
}

TEST(ProxyOptions, ApiKeyFromEnvironmentOnlyWithoutFlag) {
  ProxyOptions o;
  // A null or empty environment value leaves the key unset.
  apply_api_key_env(o, nullptr);
  EXPECT_FALSE(o.api_key);
  apply_api_key_env(o, "");
  EXPECT_FALSE(o.api_key);
  apply_api_key_env(o, "env-key");
  EXPECT_EQ(o.api_key.value_or(""), "env-key");

  // A key given by flag is kept over the environment's.
  ProxyOptions flagged = parse_proxy_args({"--api-key", "flag-key"});
  apply_api_key_env(flagged, "env-key");
  EXPECT_EQ(flagged.api_key.value_or(""), "flag-key");
}

}  // namespace
}  // namespace tolvark::proxy
