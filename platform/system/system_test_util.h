// A private temporary folder used as HOME for one test, with the XDG
// variables cleared, so tests never touch the real home folder.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/foundation/file_util.h"

namespace plat::testing {

// Whether the file system of `dir` trades two names in one step
// (RENAME_EXCHANGE); where it can't, a placement falls back to a plain rename.
inline bool exchangeWorksIn(const std::string& dir) {
  const std::string a = dir + "/.exchange-probe-a", b = dir + "/.exchange-probe-b";
  const bool made = atomicWrite(a, "a") && atomicWrite(b, "b");
  const bool works = made && ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
  ::unlink(a.c_str());
  ::unlink(b.c_str());
  return works;
}

// The calling thread, and every thread it starts from now on, without
// root's override of file modes, as an ordinary user runs: its effective
// capabilities lose CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH until the end
// of the scope (capabilities are per thread). As an ordinary user it
// changes nothing.
class WithoutModeOverride {
public:
  WithoutModeOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
    less[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ok_ = ::syscall(SYS_capset, &header_, less) == 0;
  }
  ~WithoutModeOverride() {
    if (ok_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutModeOverride(const WithoutModeOverride&) = delete;
  WithoutModeOverride& operator=(const WithoutModeOverride&) = delete;
  bool ok() const { return ok_; }

private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempHome {
public:
  TempHome()
      : dir_(makeTemporaryDirectory("qvhome")),
        home_("HOME", dir_.c_str()),
        data_("XDG_DATA_HOME", nullptr),
        config_("XDG_CONFIG_HOME", nullptr) {}
  ~TempHome() { removeTree(dir_); }
  const std::string& path() const { return dir_; }

private:
  std::string dir_;
  ScopedEnv home_, data_, config_;
};

}  // namespace plat::testing
