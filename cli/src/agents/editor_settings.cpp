#include "agents/editor_settings.h"

#include <unistd.h>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "agents/agent_config.h"
#include "agents/proxy_urls.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/system/error_text.h"
#include "base/text/unicode.h"
#include "system/file_io.h"
#include "system/user_dirs.h"

namespace tolvark::cli {

namespace bj = boost::json;

namespace {

// The value of a settings file's text: blank text counts as {}; nullopt for
// text that is not plain JSON.
std::optional<bj::value> settings_value(const std::string& text) {
  if (text::trim(text).empty()) return bj::value(bj::object{});
  auto parsed = json::parse_json(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

// True when `value` is what a wrap on some port writes under the key at
// `index`; the port of a URL is read from the URL itself.
bool is_wrap_value(SettingsKeysForPort keys_for_port, std::size_t index, const bj::value* value) {
  if (!value || !value->is_string()) return false;
  std::string_view text = value->get_string();
  return keys_for_port(loopback_url_port(text).value_or(0))[index].value == text;
}

// The port of the first of the wrap's keys that holds a 127.0.0.1 URL.
std::uint16_t port_in(const bj::object& settings, const std::vector<SettingsKey>& keys) {
  for (const auto& key : keys) {
    const bj::value* value = settings.if_contains(key.name);
    if (!value || !value->is_string()) continue;
    if (auto port = loopback_url_port(value->get_string())) return *port;
  }
  return 0;
}

// The plain JSON object of a backup read with read_owned_file; nullopt when
// it is not one.
std::optional<bj::object> backup_object(const OwnedFile& backup) {
  auto value = settings_value(backup.text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->as_object());
}

}  // namespace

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

  auto parsed = settings_value(text->value_or(""));
  if (!parsed) return SettingsChange::NotPlainJson;
  bj::value settings = std::move(*parsed);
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
  std::string backup = path + std::string(kBackupSuffix);
  auto made = make_backup_once(path, backup);
  if (!made) return std::move(made).failure();
  auto written = write_user_file(path, json::to_pretty(settings));
  if (!written) {
    if (*made) unlink(backup.c_str());
    return error_with_cause(fmt::format("Failed to write {}", path), written.error());
  }
  return SettingsChange::Written;
}

CliResult<SettingsUndo> restore_editor_settings(const std::string& path, SettingsKeysForPort keys_for_port) {
  AgentConfigPaths paths{path, path + std::string(kBackupSuffix)};
  auto text = read_file_if_present(path);
  if (!text) return error_with_cause(fmt::format("Failed to read {}", path), text.error());
  if (!*text) return SettingsUndo{};
  const std::vector<SettingsKey> keys = keys_for_port(0);

  SettingsUndo undo;
  auto current = settings_value(**text);
  if (!current || !current->is_object()) {
    for (const auto& key : keys) {
      if ((*text)->find(fmt::format("\"{}\"", key.name)) != std::string::npos) undo.left.push_back(key.name);
    }
    return undo;
  }
  const bj::object& settings = current->as_object();
  // A backup that is not a regular file of this user is never read or put back.
  auto backup_file = read_owned_file(paths.backup);
  std::optional<bj::object> backup;
  if (backup_file && *backup_file) backup = backup_object(**backup_file);

  if (backup) {
    bj::object wrapped = *backup;
    for (const auto& key : keys_for_port(port_in(settings, keys))) wrapped[key.name] = key.value;
    if (wrapped == settings) {
      if (auto put = put_backup_back(paths, **backup_file); !put) return std::move(put).failure();
      undo.restored = true;
      return undo;
    }
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const bj::value* value = settings.if_contains(keys[i].name);
    if (!is_wrap_value(keys_for_port, i, value)) continue;
    const bj::value* before = backup ? backup->if_contains(keys[i].name) : nullptr;
    if (before && *before == *value) continue;
    undo.left.push_back(keys[i].name);
  }
  return undo;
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
