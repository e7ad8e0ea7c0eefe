/*
 * Decides whether an editor is present and starts it without waiting for it. On macOS it runs
 * `open` on the first bundle. Elsewhere it runs the editor's PATH command directly, in a new
 * session, with all three streams on the null device.
 */
#include "system/desktop_app.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "cli_error.h"
#include "system/executable_lookup.h"

namespace tolvark::cli {

bool editor_installed(const EditorApp& app) {
  if (find_on_path(app.command)) return true;
#ifdef __APPLE__
  for (std::string_view bundle : app.bundles) {
    struct stat info {};
    if (stat(std::string(bundle).c_str(), &info) == 0) return true;
  }
#endif
  return false;
}

Result<system::ChildProcess, system::SystemError> launch_editor(const EditorApp& app) {
  system::ChildOptions launch;
#ifdef __APPLE__
  // app.bundles.front() requires at least one bundle on macOS.
  launch.program = "open";
  launch.search_path = true;
  launch.args = {std::string(app.bundles.front())};
#else
  auto program = find_on_path(app.command);
  if (!program) return system::SystemError{ENOENT};
  launch.program = *program;
  launch.new_session = true;
  launch.input = system::ChildStream::null();
#endif
  launch.output = system::ChildStream::null();
  launch.error = system::ChildStream::null();
  return system::spawn_child(launch);
}

}  // namespace tolvark::cli
