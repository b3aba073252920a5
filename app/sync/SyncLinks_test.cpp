// Linked folders without the service: which local folders may be linked,
// the JSON list for the pages, and the set, LINKNODE, the excluded folders
// and the watchers kept in agreement by linking and unlinking.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "Framework/SJSON/SJSONSerialization.h"
#include "app/core/AppServices.h"
#include "app/core/UserData.h"
#include "app/core/Util.h"
#include "app/sync/SyncManager.h"
#include "app/sync/sync_test_util.h"
#include "platform/foundation/file_util.h"
#include "platform/system/system_test_util.h"

namespace {

// Strips trailing slashes but keeps a lone "/", so "/a//" becomes "/a" and "/" stays "/"; the
// tests compare paths with it whether or not an answer ends in a slash.
std::string synctestNoSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Each test gets a user with fixed IDs on the app delegate, folders under the home directory
// (links/one, links/one2, other) and a SyncManager rooted at home_ + "/Quorva/".
class SyncLinksTest : public ::testing::Test {
protected:
  void SetUp() override {
    user_ = std::make_shared<UserData>();
    user_->setUserID(7);
    user_->setMountID(70);
    user_->setOrgID(5);
    // The user is set on the delegate before the manager is built; TearDown undoes this in reverse
    // order.
    Util::getAppDelegate().setUserdata(user_);
    Util::getAppDelegate().setBLink(false);
    home_ = plat::homeDirectory();
    // "one" and "one2" share the start of a name, so the overlap check can be seen to compare
    // whole path parts.
    ASSERT_TRUE(plat::makeDirectories(home_ + "/links/one"));
    ASSERT_TRUE(plat::makeDirectories(home_ + "/links/one2"));
    ASSERT_TRUE(plat::makeDirectories(home_ + "/other"));
    sync_ = std::make_unique<SyncManager>(home_ + "/Quorva/", false, false);
  }
  void TearDown() override {
    // The manager is destroyed first, while the user is still set, and only then is the user
    // cleared.
    sync_.reset();
    Util::getAppDelegate().setUserdata(nullptr);
  }
  // Returns the watcher whose source path is the folder plus exactly one trailing slash, or
  // nullptr if there is none, so the folder must be passed without a slash.
  std::shared_ptr<Directoryhandler> handlerOf(const std::string& folder) {
    for (auto& h : sync_->handlers()) {
      if (h->srcPath() == folder + "/") return h;
    }
    return nullptr;
  }

  // Declared first, so it is built before SetUp runs and destroyed after every other member.
  plat::testing::TempHome temp_;
  std::string home_;
  std::shared_ptr<UserData> user_;
  std::unique_ptr<SyncManager> sync_;
};

TEST_F(SyncLinksTest, AFolderMayBeLinkedOnlyWhereItOverlapsNothing) {
  const std::string link = home_ + "/links/one";
  ASSERT_TRUE(sync_->add_link("L1", link + "/"));
  // Both roots end in '/': the cases below drop the last character or append "docs/deep" directly.
  const std::string personal = sync_->syncpath(), team = sync_->syncorg();
  ASSERT_FALSE(team.empty());
  const std::string config = user_->getconfigpath();
  ASSERT_TRUE(plat::makeDirectories(config));
  // A link elsewhere that leads to the personal root.
  ASSERT_EQ(::symlink(personal.c_str(), (home_ + "/alias").c_str()), 0);
  // Each case pairs a path with the root it is expected to clash with; an empty conflict means the
  // path may be linked.
  const struct Case {
    std::string path, conflict;
  } cases[] = {
      {personal, personal},
      {personal.substr(0, personal.size() - 1), personal},
      {personal + "docs/deep", personal},
      {home_ + "/Quorva", personal},  // holds both roots
      {home_ + "/QUORVA/个人的文件/x", personal},
      {team + "share", team},
      {link, link},
      {link + "/sub", link},
      {home_ + "/links", link},
      {home_ + "/LINKS/One", link},
      {home_ + "/links/one2", ""},  // the same start of a name is no overlap
      {home_ + "/other", ""},
      {home_ + "/other/new folder", ""},
      {home_ + "/alias", personal},
      {home_ + "/alias/sub", personal},
      {home_ + "/other/../Quorva/个人的文件", personal},
      {config, config},
      {config + "/7", config},
      {home_, link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    bool unBind = false;
    // The call returns the clashing root and sets unBind; the test expects unBind to be true
    // exactly when there is no clash.
    const std::string got = sync_->check_dir_legecy(c.path, unBind);
    EXPECT_EQ(synctestNoSlash(got), synctestNoSlash(c.conflict));
    EXPECT_EQ(unBind, c.conflict.empty());
  }
  bool unBind = false;
  // An empty path clashes with nothing and is reported as linkable.
  EXPECT_EQ(sync_->check_dir_legecy("", unBind), "");
  EXPECT_TRUE(unBind);
}

TEST_F(SyncLinksTest, TheListIsValidJsonWhateverTheFolderIsCalled) {
  // With no links, the list is present but empty.
  EXPECT_EQ(sync_->getlinkpathjson(), "{\"list\":[]}");
  // Quotes and a backslash in the folder name show whether the JSON text is escaped.
  const std::string odd = home_ + "/links/say \"hi\" \\ back";
  ASSERT_TRUE(plat::makeDirectories(odd));
  sync_->add_link("plain", home_ + "/links/one");
  sync_->add_link("share \"q\"", odd);
  sync_->add_link("lan", home_ + "/other");
  // The "share \"q\"" and "lan" entries are added with different third arguments; by the
  // expectations below, only "lan" comes back with local 1.
  sync_->syncshare().add("share \"q\"", 0, 0, 0);
  sync_->syncshare().add("lan", 0, 1, 0);
  // The text is parsed back rather than compared as a string, so escaping is checked by whether
  // the parser accepts it.
  const std::string text = sync_->getlinkpathjson();
  auto v = SJSONSerialization::JSONObjectWithData(plat::Data(text.begin(), text.end()), 0);
  ASSERT_TRUE(v) << text;
  const auto& list = (*v)["list"].array();
  // Entries are checked by index, so the list must keep the order in which links were added.
  ASSERT_EQ(list.size(), 3u) << text;
  const struct Item {
    std::string webpath, fullpath;
    bool share, local;
  } want[] = {
      {"plain", home_ + "/links/one/", false, false},
      {"share \"q\"", odd + "/", true, false},
      {"lan", home_ + "/other/", true, true},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].webpath);
    EXPECT_EQ(list[i]["webpath"].string(), want[i].webpath);
    // fullpath always ends in a slash here, even for links added without one.
    EXPECT_EQ(list[i]["fullpath"].string(), want[i].fullpath);
    EXPECT_EQ(list[i]["type"].longLongValue(), 0);
    EXPECT_EQ(list[i]["share"].longLongValue(), want[i].share ? 1 : 0);
    EXPECT_EQ(list[i]["local"].longLongValue(), want[i].local ? 1 : 0);
  }
}

TEST_F(SyncLinksTest, LinkUnlinkAndLinkAgainKeepSetTableExclusionsAndWatcherInStep) {
  const std::string folder = home_ + "/links/one";
  Syncdb& db = *sync_->syncdb();
  // Linked without a trailing slash; get_links below stores the path as given.
  ASSERT_TRUE(sync_->add_link("Work", folder));
  EXPECT_TRUE(sync_->linkfolder().islink("Work"));
  ASSERT_EQ(db.get_links().size(), 1u);
  EXPECT_EQ(db.get_links()[0].fullpath, folder);
  const auto row = db.get_single_file("Work");
  // The link's own row counts as synced and is a folder, not a file.
  EXPECT_EQ(row.status, syncstatus::synced);
  EXPECT_FALSE(row.file);
  EXPECT_EQ(sync_->getnormalpath("Work/a.txt"), folder + "/a.txt");
  auto watcher = handlerOf(folder);
  ASSERT_TRUE(watcher);

  // A synced row and a real file under the link, so unlinking can be seen to reset rows while
  // leaving the disk untouched.
  SyncFileItem below;
  below.webpath = "Work/a.txt", below.parent = "Work", below.file = true, below.status = syncstatus::synced;
  db.add_new_file(below);
  ASSERT_TRUE(plat::atomicWrite(folder + "/a.txt", "kept"));
  // Starting the manager switches the watcher on.
  sync_->start();
  ASSERT_TRUE(watcher->isWatchingPaths());

  EXPECT_FALSE(sync_->remove_link("Elsewhere"));
  EXPECT_FALSE(sync_->remove_link("Work/a.txt"));  // inside a link is no link
  // Unlinking resets the link row and the rows below it to none, and excludes the path with one
  // unsync row. The local file stays, and the watcher object is kept but stopped.
  ASSERT_TRUE(sync_->remove_link("Work"));
  EXPECT_FALSE(sync_->linkfolder().islink("Work"));
  EXPECT_TRUE(db.get_links().empty());
  EXPECT_EQ(db.get_single_file("Work").status, syncstatus::none);
  EXPECT_EQ(db.get_single_file("Work/a.txt").status, syncstatus::none);
  EXPECT_FALSE(sync_->unsyncnode().need_sync("Work/a.txt", false));
  EXPECT_EQ(db.get_unsync_nodes().size(), 1u);
  EXPECT_EQ(plat::readFile(folder + "/a.txt").value_or(""), "kept");
  EXPECT_EQ(handlerOf(folder), watcher);
  EXPECT_FALSE(watcher->isWatchingPaths());
  // A second unlink of the same name fails, because it is no longer a link.
  EXPECT_FALSE(sync_->remove_link("Work"));

  // Linking again reuses the stopped watcher, lifts the exclusion and queues "Work" for the next
  // pass.
  ASSERT_TRUE(sync_->add_link("Work", folder));
  EXPECT_EQ(handlerOf(folder), watcher);  // the same watcher, switched on again
  EXPECT_TRUE(watcher->isWatchingPaths());
  EXPECT_TRUE(sync_->unsyncnode().need_sync("Work/a.txt", false));
  EXPECT_TRUE(db.get_unsync_nodes().empty());
  EXPECT_EQ(db.get_links().size(), 1u);
  // Listed again from the service at the next pass.
  bool asked = false;
  for (const auto& r : db.get_sync_now()) asked = asked || r.webpath == "Work";
  EXPECT_TRUE(asked);
}

// A cloud folder held in step in the personal root, linked to an empty
// local folder: its files are never taken for the user's deletions. The
// rows of the old place go, the folder is listed again from the service,
// and the scan of the new place marks nothing deleted. Linked again to the
// same folder, rows written since stay.
TEST_F(SyncLinksTest, LinkingAHeldCloudFolderToAnEmptyFolderDeletesNothingThere) {
  Syncdb& db = *sync_->syncdb();
  const std::string personal = sync_->syncpath();
  ASSERT_TRUE(plat::makeDirectories(personal + "Photos/sub"));
  ASSERT_TRUE(plat::atomicWrite(personal + "Photos/a.jpg", "a"));
  ASSERT_TRUE(plat::atomicWrite(personal + "Photos/sub/b.jpg", "b"));
  for (const char* w : {"Photos", "Photos/sub", "Photos/a.jpg", "Photos/sub/b.jpg"}) {
    SyncFileItem r;
    r.webpath = w;
    const std::string p = w;
    // The parent is the part before the last slash, or "" at the top level: "Photos/sub/b.jpg"
    // gives "Photos/sub" and "Photos" gives "".
    r.parent = p.substr(0, p.rfind('/') == std::string::npos ? 0 : p.rfind('/'));
    r.file = p.find(".jpg") != std::string::npos;
    r.status = syncstatus::synced;
    // Version, time, size and hash are taken from the files on disk, so the rows look fully held
    // in step.
    r.version = r.diskversion = 3;
    r.last = Util::filemodifytime(personal + w);
    if (r.file) r.size = 1, r.filehash = Util::getfilehash(personal + w).value_or("");
    ASSERT_TRUE(db.add_new_file(r));
  }
  const std::string folder = home_ + "/links/one";
  // This time the link is given with a trailing slash; the second link below is given without one.
  ASSERT_TRUE(sync_->add_link("Photos", folder + "/"));
  EXPECT_EQ(db.get_single_file("Photos").status, syncstatus::synced);
  // The new place is empty, so none of the rows below may turn toDelete.
  sync_->scandir(folder + "/");  // the scan of linked folders after the start
  for (const char* w : {"Photos/sub", "Photos/a.jpg", "Photos/sub/b.jpg"}) {
    EXPECT_NE(db.get_single_file(w).status, syncstatus::toDelete) << w;
  }
  bool asked = false;
  for (const auto& r : db.get_sync_now()) asked = asked || r.webpath == "Photos";
  EXPECT_TRUE(asked);
  // The old place is no longer the folder's: nothing there is deleted either.
  EXPECT_EQ(plat::readFile(personal + "Photos/a.jpg").value_or(""), "a");

  // Linked again to the same folder: what was written since is kept.
  SyncFileItem fetched;
  fetched.webpath = "Photos/c.jpg", fetched.parent = "Photos", fetched.file = true;
  fetched.status = syncstatus::toDownload, fetched.version = 4;
  ASSERT_TRUE(db.add_new_file(fetched));
  ASSERT_TRUE(sync_->add_link("Photos", folder));
  EXPECT_EQ(db.get_single_file("Photos/c.jpg").status, syncstatus::toDownload);
}

TEST_F(SyncLinksTest, UnlinkingAnExcludedFolderLeavesItsRowsAndStillUnlinks) {
  const std::string folder = home_ + "/links/one";
  sync_->add_link("Work", folder);
  SyncFileItem below;
  below.webpath = "Work/a.txt", below.parent = "Work", below.file = true, below.status = syncstatus::excluded;
  sync_->syncdb()->add_new_file(below);
  // "Work" itself is excluded as well as the file row below it.
  sync_->unsyncnode().add("Work", 0);
  ASSERT_TRUE(sync_->remove_link("Work"));
  // Unlinking leaves the excluded row as it was, yet still removes the link.
  EXPECT_EQ(sync_->syncdb()->get_single_file("Work/a.txt").status, syncstatus::excluded);
  EXPECT_TRUE(sync_->syncdb()->get_links().empty());
  EXPECT_FALSE(sync_->linkfolder().islink("Work"));
}

}  // namespace
