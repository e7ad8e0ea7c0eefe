// A fresh folder under the system's temporary folder for one test, removed
// with everything in it when dropped.
#pragma once

#include <string>

namespace tolvark::testing {

class TempDir {
 public:
  // Throws std::runtime_error when no folder can be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` (which may hold further folders) inside the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes `content` to the file `name` inside the folder, replacing it.
  void write(const std::string& name, const std::string& content) const;
  // The whole content of the file `name` inside the folder; empty when it
  // cannot be read.
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace tolvark::testing
