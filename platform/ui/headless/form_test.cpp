// The form's own rules, as every desktop form relies on them: what a
// person's act does to each kind of control, pages, the log's bound.
#include <gtest/gtest.h>

#include "platform/foundation/error.h"
#include "platform/ui/headless/headless_toolkit.h"

namespace plat {
namespace {

using K = Form::Kind;

TEST(Form, APersonsActReachesOnlyControlsThatCanTakeIt) {
  auto form = HeadlessToolkit::make()->makeForm();
  int runs = 0;
  form->add(K::kButton, "b", "OK");
  form->add(K::kCheckBox, "c", "box");
  form->add(K::kEntry, "e");
  form->add(K::kCombo, "p");
  form->setItems("p", {"a", "b"});
  for (const char* id : {"b", "c", "e", "p"}) form->setAction(id, [&] { ++runs; });
  struct Case {
    const char* name;
    std::function<bool()> act;
    bool taken;
  } cases[] = {
      {"button", [&] { return form->click("b"); }, true},
      {"box", [&] { return form->click("c"); }, true},
      {"field", [&] { return form->type("e", "text"); }, true},
      {"list", [&] { return form->choose("p", 1); }, true},
      {"list past its items", [&] { return form->choose("p", 2); }, false},
      {"disabled button", [&] { form->setEnabled("b", false); return form->click("b"); }, false},
      {"hidden box", [&] { form->setVisible("c", false); return form->click("c"); }, false},
  };
  for (const auto& c : cases) {
    const int before = runs;
    EXPECT_EQ(c.act(), c.taken) << c.name;
    EXPECT_EQ(runs, before + (c.taken ? 1 : 0)) << c.name;
  }
  EXPECT_TRUE(form->checked("c")) << "the click flipped it once";
  EXPECT_EQ(form->text("e"), "text");
  EXPECT_EQ(form->selected("p"), 1);
  // The program's own changes run no action.
  const int before = runs;
  form->setChecked("c", false);
  form->setText("e", "other");
  form->setSelected("p", 0);
  EXPECT_EQ(runs, before);
  EXPECT_THROW(form->add(K::kLabel, "b"), Exception);
  EXPECT_THROW(form->text("nothing"), Exception);
}

TEST(Form, OnlyTheShownPagesControlsTakeActs) {
  auto form = HeadlessToolkit::make()->makeForm();
  form->add(K::kButton, "always");
  form->addPage("one");
  form->add(K::kButton, "first");
  form->addPage("two");
  form->add(K::kButton, "second");
  EXPECT_EQ(form->currentPage(), "one");
  EXPECT_TRUE(form->click("always"));
  EXPECT_TRUE(form->click("first"));
  EXPECT_FALSE(form->click("second"));
  form->showPage("two");
  EXPECT_FALSE(form->click("first"));
  EXPECT_TRUE(form->click("second"));
  form->showPage("none such");
  EXPECT_EQ(form->currentPage(), "two");
}

// Groups, page buttons and styles are looks: they say where a control
// sits and how it stands out, never what it does.
TEST(Form, GroupsAndPageButtonsSayWhereControlsSit) {
  auto form = HeadlessToolkit::make()->makeForm();
  form->addPageButton("to.one", "一", "one").action = [&] { form->showPage("one"); };
  form->addPageButton("to.two", "二", "two").action = [&] { form->showPage("two"); };
  form->addPage("one");
  form->add(K::kLabel, "loose");
  form->addSection("甲");
  form->add(K::kCheckBox, "a");
  form->addSubtitle("a.why", "说明");
  form->newRow();
  form->add(K::kCheckBox, "b");
  // A refused subtitle leaves the next control a plain one.
  EXPECT_THROW(form->addSubtitle("a", "x"), Exception);
  form->add(K::kLabel, "b.label");
  form->addSection("乙");
  form->add(K::kCheckBox, "c");
  form->addPage("two");
  form->add(K::kButton, "after");
  struct Case {
    const char* id;
    int section;
    const char* heading;
    const char* page;
    bool subtitle;
  } cases[] = {
      {"to.one", 0, "", "", false}, {"loose", 0, "", "one", false},   {"a", 1, "甲", "one", false},
      {"a.why", 1, "甲", "one", true}, {"b", 1, "甲", "one", false}, {"b.label", 1, "甲", "one", false},
      {"c", 2, "乙", "one", false},  {"after", 0, "", "two", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    EXPECT_EQ(form->control(k.id).section, k.section);
    EXPECT_EQ(form->sectionHeading(form->control(k.id).section), k.heading);
    EXPECT_EQ(form->control(k.id).page, k.page);
    EXPECT_EQ(form->control(k.id).subtitle, k.subtitle);
  }
  // A subtitle is a label in the row of the control it explains.
  auto rowOf = [&](const std::string& id) {
    for (const auto& [name, row] : form->order()) {
      if (name == id) return row;
    }
    return -1;
  };
  EXPECT_EQ(form->control("a.why").kind, K::kLabel);
  EXPECT_EQ(form->text("a.why"), "说明");
  EXPECT_EQ(rowOf("a.why"), rowOf("a"));
  EXPECT_NE(rowOf("a.why"), rowOf("b"));
  EXPECT_EQ(form->control("to.two").switchesTo, "two");
  EXPECT_EQ(form->control("a").switchesTo, "");
  // A page button acts from any page, as any button on every page does.
  EXPECT_TRUE(form->click("to.two"));
  EXPECT_EQ(form->currentPage(), "two");
  EXPECT_TRUE(form->click("to.one"));
  EXPECT_EQ(form->currentPage(), "one");
  // A style runs nothing and leaves the state alone.
  int runs = 0;
  form->setAction("a", [&] { ++runs; });
  form->setStyle("a", Form::Style::kDestructive);
  EXPECT_EQ(form->control("a").style, Form::Style::kDestructive);
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(form->checked("a"));
  EXPECT_THROW(form->setStyle("nothing", Form::Style::kDim), Exception);
}

TEST(Form, ALogKeepsItsNewestLinesUpToItsBound) {
  auto form = HeadlessToolkit::make()->makeForm();
  form->add(K::kLog, "log");
  form->setLineLimit("log", 3);
  for (int i = 0; i < 10; ++i) form->appendLine("log", {"line " + std::to_string(i), {0, 1, 0, 1}, 12});
  EXPECT_EQ(form->logText("log"), "line 7\nline 8\nline 9\n");
  form->setLogText("log", "a\nb\nc\nd\ne");
  EXPECT_EQ(form->logText("log"), "c\nd\ne\n");
  form->setLineLimit("log", 1);
  EXPECT_EQ(form->logText("log"), "e\n");
  form->setLogText("log", "");
  EXPECT_EQ(form->lineCount("log"), 0u);
}

TEST(Form, AButtonsTitleColourCoversItsWholeTitle) {
  auto form = HeadlessToolkit::make()->makeForm();
  form->add(K::kButton, "b", "标题");
  form->add(K::kButton, "empty", "");
  EXPECT_EQ(form->textColor("b"), (Color{0, 0, 0, 1})) << "the controls' colour until one is set";
  form->setTextColor("b", {1, 0, 0, 1});
  form->setTextColor("empty", {0, 0, 1, 1});
  EXPECT_EQ(form->textColor("b"), (Color{1, 0, 0, 1}));
  EXPECT_EQ(form->text("empty"), "") << "an empty title stays empty";
  form->setText("b", "新标题");
  EXPECT_EQ(form->textColor("b"), (Color{1, 0, 0, 1})) << "a new title keeps the colour";
}

// An empty state is a label that stands for the next table: it says so
// with its symbol, only it, and stays a label the program shows and hides.
TEST(Form, AnEmptyStateStandsForTheNextTableOnly) {
  auto form = HeadlessToolkit::make()->makeForm();
  form->addPlaceholder("empty", "暂无数据传输...", "bgTranSyncFinish.tiff");
  form->add(K::kLabel, "plain", "x");
  form->add(K::kTable, "table");
  EXPECT_TRUE(form->control("empty").placeholder);
  EXPECT_EQ(form->control("empty").image, "bgTranSyncFinish.tiff");
  EXPECT_EQ(form->control("empty").kind, K::kLabel);
  EXPECT_EQ(form->text("empty"), "暂无数据传输...");
  EXPECT_FALSE(form->control("plain").placeholder) << "the next control is no empty state";
  EXPECT_TRUE(form->control("plain").image.empty());
  form->setVisible("empty", false);
  EXPECT_FALSE(form->visible("empty"));
}

}  // namespace
}  // namespace plat
