/*
 * Runs the selective-sync chooser: a modal window with a checkable tree of the account's folders,
 * whose unchecked rows become the paths not to sync. initFileDataDirPath seeds the tree from the
 * stored unsync list and derives mixed states, then fetches the top listing on a serial queue.
 * Each reply returns on the main thread and is merged by a mark-and-sweep over TreeItem's
 * children. _Show is the flattened list of expanded rows, index-aligned with the check list, so
 * each change rebuilds it and redraws. runModal returns 1 after a confirmed enter and 0 otherwise;
 * getunsynclist then reads the result.
 */
#include "app/windows/SelectFileSyncWindowController.h"

#include <algorithm>

#include "app/shell/AppDelegate.h"
#include "app/core/UserData.h"
#include "app/core/Util.h"
#include "app/interface/HTTPEngine.h"
#include "platform/foundation/format.h"
#include "platform/foundation/run_loop.h"

namespace {

// The files row of a folder is found again by this title (addfilesub looks it up with findsub), so
// the same folder always yields the same row.
std::string filesTitle(const std::string& name) { return plat::format("\"%@\"中的文件", name); }

// Splits on '/' and drops empty parts: "a//b/" gives {"a","b"}, while "" and "/" give nothing.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// A path with no parts comes back unchanged, so "/" stays "/".
std::string lastComponent(const std::string& path) {
  auto c = components(path);
  return c.empty() ? path : c.back();
}

// Bottom-up: children are settled before their folder reads them. Leaves keep the state they were
// given (1 checked, 0 unchecked).
void checkSubInit(TreeItem& node) {
  if (node._sub.empty()) return;
  bool all = true;
  for (auto& child : node._sub) {
    checkSubInit(*child);
    all = all && child->_check == 1;
  }
  // Only the excluded paths are known now: a folder whose known children
  // are all unchecked still counts as mixed.
  node._check = all ? 1 : -1;
}

// Pushes a folder's state down to every descendant. A files row gets its state from the parent's
// loop and has nothing below it to pass on.
void checkSub(TreeItem& node) {
  if (node._bFile || node._sub.empty()) return;
  for (auto& child : node._sub) {
    child->_check = node._check;
    checkSub(*child);
  }
}

// Recomputes each ancestor from all its children: 1 if all are checked, 0 if all are unchecked,
// otherwise -1 (mixed). For example, children {1, 0} make the parent -1. The root is recomputed
// last, and the walk stops there.
void checkParent(TreeItem& node) {
  TreeItem* n = &node;
  while (!n->_bRoot && n->_parent) {
    TreeItem& p = *n->_parent;
    bool all = true, some = false;
    for (auto& child : p._sub) {
      all = all && child->_check == 1;
      some = some || child->_check != 0;
    }
    p._check = all ? 1 : some ? -1 : 0;
    n = &p;
  }
}

// Preorder walk through expanded folders only, so the order of `out` is the order of the rows on
// screen.
void showChildren(TreeItem& node, std::vector<TreeItem*>& out) {
  if (!node._bShowSub || node._sub.empty()) return;
  for (auto& child : node._sub) {
    out.push_back(child.get());
    showChildren(*child, out);
  }
}

// An unchecked node is recorded whole and not descended into; a files row is recorded as type 2
// and a folder as 0, the same low-nibble codes initFileDataDirPath reads. Checked and mixed nodes
// are searched deeper.
void addUnsyncToList(const TreeItem& node, std::vector<UnSyncNodeItem>& list) {
  for (const auto& child : node._sub) {
    if (child->_check == 0) {
      list.push_back({child->_webpath, child->_bFile ? 2 : 0});
    } else {
      addUnsyncToList(*child, list);
    }
  }
}

}  // namespace

// ---- TreeItem ----

TreeItem* TreeItem::findsub(const std::string& name, size_t* index) const {
  // Linear search by display text; the first match wins.
  for (size_t i = 0; i < _sub.size(); ++i) {
    if (_sub[i]->_text != name) continue;
    if (index) *index = i;
    return _sub[i].get();
  }
  return nullptr;
}

// Adds a folder row or refreshes an existing one, marking it as seen (_bAdd) for the sweep in
// deleteallsub.
TreeItem* TreeItem::addsub(const std::string& name, const std::string& webpath, int image, int check, int index) {
  size_t at = 0;
  if (TreeItem* child = findsub(name, &at)) {
    child->_image = image;
    child->_webpath = webpath;
    child->_bAdd = true;
    _bSub = true;
    // Children follow the reply's order (the files row stands first).
    if (index != -1 && at != static_cast<size_t>(index) + 1) {
      // When a known child is out of place it goes to the back, so adding in reply order sorts the
      // list. Example: [files, B, A] with reply A, B first moves A to the back (no change), then
      // B, giving [files, A, B].
      auto moved = std::move(_sub[at]);
      _sub.erase(_sub.begin() + static_cast<long>(at));
      _sub.push_back(std::move(moved));
      return _sub.back().get();
    }
    return child;
  }
  // A name not seen before is appended at the end with the given state.
  _sub.push_back(child(name, webpath, image, check));
  _bSub = true;
  return _sub.back().get();
}

// Builds a child that points back to this node as its parent; the caller puts it into _sub.
std::unique_ptr<TreeItem> TreeItem::child(const std::string& text, const std::string& webpath, int image, int check) {
  auto item = std::make_unique<TreeItem>();
  item->_text = text;
  item->_webpath = webpath;
  item->_image = image;
  item->_check = check;
  item->_parent = this;
  return item;
}

// The files row of this folder. It is always inserted first, which the index+1 position rule in
// addsub relies on.
TreeItem* TreeItem::addfilesub(const std::string& title, const std::string& webpath, int image, int check) {
  TreeItem* row = findsub(title);
  if (row) {
    row->_image = image;
    row->_webpath = webpath;
    row->_bAdd = true;
    row->_bSub = false;
    row->_bFile = true;
  } else {
    auto item = child(title, webpath, image, check);
    item->_bFile = true;
    item->_bSub = false;
    _sub.insert(_sub.begin(), std::move(item));
    row = _sub.front().get();
  }
  _bSub = true;
  return row;
}

void TreeItem::deletesub(const std::string& name) {
  size_t at = 0;
  if (findsub(name, &at)) _sub.erase(_sub.begin() + static_cast<long>(at));
  if (_sub.empty()) _bSub = false;
}

// Starts a mark-and-sweep: clears every child's seen mark before a listing is merged.
void TreeItem::resetsub() {
  for (auto& child : _sub) child->_bAdd = false;
}

void TreeItem::deleteallsub() {
  // Children not re-marked since resetsub are removed, together with their subtrees.
  _sub.erase(std::remove_if(_sub.begin(), _sub.end(), [](const auto& c) { return !c->_bAdd; }), _sub.end());
  if (_sub.empty()) _bSub = false;
}

// ---- The window ----

std::shared_ptr<SelectFileSyncWindowController> SelectFileSyncWindowController::make() {
  // The handlers hold the controller weakly, so the window's controls never keep it alive; once it
  // is gone a click does nothing.
  auto toolkit = plat::Toolkit::current();
  auto window = toolkit->makeWindow({"SelectFileSyncWindowController", "选择同步文件夹", {420, 360}, false, true});
  auto list = toolkit->makeCheckList();
  window->setCheckList(list);
  auto c = std::make_shared<SelectFileSyncWindowController>(window, list);
  std::weak_ptr<SelectFileSyncWindowController> weak = c;
  list->setToggleHandler([weak](size_t row) {
    if (auto self = weak.lock()) self->onBtnOpenSubfileClicked(row);
  });
  list->setCheckHandler([weak](size_t row, int state) {
    if (auto self = weak.lock()) self->onBtnCheckFileClcked(row, state);
  });
  window->addButton("确定", [weak] {
    if (auto self = weak.lock()) self->onBtnEnterClicked();
  });
  window->addButton("取消", [weak] {
    if (auto self = weak.lock()) self->onBtnCancelClicked();
  });
  window->setWillClose([weak] {
    if (auto self = weak.lock()) self->windowWillClose();
  });
  return c;
}

SelectFileSyncWindowController::SelectFileSyncWindowController(std::shared_ptr<plat::Window> window,
                                                               std::shared_ptr<plat::CheckList> list)
    : NSWindowController(std::move(window)),
      fileListTableView_(std::move(list)),
      subOpenQueue_(std::make_unique<plat::SerialQueue>("com.quorva.subOpenqueue")) {}

SelectFileSyncWindowController::~SelectFileSyncWindowController() {
  // Listings still queued are skipped; the running one ends on its own.
  shared_->closed = true;
  subOpenQueue_.reset();
}

// A new root starts checked and expanded; CheckInit may turn it to mixed.
void SelectFileSyncWindowController::AddRoot(const std::string& name, const std::string& webpath) {
  auto root = std::make_unique<TreeItem>();
  root->_text = name;
  root->_webpath = webpath;
  root->_image = 0;
  root->_bRoot = true;
  root->_bShowSub = true;
  root->_check = 1;
  _Root.push_back(std::move(root));
}

// Strips base and the slash after it by length alone: "docs/a" against "docs" gives "a". A path no
// longer than base gives "", and an empty base keeps the whole path.
std::string SelectFileSyncWindowController::relativeTo(const std::string& path, const std::string& base) const {
  if (base.empty()) return path;
  if (path.size() > base.size()) return path.substr(std::min(path.size(), base.size() + 1));
  return "";
}

// Builds the path of one stored unsync entry into the tree and leaves it unchecked. Team entries
// go under the second root and are dropped when there is none. The name argument is not used.
void SelectFileSyncWindowController::AddItem(const std::string&, const std::string& webpath, bool bfile, bool borg) {
  if (_Root.empty() || (borg && _Root.size() < 2)) return;
  TreeItem* node = borg ? _Root[1].get() : _Root[0].get();
  const std::string rel = relativeTo(webpath, node->_webpath);
  // The entry is the root folder itself, so the root's own files row is the excluded part.
  if (rel.empty()) {
    node->addfilesub(filesTitle(node->_text), webpath, 1, 0);
    return;
  }
  const auto parts = components(rel);
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // The part is already in the tree: the files row of a files entry is unchecked, or the folder
    // itself is unchecked.
    if (TreeItem* child = node->findsub(parts[i])) {
      node = child;
      if (last && bfile) node->addfilesub(filesTitle(node->_text), webpath, 1, 0);
      else if (last) node->_check = 0;
      continue;
    }
    // Under the personal root (webpath "") the first level's path is the bare name, with no
    // leading slash.
    const std::string path = node->_webpath.empty() ? parts[i] : node->_webpath + "/" + parts[i];
    if (!last) {
      node = node->addsub(parts[i], path, -1);
    } else if (!bfile) {
      node->addsub(parts[i], path, 0);
    } else {
      // An excluded files entry for a folder not yet seen creates the folder and then its
      // unchecked files row.
      TreeItem* folder = node->addsub(parts[i], path, -1);
      folder->addfilesub(filesTitle(parts[i]), webpath, 1, 0);
    }
  }
}

void SelectFileSyncWindowController::CheckInit() {
  for (auto& root : _Root) checkSubInit(*root);
}

void SelectFileSyncWindowController::initFileDataDirPath(const std::string& path,
                                                         const std::vector<UnSyncNodeItem>& unsynclist) {
  // Each call starts from scratch. The steps go in order: entries are added, then states are
  // derived, then rows are built and drawn, then the listing is requested.
  _bClose = false;
  _Root.clear();
  _Show.clear();
  dirPath_ = path;
  if (path == "/") {
    parentPath_ = "";
    AddRoot(kPersonalRoot, "");
    auto ud = AppDelegate::shared().userdata();
    // A second, team root is shown only when the user belongs to an organisation (orgID > 0).
    if (ud && ud->orgID() > 0) AddRoot(kTeamRoot, "");
  } else {
    AddRoot(lastComponent(path), path);
    parentPath_ = path;
  }
  for (const auto& node : unsynclist) {
    // The low nibble of type marks a files row (2), the high one a team path (16); for example 18
    // is a team folder's files row.
    AddItem(lastComponent(node.path), node.path, (node.type & 15) == 2, (node.type & 240) == 16);
  }
  CheckInit();
  resetShow();
  OnRoadData();
  requestListing(-1, path);
}

void SelectFileSyncWindowController::resetShow() {
  _Show.clear();
  for (auto& root : _Root) {
    _Show.push_back(root.get());
    showChildren(*root, _Show);
  }
}

// One row per _Show entry, in the same order, since the handlers index _Show by row. A closed
// window draws nothing.
std::vector<plat::CheckRow> SelectFileSyncWindowController::rows() const {
  std::vector<plat::CheckRow> out;
  if (_bClose) return out;
  for (const TreeItem* node : _Show) {
    const std::string rel = relativeTo(node->_webpath, parentPath_);
    // Indent is 20 per level below parentPath_. With parentPath_ "", "docs" is indented 20 and its
    // files row (webpath "docs") 40.
    double indent = 20.0 * static_cast<double>(components(rel).size());
    if (node->_bFile) indent += 20;
    out.push_back({indent, node->_image, node->_text, node->_check, !node->_bFile, node->_bShowSub});
  }
  return out;
}

void SelectFileSyncWindowController::OnRoadData() { fileListTableView_->setRows(rows()); }

void SelectFileSyncWindowController::requestListing(int root, const std::string& path) {
  auto ud = AppDelegate::shared().userdata();
  if (!ud) return;
  // Token and mount are read here on the main thread; only the request runs on the queue.
  const std::string token = ud->userToken();
  const int64_t mount = ud->mountID();
  std::weak_ptr<SelectFileSyncWindowController> weak = weak_from_this();
  std::shared_ptr<Shared> shared = shared_;
  subOpenQueue_->async([weak, shared, root, path, token, mount] {
    // Set when the window closes or the controller is destroyed, so queued listings are skipped.
    if (shared->closed) return;
    // The mount's top is the path "" on the wire ("/" would be sent as "//").
    RetFileList reply = HTTPEngine::getfilelist(token, path == "/" ? std::string() : path, mount, false);
    if (reply.status != 200) return;  // a failed listing adds nothing
    plat::MainThread::perform([weak, root, path, items = std::move(reply.itemlist)] {
      if (auto self = weak.lock()) self->reloadFileListTableData(root, path, items);
    });
  });
}

// Merges one folder's listing. New children are checked unless the folder is unchecked, so a mixed
// folder's new subfolders start checked.
void SelectFileSyncWindowController::applyFolderListing(TreeItem& node, const std::vector<FileListItem>& items) {
  node.resetsub();
  const int check = node._check != 0 ? 1 : 0;
  if (!node._bFile) node.addfilesub(filesTitle(node._text), node._webpath, 1, check);
  int index = 0;
  for (const auto& item : items) {
    // Only folders become rows; a folder's files are covered by its single files row.
    if (item.dir == 0) continue;
    node.addsub(item.filename, item.webpath, 2, check, index++);
  }
  node.deleteallsub();
}

void SelectFileSyncWindowController::reloadFileListTableData(int root, const std::string& dirPath,
                                                             const std::vector<FileListItem>& items) {
  if (_bClose || _Root.empty()) return;
  ++listings_;
  // The top listing holds both roots' folders, split by each item's org flag. Team items are
  // dropped when there is no team root.
  if (dirPath == "/") {
    TreeItem& first = *_Root[0];
    TreeItem* second = _Root.size() > 1 ? _Root[1].get() : nullptr;
    first.resetsub();
    if (second) second->resetsub();
    first.addfilesub(filesTitle(first._text), first._webpath, 1, first._check != 0 ? 1 : 0);
    int i1 = 0, i2 = 0;
    for (const auto& item : items) {
      if (item.dir == 0) continue;
      if (item.org == 0) {
        first.addsub(item.filename, item.webpath, 2, first._check != 0 ? 1 : 0, i1++);
      } else if (second) {
        second->addsub(item.filename, item.webpath, 2, second->_check != 0 ? 1 : 0, i2++);
      }
    }
    first.deleteallsub();
    if (second) second->deleteallsub();
  } else {
    for (size_t r = 0; r < _Root.size(); ++r) {
      if (root >= 0 && static_cast<size_t>(root) != r) continue;
      TreeItem& top = *_Root[r];
      // Prefix test: a listing for a path outside this root ends the reload without merging or
      // redrawing.
      if (!top._webpath.empty() && dirPath.rfind(top._webpath, 0) != 0) return;
      TreeItem* node = &top;
      for (const auto& part : components(relativeTo(dirPath, top._webpath))) {
        node = node->findsub(part);
        // The folder is no longer in the tree, so its listing is dropped.
        if (!node) break;
      }
      if (node) applyFolderListing(*node, items);
    }
  }
  resetShow();
  OnRoadData();
}

int SelectFileSyncWindowController::runModal() {
  auto toolkit = plat::Toolkit::current();
  // inModal_ lets windowWillClose end the modal session. Afterwards the flags stop late listings
  // and redraws.
  inModal_ = true;
  const int code = toolkit ? toolkit->runModal(window_) : 0;
  inModal_ = false;
  _bClose = true;
  shared_->closed = true;
  if (!window_->isClosed()) window_->close();
  return code;
}

// `all` is only ever cleared, so callers pass true. An empty list with `all` still true means sync
// everything; `all` false means every root is unchecked.
std::vector<UnSyncNodeItem> SelectFileSyncWindowController::getunsynclist(bool& all) const {
  std::vector<UnSyncNodeItem> list;
  const bool allChecked = std::all_of(_Root.begin(), _Root.end(), [](const auto& r) { return r->_check == 1; });
  if (allChecked) return list;
  if (std::all_of(_Root.begin(), _Root.end(), [](const auto& r) { return r->_check == 0; })) {
    all = false;
    return list;
  }
  for (const auto& root : _Root) addUnsyncToList(*root, list);
  return list;
}

// Expands or collapses a row; only expanding fetches a listing, each time it is opened.
void SelectFileSyncWindowController::onBtnOpenSubfileClicked(size_t row) {
  if (row >= _Show.size()) return;
  TreeItem* node = _Show[row];
  node->_bShowSub = !node->_bShowSub;
  resetShow();
  OnRoadData();
  if (!node->_bShowSub) return;
  int root = 0;
  // Walks up to the topmost node and keeps the index of the root found, so the listing is merged
  // only under that root.
  for (const TreeItem* n = node; n; n = n->_parent) {
    for (size_t r = 0; r < _Root.size(); ++r) {
      if (_Root[r].get() == n) root = static_cast<int>(r);
    }
  }
  requestListing(root, node->_webpath.empty() ? std::string("/") : node->_webpath);
}

void SelectFileSyncWindowController::onBtnCheckFileClcked(size_t row, int state) {
  if (row >= _Show.size()) return;
  TreeItem* node = _Show[row];
  // A click that reports the mixed state is taken as checked, then pushed down to descendants and
  // up to ancestors.
  node->_check = state == -1 ? 1 : state;
  checkSub(*node);
  checkParent(*node);
  resetShow();
  OnRoadData();
}

// Refuses an all-unchecked choice and keeps the window open. It asks for confirmation when
// anything is excluded, and ends the modal session with 1 only after that.
void SelectFileSyncWindowController::onBtnEnterClicked() {
  auto toolkit = plat::Toolkit::current();
  if (!toolkit) return;
  bool all = true;
  const auto list = getunsynclist(all);
  if (!all) {
    plat::AlertSpec a{"", "不能所有的文件都不同步,请重新选择！", {"确定", "取消"}};
    a.parent = window_;
    toolkit->runAlert(a);
    return;
  }
  if (!list.empty()) {
    plat::AlertSpec a{"", "是否确定当前选择同步文件夹？未选择同步的文件夹将在您的电脑中移除！", {"确定", "取消"}};
    a.parent = window_;
    if (toolkit->runAlert(a) != plat::kAlertFirstButtonReturn) return;
  }
  toolkit->stopModal(1);
}

void SelectFileSyncWindowController::onBtnCancelClicked() {
  if (auto toolkit = plat::Toolkit::current()) toolkit->stopModal(0);
}

void SelectFileSyncWindowController::windowWillClose() {
  // Closing the window ends a modal session with 0, as cancel does.
  _bClose = true;
  shared_->closed = true;
  if (!inModal_) return;
  if (auto toolkit = plat::Toolkit::current()) toolkit->stopModal(0);
}
