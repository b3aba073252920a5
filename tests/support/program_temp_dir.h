#pragma once

#include <string>

#include "platform/foundation/file_util.h"

namespace qvtest {

// A temporary folder kept for the whole test program (held by a static) and
// removed when the program ends.
class ProgramTempDir {
public:
  explicit ProgramTempDir(const char* prefix) : path_(plat::makeTemporaryDirectory(prefix)) {}
  ~ProgramTempDir() {
    if (!path_.empty()) plat::removeTree(path_);
  }
  ProgramTempDir(const ProgramTempDir&) = delete;
  ProgramTempDir& operator=(const ProgramTempDir&) = delete;
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

}  // namespace qvtest
