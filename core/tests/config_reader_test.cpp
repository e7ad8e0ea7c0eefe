#include <gtest/gtest.h>

#include "config/config_reader.h"

namespace tolvark {
namespace {

TEST(ConfigReader, ReadsSectionsAndKeepsDefaults) {
  auto config = parse_config_yaml("loop_detection:\n  max_repeats: 5\n");
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->loop_detection.max_repeats, 5u);
  EXPECT_EQ(config->loop_detection.strictness, Strictness::Balanced);
  EXPECT_EQ(config->loop_compression_coupling.on_error_loop.compression_budget, CompressionBudget::Maximum);
}

TEST(ConfigReader, ReportsPathMessageAndPosition) {
  auto config = parse_config_yaml("loop_detection:\n  strictness: strict\n");
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error(),
            "loop_detection.strictness: unknown variant `strict`, expected one of `Lenient`, `Balanced`, `Strict` "
            "at line 2 column 15");
}

}  // namespace
}  // namespace tolvark
