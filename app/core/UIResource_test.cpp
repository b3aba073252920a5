// The UI packages at start-up: which package is unpacked when, and a
// downloaded package only with a signature by the trusted key.
#include <gtest/gtest.h>

#include "Framework/Staticclass/NSDataExpand.h"
#include "Framework/ZipWrapper/ZipWrapper.h"
#include "app/core/Util.h"
#include "app/core/update_test_signer.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/format.h"
#include "platform/foundation/user_defaults.h"
#include "platform/system/system_test_util.h"

namespace {

using updatetest::Signer;

// Each test gets a fresh home with its own defaults file, a resource-path override and two shipped
// zips; the pages are read from config, so the tests expect the code's config folder to be
// "<home>/.quorvacfg".
class UIPackages : public ::testing::Test {
protected:
  void SetUp() override {
    plat::UserDefaults::setStandardPath(home.path() + "/.config/Quorva/defaults");
    resources = home.path() + "/Resources";
    Util::setResourcePath(resources);
    config = home.path() + "/.quorvacfg";
    plat::makeDirectories(config + "/UI/Temp", 0700);
    makePackage(resources + "/UI/start.zip", "start", "bundled login");
    makePackage(resources + "/UI/default.zip", "default", "bundled launchpad");
  }
  // The resource path and the key are process-wide, so they are cleared for the next test.
  void TearDown() override {
    Util::setResourcePath("");
    Util::setUIPackageKey({});
  }

  // A package whose page "<name>/chs/<page>" holds `text`.
  void makePackage(const std::string& zipPath, const std::string& name, const std::string& text) {
    // The page name follows the package: "start" gets login.html and any other name
    // launchpad.html, the pages whose absence triggers an unpack.
    const std::string src = home.path() + "/src-" + name;
    plat::makeDirectories(src, 0700);
    plat::atomicWrite(src + "/page", text);
    plat::makeDirectories(plat::pathDirname(zipPath), 0700);
    ZipWrapper zip;
    ASSERT_TRUE(zip.CreateZipFile2(zipPath));
    ASSERT_TRUE(zip.addFileToZip(src + "/page", name + "/chs/" + (name == "start" ? "login.html" : "launchpad.html")));
    ASSERT_TRUE(zip.CloseZipFile2());
  }
  std::string page(const std::string& name) const {
    return plat::readFile(config + "/UI/" + name + "/chs/" + (name == "start" ? "login.html" : "launchpad.html"))
        .value_or("<none>");
  }
  std::string digest(const std::string& name) const {
    return plat::UserDefaults::standard().stringForKey(name + "quorva");
  }
  static std::string md5Of(const std::string& path) {
    return NSDataExpand::md5Data2String(plat::readFile(path).value_or(""));
  }
  std::string downloaded(const std::string& name) const { return config + "/UI/Temp/" + name + ".zip"; }

  plat::testing::TempHome home;
  std::string resources, config;
};

// On the first start no layout version is stored, so the shipped packages are forced, and the
// unsigned download is not even checked.
TEST_F(UIPackages, TheFirstStartUnpacksTheProgramsPackagesAndLaterStartsOnlyWhatIsMissing) {
  makePackage(downloaded("start"), "start", "downloaded login");  // waiting, unsigned
  Util::loadUIPackages();
  EXPECT_EQ(page("start"), "bundled login");
  EXPECT_EQ(page("default"), "bundled launchpad");
  EXPECT_EQ(digest("start"), md5Of(resources + "/UI/start.zip"));
  EXPECT_EQ(plat::UserDefaults::standard().stringForKey("versionquorva"), "2");
  EXPECT_TRUE(plat::fileExists(downloaded("start"))) << "a forced unpack leaves the download alone";

  // Later starts: a present page stays as it is; a missing one comes back.
  plat::atomicWrite(config + "/UI/default/chs/launchpad.html", "edited");
  plat::removeTree(config + "/UI/start/chs/login.html");
  makePackage(resources + "/UI/start.zip", "start", "bundled login 2");
  // Without the download, the missing start page comes from the new shipped zip.
  plat::removeTree(downloaded("start"));
  Util::loadUIPackages();
  EXPECT_EQ(page("default"), "edited");
  EXPECT_EQ(page("start"), "bundled login 2");
  EXPECT_EQ(digest("start"), md5Of(resources + "/UI/start.zip"));
}

TEST_F(UIPackages, ADownloadedPackageIsUnpackedOnlyWithAGoodSignature) {
  // Fills the pages and stores layout version 2, so the direct calls below run unforced.
  Util::loadUIPackages();
  Signer trusted, other;
  const std::string body_path = downloaded("start");
  struct Case {
    const char* what;
    bool withKey;
    const Signer* signer;  // null: no signature file
    bool tamper;
    bool unpacked;
  } cases[] = {
      {"no key trusted", false, &trusted, false, false},
      {"no signature", true, nullptr, false, false},
      {"another key's signature", true, &other, false, false},
      {"changed after signing", true, &trusted, true, false},
      {"signed by the trusted key", true, &trusted, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The version n runs from 1 to 5; no shipped ".ver" exists, so both current versions are "0"
    // and every case is newer, leaving only the key and signature to decide.
    const std::string text = "downloaded login " + std::to_string(++n);
    makePackage(body_path, "start", text);
    const std::string body = plat::readFile(body_path).value_or("");
    const std::string version = std::to_string(n);
    plat::atomicWrite(body_path + ".ver", version);
    if (c.signer) plat::atomicWrite(body_path + ".sig", c.signer->sign(updatetest::statement("ui-package", "start", version, body)));
    // A zero byte appended after signing changes the SHA-256, so the signed statement no longer
    // matches.
    if (c.tamper) plat::atomicWrite(body_path, body + std::string(1, '\0'));
    // The MD5 of the file as it will be read, which the stored digest must equal after an unpack.
    const std::string md5 = md5Of(body_path);
    // Without a key the signature check fails whatever was signed.
    Util::setUIPackageKey(c.withKey ? trusted.publicKey() : plat::Data());
    const std::string before = page("start");
    const std::string digestBefore = digest("start");

    Util::initLoadResourcFileName("start", "login.html", false);
    EXPECT_EQ(page("start"), c.unpacked ? text : before);
    EXPECT_EQ(digest("start"), c.unpacked ? md5 : digestBefore);
    // A download that is unpacked and one that is refused are both removed with their signature
    // and version files.
    EXPECT_FALSE(plat::fileExists(body_path)) << "used or refused, the download goes";
    EXPECT_FALSE(plat::fileExists(body_path + ".sig"));
    EXPECT_FALSE(plat::fileExists(body_path + ".ver"));
  }
}

// The program ships its key: with none set, the start-up loads the one
// beside the program, which no test key matches.
TEST_F(UIPackages, TheShippedKeyIsTrustedByDefault) {
  const std::string shipped = plat::readFile(std::string(QV_RESOURCES) + "/update-key.pub").value_or("");
  ASSERT_GE(shipped.size(), 64u) << "no update-key.pub beside the program";
  Util::setResourcePath(QV_RESOURCES);
  // With the key cleared, loadUpdateKey reads the shipped file.
  Util::setUIPackageKey({});
  Util::loadUpdateKey();
  const plat::Data key = Util::uiPackageKey();
  ASSERT_EQ(key.size(), 32u);
  std::string hex;
  for (uint8_t b : key) hex += plat::format("%02x", static_cast<unsigned>(b));
  // Only the first 64 characters are compared, since the file may end with a newline.
  EXPECT_EQ(hex, shipped.substr(0, 64));

  Signer other;
  const std::string body = "a package";
  // A freshly made key pair cannot match the shipped key.
  EXPECT_FALSE(Util::verifyUpdateSignature(body, other.sign(body))) << "a key of our own is no release key";
  // A key set before (a test's own pair) is kept.
  Util::setUIPackageKey(other.publicKey());
  // A key is already set, so loadUpdateKey leaves it in place.
  Util::loadUpdateKey();
  EXPECT_TRUE(Util::verifyUpdateSignature(body, other.sign(body)));
}

}  // namespace

namespace {

// "" over "0" is false because an offered version without digits is never newer; "1.0" over
// "1.0.0" is false because padding makes them equal.
TEST(UpdateVersions, OnlyANewerVersionIsNewer) {
  struct Case {
    const char* offered;
    const char* current;
    bool newer;
  } cases[] = {
      {"1.0.1", "1.0.0", true},   {"1.0.0", "1.0.0", false}, {"1.0", "1.0.0", false},
      {"1.0.0.1", "1.0", true},   {"0.9.9", "1.0.0", false}, {"1.10.0", "1.9.9", true},
      {"9.9.9", "10.0.0", false}, {"", "0", false},          {"beta", "0", false},
      {"2", "0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Util::versionIsNewer(c.offered, c.current), c.newer) << c.offered << " over " << c.current;
  }
  // A field holding a line break could make one statement read as another.
  EXPECT_EQ(Util::updateStatement("installer", "a\nversion=9", "1", "00"), "");
  // Each field goes on its own "key=value" line after the "quorva-update/1" header.
  EXPECT_EQ(Util::updateStatement("installer", "q.deb", "1.2", "ab"),
            "quorva-update/1\nkind=installer\nname=q.deb\nversion=1.2\nsha256=ab\n");
}

}  // namespace
