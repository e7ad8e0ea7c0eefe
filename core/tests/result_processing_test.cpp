#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "compression/content_router.h"
#include "compression/smart_crusher.h"
#include "pipeline/result_processing.h"

namespace tolvark::pipeline {
namespace {

using compression::ContentKind;

// JSON texts whose values survive being written and read again in more than
// one form: number layouts, duplicate keys, escapes, nesting, secrets.
const std::vector<std::string> kJsonTexts = {
    R"([1, 1.0, 1e2, -0, -0.0, 18446744073709551615, 18446744073709551616, -9223372036854775808, 1.5e-7])",
    R"([{"b": 1, "a": 2, "a": 3}, {"a": [true, false, null]}, "x\u00e9\ud83d\ude00\"\\\/", {"z": {}}])",
    R"([{"password": "hunter2", "id": 1}, {"token": 5, "id": 2}, {"nested": [{"secret": "s"}]}])",
    R"({"items": [1, 2, 3], "api_key": "abc"})",
    R"(  [ "AKIAABCDEFGHIJKLMNOP", "two", "three", "four" ]  )",
    R"([])",
    R"("AKIAABCDEFGHIJKLMNOP")",
    R"(12.50)",
    R"([[[[[[1]]]]], [[2]], [3, [4, [5]]]])",
    // Secrets that only show once the escapes are decoded.
    R"(["https:\/\/hooks.slack.com\/services\/T12345678\/B12345678\/abcdefghijklmnopqrstuvwx", 2, 3, 4])",
    R"({"id": "\u0041KIAABCDEFGHIJKLMNOP"})",
};

// The value the redaction hands on must classify and crush exactly like the
// redacted text parsed afresh, at every ratio.
TEST(ProcessResult, HandingOnTheParsedValueMatchesParsingAgain) {
  redaction::SecretRedactor redactor(SecurityConfig{}, redaction::InvalidPatternReport::Silent);
  for (const std::string& text : kJsonTexts) {
    for (double ratio : {0.3, 0.2, 0.1, 0.05}) {
      SCOPED_TRACE(text + " at " + std::to_string(ratio));
      const std::string redacted = redactor.redact_content(text).text;
      const compression::DetectedContent fresh = compression::detect_content(redacted);

      const ProcessedResult result = process_result(redactor, CompressorsConfig{}, text, ratio);
      EXPECT_EQ(result.redacted, redacted);
      EXPECT_EQ(result.kind, fresh.kind);
      if (fresh.kind == ContentKind::JsonArray) {
        auto crushed = compression::crush_json_content(redacted, ratio);
        ASSERT_TRUE(crushed.ok());
        EXPECT_EQ(result.compressed_text(), crushed.value());
      } else {
        EXPECT_EQ(result.compression, ProcessedResult::Compression::Unchanged);
      }
    }
  }
}

// The patterns run over each decoded string of a JSON text, so a custom
// pattern that would take in a closing quote finds nothing there, and the
// text stays JSON; the same pattern still applies to text that is not JSON.
TEST(ProcessResult, APatternCannotReachPastAJsonString) {
  SecurityConfig security;
  security.custom_patterns = {"ab/cd\""};
  redaction::SecretRedactor redactor(security, redaction::InvalidPatternReport::Silent);
  const std::string text = R"(["ab\/cd", "x", "y", "z"])";
  EXPECT_EQ(redactor.redact_content(text).text, R"(["ab/cd","x","y","z"])");
  const ProcessedResult result = process_result(redactor, CompressorsConfig{}, text, 0.3);
  EXPECT_EQ(result.kind, ContentKind::JsonArray);
  EXPECT_EQ(result.compressed_text(), R"(["ab/cd","x"])");
  const std::string log = "two lines\nsaw ab/cd\" here";
  EXPECT_EQ(redactor.redact_content(log).text, "two lines\nsaw [REDACTED] here");
}

// Whether or not redaction walks the text as JSON, the routine classifies
// and crushes it.
TEST(ProcessResult, ClassifiesWhateverTheRedactionSwitches) {
  struct Case {
    SecurityConfig security;
    bool walked;  // as JSON, which writes it compact
  };
  SecurityConfig off;
  off.redaction_enabled = false;
  SecurityConfig no_context;
  no_context.context_detection = false;
  for (const Case& c : {Case{SecurityConfig{}, true}, Case{off, false}, Case{no_context, false}}) {
    redaction::SecretRedactor redactor(c.security, redaction::InvalidPatternReport::Silent);
    EXPECT_EQ(redactor.redact_content("[1, 2, 3]").text, c.walked ? "[1,2,3]" : "[1, 2, 3]");
    const ProcessedResult result = process_result(redactor, CompressorsConfig{}, "[1, 2, 3]", 0.3);
    EXPECT_EQ(result.kind, ContentKind::JsonArray);
    EXPECT_EQ(result.compressed_text(), "[1]");
  }
}

}  // namespace
}  // namespace tolvark::pipeline
