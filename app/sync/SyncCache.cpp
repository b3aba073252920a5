#include "app/sync/SyncCache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "app/core/Util.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_util.h"

namespace fs = std::filesystem;

SyncCache::SyncCache(const std::string& path) : path_(path) { plat::makeDirectories(path_); }

bool SyncCache::isContentHash(const std::string& s) {
  return s.size() == 40 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string SyncCache::target(const std::string& filehash) const {
  return path_ + "/" + filehash.substr(0, 2) + "/" + filehash;
}

bool SyncCache::addcache(const std::string& file, const std::string& filehash) {
  // A name that is not a hash could climb out of the cache ("../..").
  if (!isContentHash(filehash)) return false;
  plat::makeDirectories(path_ + "/" + filehash.substr(0, 2));
  const auto st = plat::statFollow(file);
  if (!st || !st->isRegular || st->size >= kMaxFile) return false;
  const std::string t = target(filehash);
  std::unique_lock<std::mutex> l(lock_);
  // A second copy of the same hash waits for the first one's outcome.
  copied_.wait(l, [&] { return copying_.count(filehash) == 0; });
  if (plat::fileExists(t)) return true;  // equal hash, equal content
  copying_.insert(filehash);
  const uint64_t cleared = cleared_;
  l.unlock();
  // Through a temporary copy, flushed before it takes the name: the name
  // never holds part of a file.
  const std::string temp = t + ".qvcopy";
  ::unlink(temp.c_str());  // left by an earlier attempt
  const bool ok = plat::copyFile(file, temp, true);
  l.lock();
  return place(temp, filehash, ok, cleared);
}

bool SyncCache::place(const std::string& temp, const std::string& filehash, bool ok, uint64_t cleared) {
  const std::string t = target(filehash);
  copying_.erase(filehash);
  copied_.notify_all();
  // A clear() meanwhile emptied the cache: the copy does not outlive it.
  // A file moved in meanwhile (movecache) stays, as the first copy does.
  if (ok && cleared == cleared_ && plat::fileExists(t)) {
    ::unlink(temp.c_str());
    return true;
  }
  ok = ok && cleared == cleared_ && ::rename(temp.c_str(), t.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The copy's time is when it was cached, which is what the trim orders by.
  plat::setModificationTime(t, plat::currentClock().now());
  return true;
}

bool SyncCache::adoptcache(const std::string& file, const std::string& filehash) {
  if (!isContentHash(filehash)) return false;
  plat::makeDirectories(path_ + "/" + filehash.substr(0, 2));
  const auto st = plat::statNoFollow(file);
  if (!st || !st->isRegular || st->size >= kMaxFile) return false;
  const std::string t = target(filehash);
  std::unique_lock<std::mutex> l(lock_);
  copied_.wait(l, [&] { return copying_.count(filehash) == 0; });
  if (plat::fileExists(t)) {
    ::unlink(file.c_str());  // equal hash, equal content
    return true;
  }
  // The temporary name is the cache's own: no later job of the transfer
  // folder can write over the file while it waits for its flush.
  const std::string temp = t + ".qvcopy";
  ::unlink(temp.c_str());  // left by an earlier attempt
  if (::rename(file.c_str(), temp.c_str()) != 0) return false;
  copying_.insert(filehash);
  // A disk slower than the uploads is not queued without end: past the
  // bound the caller flushes its own file.
  constexpr size_t kMaxQueued = 64;
  if (adopted_.size() >= kMaxQueued) {
    const Adopted one{temp, filehash, cleared_};
    l.unlock();
    settle({one});
    return true;
  }
  adopted_.push_back({temp, filehash, cleared_});
  if (!draining_) {
    draining_ = true;
    flusher_.async([this] { drain(); });
  }
  return true;
}

// Takes what waits, in batches: the writes of a batch start together and
// its flushes then mostly find their data on the disk already.
void SyncCache::drain() {
  for (;;) {
    std::vector<Adopted> batch;
    {
      std::lock_guard<std::mutex> l(lock_);
      if (adopted_.empty()) {
        draining_ = false;
        return;
      }
      batch.swap(adopted_);
    }
    settle(batch);
  }
}

void SyncCache::settle(const std::vector<Adopted>& files) {
  // Flushed before it takes the name: the name never holds part of a file.
  std::vector<int> fds;
  for (const auto& f : files) {
    const int fd = ::open(f.temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    fds.push_back(fd);
  }
  std::vector<bool> ok;
  for (const int fd : fds) {
    ok.push_back(fd >= 0 && ::fsync(fd) == 0);
    if (fd >= 0) ::close(fd);
  }
  std::lock_guard<std::mutex> l(lock_);
  for (size_t i = 0; i < files.size(); ++i) place(files[i].temp, files[i].filehash, ok[i], files[i].cleared);
}

bool SyncCache::movecache(const std::string& file, const std::string& filehash) {
  bool kept = false;
  if (isContentHash(filehash)) {
    plat::makeDirectories(path_ + "/" + filehash.substr(0, 2));
    const auto st = plat::statNoFollow(file);
    if (st && st->isRegular && st->size < kMaxFile) {
      const std::string t = target(filehash);
      std::lock_guard<std::mutex> l(lock_);
      if (plat::fileExists(t)) {
        kept = true;  // equal hash, equal content
      } else if (::rename(file.c_str(), t.c_str()) == 0) {
        plat::setModificationTime(t, plat::currentClock().now());
        return true;
      } else if (errno == EXDEV && Util::copyfileneedtemp(file, t)) {
        plat::setModificationTime(t, plat::currentClock().now());
        kept = true;
      }
    }
  }
  ::unlink(file.c_str());
  return kept;
}

std::string SyncCache::getcache(const std::string& filehash) {
  if (!isContentHash(filehash)) return {};
  const std::string t = target(filehash);
  std::unique_lock<std::mutex> l(lock_);
  copied_.wait(l, [&] { return copying_.count(filehash) == 0; });
  const auto st = plat::statNoFollow(t);
  return st && st->isRegular ? t : std::string();
}

void SyncCache::findfile(const std::string& dir, std::vector<CacheFileItem>& out) const {
  std::error_code ec;
  for (fs::directory_iterator sub(dir, ec), end; !ec && sub != end; sub.increment(ec)) {
    const std::string prefix = sub->path().filename().string();
    // Links are not followed: the cache never reaches outside its folder.
    if (prefix.size() != 2 || prefix[0] == '.' || !sub->is_directory(ec) || sub->is_symlink(ec)) continue;
    std::error_code ec2;
    for (fs::directory_iterator f(sub->path(), ec2), fend; !ec2 && f != fend; f.increment(ec2)) {
      const std::string name = f->path().filename().string();
      if (!isContentHash(name) || name.compare(0, 2, prefix) != 0) continue;
      const auto st = plat::statNoFollow(f->path().string());
      if (!st || !st->isRegular) continue;
      out.push_back({f->path().string(), static_cast<int64_t>(st->size),
                     static_cast<int64_t>(st->modified.secondsSince1970)});
    }
  }
}

void SyncCache::clean(int64_t limit) {
  std::lock_guard<std::mutex> l(lock_);
  std::vector<CacheFileItem> files;
  findfile(path_, files);
  // Newest first; equal times by path, so a trim is repeatable.
  std::sort(files.begin(), files.end(), [](const CacheFileItem& a, const CacheFileItem& b) {
    return a.time != b.time ? a.time > b.time : a.path < b.path;
  });
  int64_t total = 0;
  bool over = false;
  for (const auto& f : files) {
    total += f.size;
    over = over || total >= limit;
    if (over) plat::removeTree(f.path);
  }
}

void SyncCache::clear() {
  std::lock_guard<std::mutex> l(lock_);
  ++cleared_;
  plat::removeTree(path_);
  plat::makeDirectories(path_);
}
