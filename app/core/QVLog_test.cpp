/*
 * Tests the application log. Each stored line gets a stamp from the manual clock, and a size and
 * colour that depend on how it was added. The store keeps only the newest 500 lines.
 * displayLogText fills a text view either from scratch or with just the lines added since the last
 * display, and logCount records how far the view has got. The fixture fixes the time zone to UTC
 * and installs a manual clock, and every test calls flush before reading arrLogData so that the
 * added lines are stored.
 */
#include "app/core/QVLog.h"

#include <gtest/gtest.h>
#include <time.h>

#include <map>
#include <thread>

#include "platform/foundation/clock.h"
#include "platform/foundation/format.h"
#include "platform/foundation/thread.h"
#include "platform/system/system_test_util.h"

namespace {

// A text view that keeps what it was given, as the drawer's view shows it.
class RecordingView : public QVLogTextView {
public:
  // Records every change, so a test can check that the view is made editable only around inserts
  // and is read-only again after them.
  void setEditable(bool e) override {
    editable = e;
    editableChanges.push_back(e);
  }
  // Counts as a full rebuild: it drops the recorded lines and replaces the text, so resets tells a
  // rebuild apart from an append.
  void setString(const std::string& t) override {
    lines.clear();
    text = t;
    ++resets;
  }
  // Fails the test if a line arrives while the view is read-only, and appends the text with a
  // newline so that text mirrors the whole view.
  void insertLine(const QVLogLine& line) override {
    EXPECT_TRUE(editable) << "inserted while read-only";
    lines.push_back(line);
    text += line.text + "\n";
  }
  bool editable = false;
  std::vector<bool> editableChanges;
  std::vector<QVLogLine> lines;
  std::string text;
  int resets = 0;
};

class QVLogTest : public ::testing::Test {
protected:
  // tz_ has already set TZ to UTC0 during construction, and tzset makes the C library read it, so
  // every stamp comes out in UTC.
  void SetUp() override {
    plat::setClock(clock_);
    tzset();
  }
  // Resetting tz_ restores the previous TZ, and the second tzset makes later code see it again.
  void TearDown() override {
    plat::setClock(nullptr);
    tz_.reset();
    tzset();
  }
  // Adds lines "line 1" .. "line n" and waits until they are stored.
  void addLines(QVLog& log, int from, int to) {
    // An empty file name leaves the stored text as the stamp followed by "line i".
    for (int i = from; i <= to; ++i) log.addLogNormalFile("", plat::format("line %d", i));
    log.flush();
  }
  // The text a line gets at the clock's starting time, 10:00:00.
  static std::string stamped(int i) { return plat::format("2024/01/01 10:00:00 line %d", i); }

  // Held in an optional so that TearDown can end the scope early with reset.
  std::optional<plat::testing::ScopedEnv> tz_{std::in_place, "TZ", "UTC0"};
  std::shared_ptr<plat::ManualClock> clock_ = std::make_shared<plat::ManualClock>();  // 2024-01-01 10:00:00 UTC
};

// Normal lines are green and error lines red, both at size 12, and the info text comes before the
// file name; setAddLogInfo takes its text, size and colour as given.
TEST_F(QVLogTest, LinesAreStampedWhenStoredAndColoured) {
  QVLog log;
  log.addLogNormalFile("/我的Quorva/a.txt", "上传成功：");
  log.addLogErrorFile("", "同步失败");
  log.setAddLogInfo("custom", 14, QVLogColor{0.1f, 0.2f, 0.3f, 1});
  log.flush();
  // The stamp follows the clock: 65 seconds later, 10:00:00 reads 10:01:05.
  clock_->advance(65);
  log.addLogNormalFile("b", "");
  log.flush();
  EXPECT_EQ(log.arrLogData(),
            (std::vector<QVLogLine>{{"2024/01/01 10:00:00 上传成功：/我的Quorva/a.txt", 12, QVLogColor::greenColor(), ""},
                                    {"2024/01/01 10:00:00 同步失败", 12, QVLogColor::redColor(), ""},
                                    {"2024/01/01 10:00:00 custom", 14, QVLogColor{0.1f, 0.2f, 0.3f, 1}, ""},
                                    {"2024/01/01 10:01:05 b", 12, QVLogColor::greenColor(), ""}}));
}

TEST_F(QVLogTest, KeepsTheLast500Lines) {
  QVLog log;
  addLines(log, 1, 500);
  ASSERT_EQ(log.arrLogData().size(), 500u);
  addLines(log, 501, 501);
  auto lines = log.arrLogData();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front().text, stamped(2));
  EXPECT_EQ(lines.back().text, stamped(501));
}

TEST_F(QVLogTest, DisplayAppendsOnlyWhatIsNew) {
  QVLog log;
  RecordingView view;
  log.displayLogText(view);  // empty log: a full (empty) display
  EXPECT_EQ(view.resets, 1);
  EXPECT_EQ(view.text, "");

  addLines(log, 1, 500);
  log.displayLogText(view);  // logCount 0: from scratch
  EXPECT_EQ(view.resets, 2);
  EXPECT_EQ(view.lines.size(), 500u);
  EXPECT_EQ(log.logCount(), 500);
  EXPECT_FALSE(view.editable);

  addLines(log, 501, 501);
  // The trim removed a line that had already been shown, so logCount falls by one to 499, and the
  // next display appends exactly one line.
  EXPECT_EQ(log.logCount(), 499);  // the dropped line was one of those shown
  log.displayLogText(view);
  EXPECT_EQ(view.resets, 2);  // appended, not rebuilt
  ASSERT_EQ(view.lines.size(), 501u);  // the view keeps what the log dropped
  EXPECT_EQ(view.lines.back().text, stamped(501));
  EXPECT_EQ(view.lines.front().text, stamped(1));
  EXPECT_EQ(log.logCount(), 500);
  // Each of the three displays, the empty one included, turns editing on and then off again.
  EXPECT_EQ(view.editableChanges, (std::vector<bool>{true, false, true, false, true, false}));

  // The window closed: the next opening shows the whole log again.
  log.setLogCount(0);
  log.displayLogText(view);
  EXPECT_EQ(view.resets, 3);
  ASSERT_EQ(view.lines.size(), 500u);
  EXPECT_EQ(view.lines.front().text, stamped(2));
  EXPECT_EQ(view.text.substr(0, stamped(2).size() + 1), stamped(2) + "\n");
}

TEST_F(QVLogTest, SixHundredUnseenLinesShowTheLast500) {
  QVLog log;
  addLines(log, 1, 600);
  EXPECT_EQ(log.logCount(), 0);
  RecordingView view;
  log.displayLogText(view);
  ASSERT_EQ(view.lines.size(), 500u);
  EXPECT_EQ(view.lines.front().text, stamped(101));
  EXPECT_EQ(view.lines.back().text, stamped(600));
}

TEST_F(QVLogTest, ClearedLogAndAccessors) {
  QVLog log;
  addLines(log, 1, 3);
  RecordingView view;
  log.displayLogText(view);
  log.setArrLogData({});
  log.displayPartLogInfo(view);  // nothing new, nothing inserted
  EXPECT_EQ(view.lines.size(), 3u);
  EXPECT_EQ(log.logCount(), 0);
  addLines(log, 4, 4);
  log.displayLogText(view);
  ASSERT_EQ(view.lines.size(), 1u);
  EXPECT_EQ(view.lines[0].text, stamped(4));
}

TEST_F(QVLogTest, ConcurrentWritersKeepTheirOrderWithinTheCap) {
  QVLog log;
  // 6 writers of 250 lines make 1500 lines against a cap of 500; each line holds its writer's tag
  // and index, and odd indices go in as errors.
  constexpr int kWriters = 6, kLines = 250;
  std::vector<std::thread> writers;
  RecordingView view;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(plat::startThread(plat::format("writer%d", w), [&log, w] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 2) {
          log.addLogErrorFile(plat::format("/f%d", i), plat::format("w%d ", w));
        } else {
          log.addLogNormalFile(plat::format("/f%d", i), plat::format("w%d ", w));
        }
      }
    }));
  }
  // A display while lines arrive sees a consistent log.
  for (int i = 0; i < 20; ++i) log.displayLogText(view);
  for (auto& t : writers) t.join();
  // Called after every join, so every line written has been stored before the check.
  log.flush();

  auto lines = log.arrLogData();
  ASSERT_EQ(lines.size(), 500u);
  // Of each writer, the lines kept are the last ones it wrote, in its order.
  std::map<int, std::vector<int>> seen;
  for (const auto& l : lines) {
    int w = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.text.c_str(), "2024/01/01 10:00:00 w%d /f%d", &w, &i), 2) << l.text;
    // Formatting the parsed numbers again rejects any text the scan would have let through.
    ASSERT_EQ(l.text, plat::format("2024/01/01 10:00:00 w%d /f%d", w, i));
    EXPECT_EQ(l.color, i % 2 ? QVLogColor::redColor() : QVLogColor::greenColor()) << l.text;
    seen[w].push_back(i);
  }
  size_t total = 0;
  for (auto& [w, idx] : seen) {
    total += idx.size();
    ASSERT_FALSE(idx.empty());
    // The kept lines of each writer end at its last index, 249, and run without gaps, so the trim
    // only ever takes the oldest lines and each writer's order survives.
    EXPECT_EQ(idx.back(), kLines - 1) << "writer " << w;
    for (size_t k = 1; k < idx.size(); ++k) ASSERT_EQ(idx[k], idx[k - 1] + 1) << "writer " << w;
  }
  EXPECT_EQ(total, 500u);

  log.displayLogText(view);
  EXPECT_EQ(log.logCount(), 500);
}

// A download address keeps its key in its query: the log never shows it,
// whatever else the line holds.
TEST_F(QVLogTest, AddressesAreLoggedWithoutTheirQueryValues) {
  QVLog log;
  const struct {
    std::string info, shown;
  } cases[] = {
      {"新增下载节点 http://127.0.0.1:8080/content/ab12?k=5f3e9a :", "新增下载节点 http://127.0.0.1:8080/content/ab12?k=… :"},
      {"开始从节点https://h.example/c/1?k=s3cr3t&part=2#top下载数据:", "开始从节点https://h.example/c/1?k=…&part=2#top下载数据:"},
      {"two http://a/x?k=1 and http://b/y?k=2&flag", "two http://a/x?k=… and http://b/y?k=…&flag"},
      {"开始从节点http://10.0.0.2:24753/download?filehash=ab12&token=t0", "开始从节点http://10.0.0.2:24753/download?filehash=ab12&token=…"},
      {"no address? k=1 httpd?k=2", "no address? k=1 httpd?k=2"},
      {"plain http://a/b/c", "plain http://a/b/c"},
  };
  // Every query value of every http or https address becomes "…" while keys, separators and
  // fragments stay; "k=1" outside an address and "httpd?" are left alone.
  for (const auto& c : cases) log.addLogNormalFile("", c.info);
  log.flush();
  const auto lines = log.arrLogData();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text, "2024/01/01 10:00:00 " + cases[i].shown);
    EXPECT_EQ(lines[i].text.find("s3cr3t"), std::string::npos);
  }
}

TEST_F(QVLogTest, SharedLogIsOne) {
  // sharedQVLog answers the same object on repeated calls and from two threads at once.
  EXPECT_EQ(&QVLog::sharedQVLog(), &QVLog::sharedQVLog());
  QVLog* a = nullptr;
  QVLog* b = nullptr;
  std::thread t1([&] { a = &QVLog::sharedQVLog(); });
  std::thread t2([&] { b = &QVLog::sharedQVLog(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
}

}  // namespace
