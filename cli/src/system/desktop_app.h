// How the wraps of the editor-based agents find and start the editor.
//
// On macOS an editor also counts as installed when one of its application
// bundles is in /Applications, and it is started with `open` on its main
// bundle. Elsewhere the editor is its command on PATH, started detached: in a
// session of its own, away from the terminal, its streams on the null device.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/system/process.h"

namespace tolvark::cli {

struct EditorApp {
  std::string_view command;  // looked up on PATH, such as "code"
  // macOS application bundles; the first is the one that is opened.
  std::vector<std::string_view> bundles;
};

// True when the editor's command is on PATH, or (macOS) a bundle exists.
bool editor_installed(const EditorApp& app);

// Starts the editor and does not wait for it. The error is why it could not
// be started (ENOENT when the editor is not on PATH).
Result<system::ChildProcess, system::SystemError> launch_editor(const EditorApp& app);

}  // namespace tolvark::cli
