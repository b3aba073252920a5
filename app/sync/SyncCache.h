// SyncCache: the local file cache of the signed-in user, "<config>/<user id>/
// cache": whole files named by their content hash H (40 lowercase hex
// digits) in the subfolder named by H's first two characters. A file enters
// when the engine is about to lose a local copy or has just got one; the
// download hand-off and the LAN service read it; it is trimmed to 1 GiB.
//
// Threads: any thread. The lock makes each test-and-copy, each lookup and
// each whole trim atomic with respect to one another. A copy itself (and
// its flush to disk) runs outside the lock, one per hash at a time, and
// enters the cache in one rename under the lock: uploads finishing together
// flush together, and a lookup waits for a disk only for the hash it asks
// for while that is being copied in. An upload's own copy is flushed on the
// cache's thread ("com.quorva.cache"), stopped and emptied with the cache. Only names that are
// checked hashes are ever made, found or deleted here: nothing else in the
// folder belongs to the cache.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/serial_queue.h"

struct CacheFileItem {
  std::string path;
  int64_t size = 0;
  int64_t time = 0;  // when the file was cached, seconds since 1970
};

class SyncCache {
public:
  // Files of this size or more are never cached.
  static constexpr uint64_t kMaxFile = 536870912;  // 512 MiB
  static constexpr int64_t kTrimLimit = 1073741824;  // 1 GiB, what the engine passes

  explicit SyncCache(const std::string& path);
  SyncCache(const SyncCache&) = delete;
  SyncCache& operator=(const SyncCache&) = delete;

  const std::string& path() const { return path_; }

  // True when the hash is in the cache afterwards.
  bool addcache(const std::string& file, const std::string& filehash);
  // The same for a file the caller gives up (a finished download, already
  // flushed): renamed into the cache when it lies on the cache's file
  // system, copied otherwise. The file is gone afterwards either way.
  bool movecache(const std::string& file, const std::string& filehash);
  // For a private copy the caller gives up and nobody else writes (an
  // upload's copy in the transfer folder, not yet flushed): renamed next to
  // its place at once, flushed and renamed into place on the cache's own
  // thread, so the caller does not wait for the disk. False, with the file
  // left where it was, when it can't be renamed (another file system) or is
  // no file the cache takes; true otherwise (the file is gone).
  bool adoptcache(const std::string& file, const std::string& filehash);
  // The cached file of the hash, "" when there is none. A hash still being
  // flushed in is waited for.
  std::string getcache(const std::string& filehash);
  // Keeps the newest files while their sizes add up to less than `limit`.
  void clean(int64_t limit);
  void clear();
  // Every cache file under the folder (names that are hashes in their own
  // two-character folder), appended to `out`.
  void findfile(const std::string& dir, std::vector<CacheFileItem>& out) const;

  // 40 lowercase hexadecimal digits.
  static bool isContentHash(const std::string& s);

private:
  std::string target(const std::string& filehash) const;
  struct Adopted {
    std::string temp, filehash;
    uint64_t cleared;
  };
  // Flushes adopted files and gives them their names.
  void settle(const std::vector<Adopted>& files);
  // The cache's thread: settles what waits until nothing does.
  void drain();
  // The end of a copy or an adoption of `filehash`: the temporary file takes
  // the name unless a clear() came between or the name is taken. Under lock_.
  bool place(const std::string& temp, const std::string& filehash, bool ok, uint64_t cleared);

  std::mutex lock_;
  std::condition_variable copied_;  // a hash left copying_
  std::set<std::string> copying_;    // hashes being copied in, under lock_
  uint64_t cleared_ = 0;             // clear() calls, under lock_
  std::vector<Adopted> adopted_;     // adopted files waiting for their flush, under lock_
  bool draining_ = false;            // a drain() is queued or running, under lock_
  const std::string path_;
  // Last: stopped first, it settles what is still queued while the rest lives.
  plat::SerialQueue flusher_{"com.quorva.cache"};
};
