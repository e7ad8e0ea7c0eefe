#include "loop_detection/canonical.h"

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace tolvark::loop_detection {

std::string canonicalize_args(std::string_view args, const std::vector<std::string>& volatile_fields) {
  auto parsed = json::parse_json(args);
  if (!parsed.ok()) return std::string(args);
  remove_volatile_fields(*parsed, volatile_fields);
  return write_canonical_json(*parsed);
}

bool remove_volatile_fields(boost::json::value& value, const std::vector<std::string>& volatile_fields) {
  auto* object = value.if_object();
  if (object == nullptr) return false;
  // The reader keeps one member per key, so one erase per name suffices; the
  // order of the remaining members is irrelevant because the writer sorts.
  bool removed = false;
  for (const auto& field : volatile_fields) removed |= object->erase(field) != 0;
  return removed;
}

std::string write_canonical_json(const boost::json::value& value) {
  // The writer already emits compact text with keys sorted by their bytes at
  // every depth, which is exactly the canonical layout.
  return json::to_compact(value);
}

}  // namespace tolvark::loop_detection
