// Helpers of the sync engine's tests: a private temporary folder and a
// second, plain SQLite connection (tests/support/raw_sqlite.h).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/QVLog.h"
#include "app/trans/TransHandoff.h"
#include "platform/foundation/file_util.h"
#include "platform/system/trash.h"
#include "tests/support/raw_sqlite.h"

namespace synctest {

class TempDir {
public:
  TempDir() : path_(plat::makeTemporaryDirectory("synctest")) {}
  ~TempDir() { plat::removeTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

using Rows = testsupport::SQLRows;
using Raw = testsupport::RawSQLite;

// Whether the in-memory log has a line "<date> ...<info><cloud path>".
inline bool logged(const std::string& webpath, const std::string& info) {
  QVLog::sharedQVLog().flush();
  const std::string tail = info + webpath;
  for (const QVLogLine& l : QVLog::sharedQVLog().arrLogData()) {
    if (l.text.size() >= tail.size() && l.text.compare(l.text.size() - tail.size(), tail.size(), tail) == 0) return true;
  }
  return false;
}

// The in-memory log, a line each, for a failure's message.
inline std::string describeLog() {
  std::string out;
  QVLog::sharedQVLog().flush();
  for (const auto& l : QVLog::sharedQVLog().arrLogData()) {
    out += (l.tag.empty() ? "  log: " : "  log " + l.tag + ": ") + l.text + "\n";
  }
  return out;
}

// The contents of the files in the home Trash, in order.
inline std::vector<std::string> trashed() {
  std::vector<std::string> out;
  std::error_code ec;
  const std::string files = plat::FreedesktopTrash::homeTrashDirectory() + "/files";
  for (std::filesystem::directory_iterator it(files, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(plat::readFile(it->path().string()).value_or("<unreadable>"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The transfer engine as the sync engine sees it, with no transfers: it
// records what it is asked to stop.
class RecordingTrans : public TransControl {
public:
  void cleartrans(const std::string& folder) override {
    std::lock_guard<std::mutex> l(m_);
    cleared_.push_back(folder);
  }
  void removeall() override {
    std::lock_guard<std::mutex> l(m_);
    ++removealls_;
  }
  std::optional<std::string> getTransErrorMsgFileHash(const std::string&) const override { return std::nullopt; }
  void wakeup() override { ++wakeups_; }
  int64_t wakeups() const { return wakeups_.load(); }
  std::vector<std::string> cleared() const {
    std::lock_guard<std::mutex> l(m_);
    return cleared_;
  }
  int removealls() const {
    std::lock_guard<std::mutex> l(m_);
    return removealls_;
  }

private:
  mutable std::mutex m_;
  std::vector<std::string> cleared_;
  int removealls_ = 0;
  std::atomic<int64_t> wakeups_{0};
};

}  // namespace synctest
