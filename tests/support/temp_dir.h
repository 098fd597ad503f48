// A fresh folder under $TMPDIR (or /tmp) for one test, removed with
// everything in it when the object goes.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  // Throws std::runtime_error when no folder could be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Path of name inside the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes bytes or text to name inside the folder; returns the full path.
  // Throws std::runtime_error when the file cannot be written.
  std::string Write(const std::string& name, const std::vector<unsigned char>& bytes) const;
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

}  // namespace testsupport
