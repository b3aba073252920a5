// The program installs the file manager's module it carries: this program
// sits beside Quorva in the build, so its resources are the ones the build
// placed there. The copy goes into a folder of the test's that stands in
// for Nautilus's extension folder, and the installed module is then loaded
// as Nautilus loads it.
#include <gtest/gtest.h>

#include "app/core/AppServices.h"
#include "app/core/Util.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/file_util.h"
#include "platform/system/launcher.h"
#include "tests/support/child_process.h"
#include "tests/support/recording_launcher.h"

namespace {

const char* const kEmblems[] = {"quorva-synced", "quorva-lock", "quorva-edit", "quorva-unsync", "quorva-normally"};

class PluginInstallTest : public ::testing::Test {
protected:
  void SetUp() override {
    ext_ = plat::makeTemporaryDirectory("fp-install");
    Util::setPluginExtensionFolder(ext_);
    Util::setElevation(std::vector<std::string>{"/usr/bin/env"});
    launcher_ = std::make_shared<testsupport::RecordingLauncher>();
    plat::setLauncher(launcher_);
    plat::setClock(std::make_shared<plat::ManualClock>());
  }
  void TearDown() override {
    plat::setClock(nullptr);
    plat::setLauncher(nullptr);
    Util::setElevation(std::nullopt);
    Util::setPluginExtensionFolder("");
    plat::removeTree(ext_);
  }
  std::string ext_;
  std::shared_ptr<testsupport::RecordingLauncher> launcher_;
};

TEST_F(PluginInstallTest, TheBuiltProgramInstallsItsModuleAndNautilusCanLoadIt) {
  // The program's resources hold the module the build made, and its emblems.
  const std::string own = Util::ownQuorvaPlugin();
  EXPECT_EQ(own, Util::resourcePath() + "/finder-plugin");
  const auto built = plat::readFile(FP_MODULE);
  ASSERT_TRUE(built && !built->empty());
  ASSERT_EQ(plat::readFile(own + "/" + Util::kPluginModule), built) << "the build placed no module in " << own;

  Util::getAppDelegate().setBRemove(false);
  Util::initWithQuorvaPlugin();
  EXPECT_EQ(plat::readFile(ext_ + "/" + Util::kPluginModule), built);
  for (const char* e : kEmblems) {
    SCOPED_TRACE(e);
    const std::string name = std::string(e) + ".svg";
    const auto installed = plat::readFile(ext_ + "/quorva-finder-plugin/icons/hicolor/scalable/emblems/" + name);
    ASSERT_TRUE(installed.has_value());
    EXPECT_EQ(installed, plat::readFile(std::string(FP_EMBLEMS) + "/" + name));
  }
  EXPECT_EQ(launcher_->take(), (std::vector<std::string>{"nautilus -q", "nautilus --gapplication-service"}));
  EXPECT_TRUE(Util::getAppDelegate().bRemove());

  // The next start finds the same copy and leaves the file manager alone.
  Util::initWithQuorvaPlugin();
  EXPECT_TRUE(launcher_->take().empty());

  // What was installed is a module the file manager takes up: it lists its
  // providers to a host that loads it as Nautilus does.
  const std::string out = ext_ + "-host.log";
  const pid_t host = testsupport::spawnChild(FP_HOST, {ext_ + "/" + Util::kPluginModule},
                                             testsupport::childEnvironment({}, {"PATH", "HOME"}), out);
  ASSERT_GT(host, 0);
  EXPECT_EQ(testsupport::waitExit(host, 60), 0) << plat::readFile(out).value_or("");
  EXPECT_NE(plat::readFile(out).value_or("").find("providers "), std::string::npos);
  EXPECT_EQ(plat::readFile(out).value_or("").find("providers 0"), std::string::npos);
  plat::removeTree(out);
}

}  // namespace
