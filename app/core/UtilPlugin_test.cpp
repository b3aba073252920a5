// Installing the file manager's plug-in into an extension folder that
// stands in for the system one, with the copy run as real processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/AppServices.h"
#include "app/core/Util.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_util.h"
#include "platform/system/launcher.h"
#include "tests/support/recording_launcher.h"

namespace {

class UtilPluginTest : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = plat::makeTemporaryDirectory("qvplugin");
    Util::setResourcePath(dir_ + "/Resources");
    own_ = Util::ownQuorvaPlugin();
    ext_ = dir_ + "/extensions-4";
    plat::makeDirectories(own_ + "/quorva-finder-plugin/icons/hicolor/scalable/emblems");
    plat::makeDirectories(ext_);
    writeOwn("module v2");
    Util::setPluginExtensionFolder(ext_);
    launcher_ = std::make_shared<testsupport::RecordingLauncher>();
    plat::setLauncher(launcher_);
    clock_ = std::make_shared<plat::ManualClock>();
    plat::setClock(clock_);
    Util::getAppDelegate().setBRemove(false);
  }
  void TearDown() override {
    plat::setClock(nullptr);
    plat::setLauncher(nullptr);
    Util::setElevation(std::nullopt);
    Util::setPluginExtensionFolder("");
    Util::setResourcePath("");
    plat::removeTree(dir_);
  }
  void writeOwn(const std::string& module) {
    plat::atomicWrite(own_ + "/libquorva-nautilus.so", module);
    for (const char* e : {"quorva-synced", "quorva-lock", "quorva-edit", "quorva-unsync", "quorva-normally"}) {
      plat::atomicWrite(own_ + "/quorva-finder-plugin/icons/hicolor/scalable/emblems/" + e + ".svg", std::string("<svg>") + e + "</svg>");
    }
  }
  void install(const std::string& module, const std::string& synced) {
    plat::makeDirectories(ext_ + "/quorva-finder-plugin/icons/hicolor/scalable/emblems");
    plat::atomicWrite(ext_ + "/libquorva-nautilus.so", module);
    for (const char* e : {"quorva-synced", "quorva-lock", "quorva-edit", "quorva-unsync", "quorva-normally"}) {
      const std::string text = std::string(e) == "quorva-synced" ? synced : std::string("<svg>") + e + "</svg>";
      plat::atomicWrite(ext_ + "/quorva-finder-plugin/icons/hicolor/scalable/emblems/" + e + ".svg", text);
    }
    plat::atomicWrite(ext_ + "/quorva-finder-plugin/left-over", "old");
  }

  std::string dir_, own_, ext_;
  std::shared_ptr<testsupport::RecordingLauncher> launcher_;
  std::shared_ptr<plat::ManualClock> clock_;
};

const std::vector<std::string> kRestart{"nautilus -q", "nautilus --gapplication-service"};

TEST_F(UtilPluginTest, InstalledWhenAbsentReplacedWhenItDiffersLeftWhenTheSame) {
  struct Case {
    const char* what;
    std::string module, synced;  // installed before; empty: nothing installed
    bool replaced;
  };
  const Case cases[] = {
      {"absent", "", "", true},
      {"the same", "module v2", "<svg>quorva-synced</svg>", false},
      {"the module differs", "module v1", "<svg>quorva-synced</svg>", true},
      {"an emblem differs", "module v2", "<svg>old</svg>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    plat::removeTree(ext_);
    plat::makeDirectories(ext_);
    if (!c.module.empty()) install(c.module, c.synced);
    launcher_->clear();
    Util::getAppDelegate().setBRemove(false);
    const double t0 = clock_->monotonic();
    Util::initWithQuorvaPlugin();
    EXPECT_EQ(plat::readFile(ext_ + "/libquorva-nautilus.so").value_or(""), "module v2");
    EXPECT_EQ(plat::readFile(ext_ + "/quorva-finder-plugin/icons/hicolor/scalable/emblems/quorva-synced.svg").value_or(""),
              "<svg>quorva-synced</svg>");
    EXPECT_EQ(launcher_->launched(), c.replaced ? kRestart : std::vector<std::string>{});
    // Replaced means removed first: nothing of the old copy is left.
    EXPECT_EQ(plat::fileExists(ext_ + "/quorva-finder-plugin/left-over"), !c.module.empty() && !c.replaced);
    EXPECT_TRUE(Util::getAppDelegate().bRemove()) << "the plug-in redraws in every case";
    EXPECT_GE(clock_->monotonic() - t0, 1.0) << "after a second";
  }
}

TEST_F(UtilPluginTest, RefusedRightsLeaveTheInstalledCopyAlone) {
  install("module v1", "<svg>quorva-synced</svg>");
  // Stands in for pkexec when the person dismisses the request.
  const std::string refuse = dir_ + "/refuse";
  plat::atomicWrite(refuse, "#!/bin/sh\nexit 126\n", 0755);
  Util::setElevation(std::vector<std::string>{refuse});
  EXPECT_FALSE(Util::copyFileWithElevatedPrivilegesFromLocation(own_, ext_, true));
  EXPECT_EQ(plat::readFile(ext_ + "/libquorva-nautilus.so").value_or(""), "module v1");
  EXPECT_TRUE(plat::fileExists(ext_ + "/quorva-finder-plugin/left-over")) << "nothing removed";

  // Rights granted: the same command runs behind the helper.
  Util::setElevation(std::vector<std::string>{"/usr/bin/env"});
  EXPECT_TRUE(Util::copyFileWithElevatedPrivilegesFromLocation(own_, ext_, true));
  EXPECT_EQ(plat::readFile(ext_ + "/libquorva-nautilus.so").value_or(""), "module v2");
  EXPECT_FALSE(plat::fileExists(ext_ + "/quorva-finder-plugin/left-over"));
}

TEST_F(UtilPluginTest, WithoutItsOwnCopyTheProgramInstallsNothing) {
  plat::removeTree(own_);
  Util::initWithQuorvaPlugin();
  EXPECT_FALSE(plat::fileExists(ext_ + "/libquorva-nautilus.so"));
  EXPECT_TRUE(launcher_->launched().empty());
  EXPECT_FALSE(Util::getAppDelegate().bRemove());
}

// A package lays the program's copy as links to the module it installed
// into the extension folder: that is the installed plug-in itself.
TEST_F(UtilPluginTest, ThePackagesLinksToTheInstalledModuleAreNeitherReplacedNorCopiedOntoThemselves) {
  install("module v2", "<svg>quorva-synced</svg>");
  plat::removeTree(own_);
  plat::makeDirectories(own_);
  ASSERT_EQ(::symlink((ext_ + "/libquorva-nautilus.so").c_str(), (own_ + "/libquorva-nautilus.so").c_str()), 0);
  ASSERT_EQ(::symlink((ext_ + "/quorva-finder-plugin").c_str(), (own_ + "/quorva-finder-plugin").c_str()), 0);
  Util::initWithQuorvaPlugin();
  EXPECT_TRUE(launcher_->launched().empty()) << "the file manager is not restarted";
  // The repair of the settings window, removing first: the only copy stays.
  Util::setElevation(std::vector<std::string>{"/usr/bin/env"});
  EXPECT_TRUE(Util::copyFileWithElevatedPrivilegesFromLocation(own_, ext_, true));
  EXPECT_EQ(plat::readFile(ext_ + "/libquorva-nautilus.so").value_or(""), "module v2");
  EXPECT_EQ(plat::readFile(ext_ + "/quorva-finder-plugin/icons/hicolor/scalable/emblems/quorva-lock.svg").value_or(""),
            "<svg>quorva-lock</svg>");

  // Links into another tree are copied as the files they lead to.
  const std::string other = dir_ + "/other-extensions";
  plat::makeDirectories(other);
  EXPECT_TRUE(Util::copyFileWithElevatedPrivilegesFromLocation(own_, other, false));
  struct stat st {};
  ASSERT_EQ(::lstat((other + "/libquorva-nautilus.so").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(::lstat((other + "/quorva-finder-plugin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A module that a package installed is the package's: another copy of the
// program (a build tree's, an older or newer one) leaves it as it is, at
// start-up and in a repair, and restarts no file manager for it.
TEST_F(UtilPluginTest, AModuleAPackageInstalledIsNeverReplaced) {
  install("module v1", "<svg>old</svg>");
  ASSERT_TRUE(plat::atomicWrite(ext_ + "/quorva-finder-plugin/package", "quorva-nautilus\n"));
  ASSERT_TRUE(Util::pluginFromPackage(ext_));
  Util::setElevation(std::vector<std::string>{"/usr/bin/env"});
  Util::initWithQuorvaPlugin();
  EXPECT_FALSE(Util::copyFileWithElevatedPrivilegesFromLocation(own_, ext_, true)) << "the repair neither";
  EXPECT_EQ(plat::readFile(ext_ + "/libquorva-nautilus.so").value_or(""), "module v1");
  EXPECT_EQ(plat::readFile(ext_ + "/quorva-finder-plugin/icons/hicolor/scalable/emblems/quorva-synced.svg").value_or(""),
            "<svg>old</svg>");
  EXPECT_TRUE(plat::fileExists(ext_ + "/quorva-finder-plugin/left-over"));
  EXPECT_TRUE(launcher_->launched().empty()) << "the file manager is not restarted";
  EXPECT_TRUE(Util::getAppDelegate().bRemove()) << "it still redraws";

  // Without the marker (and unknown to dpkg) the same module is replaced,
  // and the copy the program installs carries no marker of its own.
  ::unlink((ext_ + "/quorva-finder-plugin/package").c_str());
  EXPECT_FALSE(Util::pluginFromPackage(ext_));
  ASSERT_TRUE(plat::atomicWrite(own_ + "/quorva-finder-plugin/package", "quorva-nautilus\n"));
  Util::initWithQuorvaPlugin();
  EXPECT_EQ(plat::readFile(ext_ + "/libquorva-nautilus.so").value_or(""), "module v2");
  EXPECT_EQ(launcher_->launched(), kRestart);
  EXPECT_FALSE(plat::fileExists(ext_ + "/quorva-finder-plugin/package"));
  EXPECT_FALSE(Util::pluginFromPackage(ext_));
}

// One build of the programs runs from the build tree and from a package:
// each finds its resources, and the extension folder its plug-in goes to,
// from where it lies.
TEST(InstalledLayout, TheProgramFindsItsResourcesAndExtensionFolderFromWhereItLies) {
  const std::string dir = plat::makeTemporaryDirectory("qvlayout");
  const std::string system = QV_NAUTILUS_EXTENSION_DIR;
  ASSERT_EQ(system.rfind("/usr/", 0), 0u) << system;
  for (const char* folder : {"/build/app/Resources", "/root/usr/bin", "/root/usr/share/quorva", "/bare/usr/bin",
                             "/both/usr/bin/Resources", "/both/usr/share/quorva"}) {
    plat::makeDirectories(dir + folder);
  }
  plat::makeDirectories(dir + "/root" + system);
  struct Case {
    const char* program;
    std::string resources, extensions;
  } cases[] = {
      {"/build/app/Quorva", dir + "/build/app/Resources", system},
      {"/root/usr/bin/quorva", dir + "/root/usr/share/quorva", dir + "/root" + system},
      // Installed without its resources or its module: the plain places.
      {"/bare/usr/bin/quorva", dir + "/bare/usr/bin/Resources", system},
      // Resources beside the program win, wherever it lies.
      {"/both/usr/bin/quorva", dir + "/both/usr/bin/Resources", system},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(Util::resourcePathFor(dir + c.program), c.resources);
    EXPECT_EQ(Util::pluginExtensionFolderFor(dir + c.program), c.extensions);
  }
  plat::removeTree(dir);
}

// Without a folder set, the installed Nautilus's own: the one pkg-config
// names for libnautilus-extension-4 on this machine.
TEST(UtilPluginFolder, TheExtensionFolderIsTheInstalledNautilussOwn) {
  Util::setPluginExtensionFolder("");
  const auto candidates = Util::pluginExtensionCandidates();
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.front(), QV_NAUTILUS_EXTENSION_DIR);
  EXPECT_TRUE(Util::isdir(QV_NAUTILUS_EXTENSION_DIR)) << "Nautilus is installed where pkg-config says";
  EXPECT_EQ(Util::pluginExtensionFolder(), QV_NAUTILUS_EXTENSION_DIR);
  for (const auto& c : candidates) EXPECT_NE(c.find("/nautilus/extensions-4"), std::string::npos) << c;
}

}  // namespace
