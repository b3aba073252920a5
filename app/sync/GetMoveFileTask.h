// GetMoveFileTask: moves the whole sync parent folder to a new place on the
// application's task queue. Both engines are held from writing into either
// tree, the tree is moved in one step or copied (links re-created as links),
// the old tree is compared with the copy again until one look finds nothing
// changed, and only then is every stored copy of the path switched over and
// the old tree deleted, except what changed after its copy; the engines go
// on again whatever the outcome.
// Progress goes out as "MoveFileNotification" with a text: "1".."99" while
// copying, "100" once the new place is in force, "-1" when the old place
// stays in force. Posted on the task's thread.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/operation_queue.h"

class GetMoveFileTask : public plat::Operation {
public:
  static constexpr const char* kNotification = "MoveFileNotification";

  explicit GetMoveFileTask(std::string rootPath);
  void main() override;
  std::string rootPath() const;
  void setRootPath(std::string path);

  // Why the sync parent may not go to `target` ("" when it may): the same
  // folder, inside it or holding it, or a folder that already holds files.
  static std::string refusal(const std::string& oldParent, const std::string& target);
  // After main: the new place is in force.
  bool succeeded() const { return succeeded_.load(); }
  // Whether the folder `fresh` holds every entry of `old` with its kind and
  // every file with its size: a copy checked before its source may go.
  static bool copyHoldsAll(const std::string& old, const std::string& fresh);
  // Called before each comparison of the old tree with the copy, with its
  // number from 1 (for watching the task work).
  void setRecheckHook(std::function<void(int)> hook) { recheckHook_ = std::move(hook); }
  // Comparisons after the first copy before a tree that keeps changing
  // fails the move.
  static constexpr int kRechecks = 5;

private:
  // A file as it was when its copy was taken.
  struct Copied {
    uint64_t size = 0, inode = 0;
    timespec mtime{}, ctime{};
    double at = 0;  // wall clock when the copy began
  };
  static void post(const std::string& progress);
  // Copies old to fresh with progress; false at the first failure.
  bool copyTree(const std::string& old, const std::string& fresh);
  bool copyOne(const std::string& old, const std::string& fresh, const std::string& p);
  // One comparison of the old tree with the copy, mending the copy: the
  // number of entries changed, or -1 when one cannot be copied.
  long recheck(const std::string& old, const std::string& fresh);
  bool unchanged(const std::string& source, const std::string& copy, const Copied& was);
  // Deletes the old tree but what changed after its copy; false when
  // something was kept.
  bool removeOld(const std::string& old, const std::string& fresh);

  mutable std::mutex mutex_;
  std::string rootPath_;
  std::atomic<bool> succeeded_{false};
  std::function<void(int)> recheckHook_;
  std::map<std::string, Copied> copied_;  // by path below the old folder
  std::vector<std::string> links_;        // re-created links, by path below the old folder
  bool keptChanging_ = false;
};
