// Feeds the per-call routine, the content router and the smart crusher any
// text; the first byte chooses how the rest is used:
//   0: the rest is a tool result handed to process_tool_call (redaction off,
//      so that the redactor's own target answers for it, and the code
//      compressor off, which has a target of its own);
//   1: the rest is given to crush_json_content, at the ratio the second
//      byte picks;
//   2: the rest is given to the content router.
// Each call must hold no more than a fixed multiple of its input plus a
// constant. The crusher's answers are also checked against the JSON reader:
// it refuses exactly the texts the reader refuses, its result is JSON the
// reader takes, holding only items of the input in their order, and the
// features it reads from an item's text are those of the item's value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "allocation_bound.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "compression/json_scan.h"
#include "compression/smart_crusher.h"
#include "tolvark/compressors.h"
#include "tolvark/pipeline.h"

namespace {

using tolvark::fuzzing::AllocationMeter;

void require(bool condition) {
  if (!condition) std::abort();
}

tolvark::pipeline::Pipeline& engine() {
  static tolvark::pipeline::Pipeline instance = [] {
    tolvark::TolvarkConfig config;
    config.security.redaction_enabled = false;
    config.compression.compressors.code_compressor = false;
    config.compression.compressors.text_compressor = true;
    return tolvark::pipeline::Pipeline(std::move(config), tolvark::pipeline::Logging::Off,
                                       tolvark::pipeline::ResultCacheLimits::off());
  }();
  return instance;
}

void check_crushed(std::string_view text, const tolvark::Result<std::string>& crushed) {
  auto parsed = tolvark::json::parse_json(text);
  if (!parsed.ok()) {
    require(!crushed.ok() && crushed.error() == "parse error: " + parsed.error());
    return;
  }
  const boost::json::value& value = parsed.value();
  if (!value.is_array() && !value.is_object()) {
    require(!crushed.ok());
    return;
  }
  require(crushed.ok());
  if (value.is_object() || value.get_array().size() < 3) {
    require(crushed.value() == text);
    return;
  }
  const boost::json::array& items = value.get_array();
  auto out = tolvark::json::parse_json(crushed.value());
  require(out.ok() && out.value().is_array());
  // The kept items are items of the input, in input order.
  std::size_t next = 0;
  for (const auto& kept : out.value().get_array()) {
    const std::string written = tolvark::json::to_compact(kept);
    while (next < items.size() && tolvark::json::to_compact(items[next]) != written) ++next;
    require(next < items.size());
    ++next;
  }
  const tolvark::compression::ArrayItems texts =
      tolvark::compression::array_items(text, tolvark::compression::kMaxConsideredItems);
  require(texts.count == items.size());
  for (std::size_t i = 0; i < texts.first.size(); ++i) {
    require(tolvark::compression::item_features(texts.first[i]) == tolvark::compression::item_features(items[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static AllocationMeter meter;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      static std::uint64_t call = 0;
      // One of eight argument texts in turn, so that loop detection lets the
      // call through and the store keeps at most eight results.
      meter.bound("process_tool_call", rest.size(), {16, 256 << 10}, {64, 1 << 20}, [&] {
        const std::string args = "{\"n\":" + std::to_string(call++ % 8) + "}";
        engine().process_tool_call({"read", args, std::string(rest), false});
      });
      break;
    }
    case 1: {
      static constexpr double kRatios[] = {0.3, 0.2, 0.1, 0.05, 1.0};
      const double ratio = kRatios[static_cast<unsigned char>(rest[0]) % 5];
      const std::string_view text = rest.substr(1);
      tolvark::Result<std::string> crushed = std::string();
      meter.bound("crush_json_content", text.size(), {12, 64 << 10}, {48, 256 << 10},
                  [&] { crushed = tolvark::compression::crush_json_content(text, ratio); });
      check_crushed(text, crushed);
      break;
    }
    default:
      meter.bound("detect_content_kind", rest.size(), {2, 16 << 10}, {4, 64 << 10},
                  [&] { tolvark::compression::detect_content_kind(rest); });
      break;
  }
  return 0;
}
