// The module in a host that holds a large folder's files as a Nautilus
// window does, against a service on the named connection that answers as
// the main application does and a sync database the test changes as the
// engine would. One module per process: Nautilus loads it once.
#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <mutex>

#include "finder-plugin/core/fp_test_util.h"
#include "finder-plugin/host/nautilus_host.h"
#include "platform/foundation/file_util.h"
#include "platform/ipc/named_connection.h"

namespace {

// Runs the host's main loop until `done` or the bound; the module's link
// and its passes run on their own clock (every two seconds).
bool pumpUntil(fphost::NautilusHost& host, const std::function<bool()>& done, double seconds) {
  const gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * G_USEC_PER_SEC);
  while (!done()) {
    if (g_get_monotonic_time() > end) return false;
    host.pump();
    g_usleep(20000);
  }
  return true;
}

TEST(PluginLargeFolder, EveryShownFileFollowsItsStateAndQuietPassesAskNothing) {
  fptest::RuntimeDir runtime;
  const std::string dir = plat::makeTemporaryDirectory("fplarge");
  const std::string root = dir + "/sync/", personal = root + "个人的文件/", db = dir + "/qvsyncdbex.db";
  plat::makeDirectories(personal + "多");
  constexpr int kFiles = 1500;
  std::vector<std::string> paths;
  {
    fptest::Raw raw(db);
    raw.exec(fptest::kSchema);
    raw.exec("BEGIN");
    raw.row("多", 0, 4);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "多/f" + std::to_string(i) + ".txt";
      raw.row(name, 1, 1);  // moved in, waiting to sync
      paths.push_back(personal + name);
    }
    raw.exec("COMMIT");
  }
  auto server = plat::NamedConnectionServer::start("com.quorva.msg", [&](const std::string& m, const plat::Array&)
                                                                          -> std::optional<plat::Value> {
    if (m == "getReset") return plat::Value(false);
    if (m == "getSyncPath") return plat::Value(root);
    if (m == "getDbPath") return plat::Value(db);
    if (m == "getMountname") return plat::Value("我的Quorva");
    if (m == "getOrgID") return plat::Value(0);
    return std::nullopt;
  });
  ASSERT_TRUE(server);

  g_set_prgname("nautilus");
  fphost::NautilusHost host;
  std::string error;
  ASSERT_TRUE(host.load(FP_MODULE, &error)) << error;
  ASSERT_EQ(host.typeCount(), 1);
  ASSERT_TRUE(pumpUntil(host, [&] { return host.lookupOpen(); }, 60)) << "the link did not open the lookup";
  const auto followed = reinterpret_cast<uint64_t (*)()>(dlsym(host.handle(), "quorva_finder_plugin_followed"));
  const auto asked = reinterpret_cast<uint64_t (*)()>(dlsym(host.handle(), "quorva_finder_plugin_asked"));
  const auto passes = reinterpret_cast<uint64_t (*)()>(dlsym(host.handle(), "quorva_finder_plugin_passes"));
  ASSERT_TRUE(followed && asked && passes);

  // The window shows the whole folder: every file waits.
  host.show(paths);
  EXPECT_EQ(followed(), static_cast<uint64_t>(kFiles));
  for (int i = 0; i < kFiles; i += 149) {
    EXPECT_EQ(host.shownEmblems(paths[i]), std::vector<std::string>{"quorva-normally"}) << paths[i];
  }

  // The engine syncs them all: every one of them gets the synced emblem,
  // the first shown as well as the last.
  {
    fptest::Raw raw(db);
    raw.exec("update SYNC set status=4");
  }
  int left = kFiles;
  const bool allSynced = pumpUntil(host, [&] {
    left = 0;
    for (const auto& p : paths) left += host.shownEmblems(p) == std::vector<std::string>{"quorva-synced"} ? 0 : 1;
    return left == 0;
  }, 60);
  EXPECT_TRUE(allSynced) << left << " of " << kFiles << " files kept another emblem";

  // Nothing changes in the database: after the passes that follow a change,
  // the passes ask nothing.
  const uint64_t settledAt = passes();
  ASSERT_TRUE(pumpUntil(host, [&] { return passes() >= settledAt + 3; }, 60));
  const uint64_t askedBefore = asked(), passesBefore = passes();
  ASSERT_TRUE(pumpUntil(host, [&] { return passes() >= passesBefore + 2; }, 60));
  EXPECT_EQ(asked(), askedBefore) << "quiet passes asked the database about every file";

  // The window closes: the module lets the files go with it.
  host.hideAll();
  EXPECT_EQ(followed(), 0u);
  server.reset();
  plat::removeTree(dir);
}

}  // namespace
