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

Result<ChildProcess> launch_editor(const EditorApp& app) {
  ChildSpec launch;
#ifdef __APPLE__
  launch.program = "open";
  launch.search_path = true;
  launch.args = {std::string(app.bundles.front())};
#else
  auto program = find_on_path(app.command);
  if (!program) return Error{system_error_text(ENOENT)};
  launch.program = *program;
  launch.new_session = true;
  launch.input = ChildStream::null();
#endif
  launch.output = ChildStream::null();
  launch.error = ChildStream::null();
  return spawn_child(launch);
}

}  // namespace tolvark::cli
