/*
 * Builder calls (addPage, addSection, newRow, add) move a cursor of current page, section, row and
 * pending flags, and each add stamps that cursor onto the new control. Setters change one control
 * and report it through the virtual changed hook; most skip the report when the value is
 * unchanged. The built, changed and pageShown hooks let a subclass mirror the form. click, type
 * and choose stand for what the person does: they check that the control is enabled and visible
 * before running its action. Controls live in a map by id, while order_ keeps their insertion
 * order with rows.
 */
#include "platform/ui/form.h"

#include <algorithm>
#include <utility>

#include "platform/foundation/error.h"

namespace plat {

void Form::addPage(const std::string& page) {
  building_ = page;
  // Naming an existing page again switches building back to it without listing it twice.
  if (std::find(pageNames_.begin(), pageNames_.end(), page) == pageNames_.end()) pageNames_.push_back(page);
  // The first page is shown until another is asked for.
  if (page_.empty()) page_ = page;
  // A page resets the section to 0, so a group never spans pages; it also starts a new row.
  section_ = 0;
  ++row_;
}

void Form::addSection(const std::string& heading) {
  sections_.push_back(heading);
  // Sections count from 1: the first addSection sets section_ to 1, which matches sectionHeading's
  // sections_[section - 1].
  section_ = static_cast<int>(sections_.size());
  ++row_;
}

const std::string& Form::sectionHeading(int section) const {
  // Numbers out of range, including 0 for "no section", get a static empty string, so a reference
  // can still be returned.
  static const std::string kNone;
  return section >= 1 && section <= static_cast<int>(sections_.size()) ? sections_[section - 1] : kNone;
}

Form::Control& Form::addPageButton(const std::string& id, const std::string& text, const std::string& page) {
  // add copies pending_ into switchesTo; it is cleared afterwards so later controls are not page
  // buttons.
  pending_ = page;
  Control& c = add(Kind::kButton, id, text);
  pending_.clear();
  return c;
}

void Form::setStyle(const std::string& id, Style style) {
  Control& c = get(id);
  // An equal value returns early, so the mirror is not told of changes that change nothing.
  if (c.style == style) return;
  c.style = style;
  changed(c, Change::kStyle);
}

void Form::newRow() { ++row_; }

Form::Control& Form::add(Kind kind, const std::string& id, const std::string& text) {
  // The subtitle flag is read and cleared on entry, so it applies only to this add.
  const bool subtitle = std::exchange(pendingSubtitle_, false);
  if (controls_.count(id)) throw Exception(kInternalInconsistencyException, "Form: identifier in use: " + id);
  // operator[] builds the control in place; map nodes never move, so the returned reference stays
  // valid as more controls are added.
  Control& c = controls_[id];
  c.kind = kind;
  c.id = id;
  c.page = building_;
  c.text = text;
  c.section = section_;
  c.switchesTo = pending_;
  c.subtitle = subtitle;
  // The placeholder image, if one is pending, is used up by this add.
  if (auto image = std::exchange(pendingPlaceholder_, std::nullopt)) {
    c.placeholder = true;
    c.image = *image;
  }
  order_.emplace_back(id, row_);
  // The hook runs once the control is complete, with the row it sits in.
  built(c, row_);
  return c;
}

Form::Control& Form::addSubtitle(const std::string& id, const std::string& text) {
  pendingSubtitle_ = true;
  return add(Kind::kLabel, id, text);
}

Form::Control& Form::addPlaceholder(const std::string& id, const std::string& text, const std::string& image) {
  pendingPlaceholder_ = image;
  return add(Kind::kLabel, id, text);
}

Form::Control& Form::get(const std::string& id) {
  auto it = controls_.find(id);
  if (it == controls_.end()) throw Exception(kInternalInconsistencyException, "Form: no control " + id);
  return it->second;
}

const Form::Control& Form::get(const std::string& id) const {
  auto it = controls_.find(id);
  if (it == controls_.end()) throw Exception(kInternalInconsistencyException, "Form: no control " + id);
  return it->second;
}

void Form::setColumns(const std::string& table, std::vector<TableColumn> columns) {
  Control& c = get(table);
  c.columns = std::move(columns);
  changed(c, Change::kRows);
}

void Form::setAction(const std::string& id, std::function<void()> action) { get(id).action = std::move(action); }

void Form::setText(const std::string& id, const std::string& text) {
  Control& c = get(id);
  if (c.text == text) return;
  c.text = text;
  changed(c, Change::kText);
}

void Form::setChecked(const std::string& id, bool checked) {
  Control& c = get(id);
  if (c.checked == checked) return;
  c.checked = checked;
  changed(c, Change::kChecked);
}

void Form::setEnabled(const std::string& id, bool enabled) {
  Control& c = get(id);
  if (c.enabled == enabled) return;
  c.enabled = enabled;
  changed(c, Change::kEnabled);
}

void Form::setVisible(const std::string& id, bool visible) {
  Control& c = get(id);
  if (c.visible == visible) return;
  c.visible = visible;
  changed(c, Change::kVisible);
}

void Form::setValue(const std::string& id, double value) {
  Control& c = get(id);
  // Values are clamped to 0..100, so 150 becomes 100. Unlike most setters, this one reports even
  // when the value is unchanged.
  c.value = std::clamp(value, 0.0, 100.0);
  changed(c, Change::kValue);
}

void Form::setItems(const std::string& id, std::vector<std::string> items) {
  Control& c = get(id);
  c.items = std::move(items);
  // A selection past the new list's end is cleared: selected 3 with 2 new items becomes -1.
  if (c.selected >= static_cast<int>(c.items.size())) c.selected = -1;
  changed(c, Change::kItems);
}

void Form::setSelected(const std::string& id, int index) {
  Control& c = get(id);
  // Any index out of range means no selection, not an error.
  c.selected = index >= 0 && index < static_cast<int>(c.items.size()) ? index : -1;
  changed(c, Change::kSelected);
}

void Form::setImage(const std::string& id, const std::string& image) {
  Control& c = get(id);
  c.image = image;
  changed(c, Change::kImage);
}

void Form::setRotating(const std::string& id, bool rotating) {
  Control& c = get(id);
  if (c.rotating == rotating) return;
  c.rotating = rotating;
  // Rotation is reported as an image change; there is no separate Change for it.
  changed(c, Change::kImage);
}

void Form::setTextColor(const std::string& id, Color color) {
  Control& c = get(id);
  c.textColor = color;
  changed(c, Change::kTextColor);
}

Color Form::textColor(const std::string& id) const {
  const Control& c = get(id);
  // Without a set colour, the result is opaque black.
  return c.textColor.value_or(Color{0, 0, 0, 1});
}

void Form::setRows(const std::string& table, std::vector<TableRow> rows) {
  Control& c = get(table);
  c.rows = std::move(rows);
  changed(c, Change::kRows);
}

void Form::setLineLimit(const std::string& id, size_t limit) {
  Control& c = get(id);
  c.lineLimit = limit;
  // Lowering the limit drops the oldest lines at once. With 10 lines and a limit of 4, 6 are
  // dropped and firstLine grows by 6, so the kept lines keep their serials.
  if (limit != 0 && c.lines.size() > limit) {
    const size_t drop = c.lines.size() - limit;
    c.lines.erase(c.lines.begin(), c.lines.begin() + static_cast<long>(drop));
    c.firstLine += drop;
    changed(c, Change::kLog);
  }
}

void Form::appendLine(const std::string& id, LogLine line) {
  Control& c = get(id);
  c.lines.push_back(std::move(line));
  // nextLine counts every line ever added. When the limit pushes one out, firstLine advances too,
  // so nextLine - firstLine stays equal to lines.size().
  ++c.nextLine;
  if (c.lineLimit != 0 && c.lines.size() > c.lineLimit) {
    c.lines.pop_front();
    ++c.firstLine;
  }
  changed(c, Change::kLog);
}

void Form::setLogText(const std::string& id, const std::string& text) {
  Control& c = get(id);
  c.lines.clear();
  size_t start = 0;
  // A final line break adds no empty line: "a\nb\n" gives "a" and "b", while "a\n\nb" keeps an
  // empty middle line. Empty text gives no lines.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    c.lines.push_back({text.substr(start, end - start), {}, 12});
    start = end + 1;
  }
  // Excess lines go from the front, but the serials below restart anyway: firstLine is 0 and
  // nextLine is the kept count.
  if (c.lineLimit != 0)
    while (c.lines.size() > c.lineLimit) c.lines.pop_front();
  // A new generation tells the mirror to rebuild the whole log instead of adding lines.
  ++c.generation;
  c.firstLine = 0;
  c.nextLine = c.lines.size();
  changed(c, Change::kLog);
}

void Form::setEditable(const std::string& id, bool editable) { get(id).editable = editable; }

std::string Form::logText(const std::string& id) const {
  std::string out;
  // Every line gets its "\n", so non-empty output always ends with a line end.
  for (const auto& line : get(id).lines) out += line.text + "\n";
  return out;
}

void Form::showPage(const std::string& page) {
  // An unknown page name is ignored, and no hook runs.
  if (std::find(pageNames_.begin(), pageNames_.end(), page) == pageNames_.end()) return;
  page_ = page;
  pageShown(page);
}

bool Form::click(const std::string& id) {
  Control& c = get(id);
  // A control on a page other than the shown one cannot be clicked; controls with page "" belong
  // to every page.
  if (!c.enabled || !c.visible || (!c.page.empty() && c.page != page_)) return false;
  if (c.kind == Kind::kCheckBox) {
    c.checked = !c.checked;
    changed(c, Change::kChecked);
  }
  // The action is copied before the call because it may replace this control's action, which would
  // destroy the function while it runs.
  auto action = c.action;  // the action may replace it
  if (action) action();
  return true;
}

bool Form::type(const std::string& id, const std::string& text) {
  Control& c = get(id);
  // Unlike click, type does not check the control's page.
  if (!c.enabled || !c.visible) return false;
  // Only the report is skipped when the text is unchanged; the action below still runs.
  if (c.text != text) {
    c.text = text;
    changed(c, Change::kText);
  }
  auto action = c.action;
  if (action) action();
  return true;
}

bool Form::choose(const std::string& id, int index) {
  Control& c = get(id);
  // An index out of range returns false and changes nothing, whereas setSelected would clear the
  // selection.
  if (!c.enabled || !c.visible || index < 0 || index >= static_cast<int>(c.items.size())) return false;
  c.selected = index;
  changed(c, Change::kSelected);
  auto action = c.action;
  if (action) action();
  return true;
}

}  // namespace plat
