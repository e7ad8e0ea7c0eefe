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
  ChildSpec spec;
#ifdef __APPLE__
  spec.program = "open";
  spec.search_path = true;
  spec.args = {std::string(app.bundles.front())};
#else
  auto program = find_on_path(app.command);
  if (!program) return Error{system_error_text(ENOENT)};
  spec.program = *program;
  spec.new_session = true;
  spec.input = ChildStream::null();
#endif
  spec.output = ChildStream::null();
  spec.error = ChildStream::null();
  return spawn_child(spec);
}

}  // namespace tolvark::cli
