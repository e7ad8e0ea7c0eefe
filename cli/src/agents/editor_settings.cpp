#include "agents/editor_settings.h"

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "agents/agent_config.h"
#include "agents/proxy_urls.h"
#include "json/reader.h"
#include "json/writer.h"
#include "system/file_io.h"
#include "system/user_dirs.h"
#include "text/unicode.h"

namespace tolvark::cli {

namespace bj = boost::json;

std::vector<SettingsKey> cursor_settings_keys(std::uint16_t port) {
  return {{"cursor.general.overrideOpenAIBaseURL", openai_base_url(port)},
          {"cursor.general.overrideAnthropicBaseURL", anthropic_base_url(port)}};
}

std::vector<SettingsKey> cline_settings_keys(std::uint16_t port) {
  return {{"cline.apiProvider", "anthropic"},
          {"cline.anthropicBaseUrl", anthropic_base_url(port)},
          {"cline.openAiBaseUrl", openai_base_url(port)},
          {"cline.openAiApiKey", "qv7mort2lbx9fenw"}};
}

std::optional<std::string> cursor_settings_path() {
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home + "/.cursor/settings.json";
}

std::optional<std::string> vscode_settings_path() {
#ifdef __APPLE__
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home + "/Library/Application Support/Code/User/settings.json";
#else
  auto config = user_config_directory();
  if (!config) return std::nullopt;
  return *config + "/Code/User/settings.json";
#endif
}

CliResult<SettingsChange> apply_editor_settings(const std::string& path, const std::vector<SettingsKey>& keys) {
  if (auto folder = create_config_folder(path); !folder) return std::move(folder).failure();
  auto text = read_file_if_present(path);
  if (!text) return error_with_cause(fmt::format("Failed to read {}", path), text.error());

  bj::value settings = bj::object{};
  if (*text && !text::trim(**text).empty()) {
    auto parsed = json::parse_json(**text);
    if (!parsed) return SettingsChange::NotPlainJson;
    settings = std::move(parsed).value();
  }
  bj::object* object = settings.if_object();
  if (!object) return SettingsChange::NotAnObject;

  bool changed = false;
  for (const auto& key : keys) {
    const bj::value* current = object->if_contains(key.name);
    if (current && current->is_string() && current->as_string() == key.value) continue;
    (*object)[key.name] = key.value;
    changed = true;
  }
  if (!changed) return SettingsChange::Written;
  if (auto copied = backup_config_once(path, path + std::string(kBackupSuffix)); !copied)
    return std::move(copied).failure();
  auto written = write_file_atomically(path, json::to_pretty(settings));
  if (!written) return error_with_cause(fmt::format("Failed to write {}", path), written.error());
  return SettingsChange::Written;
}

std::string settings_keys_by_hand(const std::vector<SettingsKey>& keys) {
  std::string lines;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    lines += "    ";
    json::write_string(keys[i].name, lines);
    lines += ": ";
    json::write_string(keys[i].value, lines);
    if (i + 1 < keys.size()) lines += ',';
    lines += '\n';
  }
  return lines;
}

}  // namespace tolvark::cli
