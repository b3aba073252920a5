/*
 * Keeps the transfer window's in-memory activity log. setAddLogInfo hides secret URL query values
 * on the caller's thread, then on the serial log queue stamps the line with the date, stores it
 * under the lock (dropping the oldest past 500) and hands it to the mirror. The display calls draw
 * the stored lines into a text view, and logCount records how many the view already holds, so a
 * partial display appends only newer lines.
 */
#include "app/core/QVLog.h"

#include <strings.h>

#include "app/core/Util.h"
#include "platform/foundation/format.h"
#include "platform/foundation/thread.h"

namespace {

// A download address carries its key in the query ("?k=..."): the log shows
// the address with the secret values left out, never the key. Other values
// (a peer's filehash) stay: they say which file came from where.
bool secretQueryName(const std::string& name) {
  // Names are compared without regard to case, so "K" or "Token" are hidden too.
  static const char* const kSecret[] = {"k", "key", "token", "sign", "signature", "password"};
  for (const char* secret : kSecret) {
    if (::strcasecmp(name.c_str(), secret) == 0) return true;
  }
  return false;
}

std::string withoutQueryValues(const std::string& text) {
  std::string out;
  size_t at = 0;
  for (;;) {
    const size_t http = text.find("http", at);
    if (http == std::string::npos) break;
    const bool url = text.compare(http, 7, "http://") == 0 || text.compare(http, 8, "https://") == 0;
    const size_t end = std::min(text.size(), text.find_first_of(" \t\n", http));
    const size_t query = url ? text.find('?', http) : std::string::npos;
    if (query == std::string::npos || query > end) {
      // A bare "http" that opens no address is copied through its four letters, so the next search
      // starts past it.
      const size_t next = url ? end : http + 4;
      out.append(text, at, next - at);
      at = next;
      continue;
    }
    // The fragment and the rest of the token are not touched here; the next round or the final
    // append copies them unchanged.
    const size_t fragment = std::min(end, text.find('#', query));
    out.append(text, at, query + 1 - at);
    // k=value&part=2 becomes k=…&part=2
    for (size_t part = query + 1; part < fragment;) {
      const size_t amp = std::min(fragment, text.find('&', part));
      const size_t eq = text.find('=', part);
      // A part with no "=" before its "&" is kept whole; that covers eq being npos or lying
      // further on.
      if (eq < amp && secretQueryName(text.substr(part, eq - part))) {
        out.append(text, part, eq + 1 - part);
        out += "…";
      } else {
        out.append(text, part, amp - part);
      }
      if (amp < fragment) out += '&';
      part = amp + 1;
    }
    at = fragment;
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

QVLog::QVLog() = default;

QVLog::~QVLog() = default;

QVLog& QVLog::sharedQVLog() {
  static QVLog log;
  return log;
}

void QVLog::addLogNormalFile(const std::string& file, const std::string& info) {
  setAddLogInfo(file.empty() ? info : info + file, kFontSize, QVLogColor::greenColor());
}

void QVLog::addLogErrorFile(const std::string& file, const std::string& info) {
  setAddLogInfo(file.empty() ? info : info + file, kFontSize, QVLogColor::redColor());
}

void QVLog::setAddLogInfo(const std::string& text, float fontSize, QVLogColor color) {
  // The filtering and the thread tag happen on the caller's thread; only storing the line waits
  // for the queue.
  logQueue_.async([this, text = withoutQueryValues(text), fontSize, color, tag = plat::threadTag()] {
    QVLogLine line{plat::format("%@ %@", Util::getOnlyDate(), text), fontSize, color, tag};
    std::function<void(const QVLogLine&)> mirror;
    {
      std::lock_guard<std::mutex> l(mutex_);
      if (arrLogData_.size() >= kMaxLines) {
        arrLogData_.pop_front();
        // The dropped line may already be shown, so logCount steps back with it. With 500 lines
        // all shown, it goes to 499, and the next partial display inserts just the new last line.
        if (logCount_ > 0) --logCount_;
      }
      arrLogData_.push_back(line);
      // The mirror is copied under the lock and called after the lock is released, so a slow
      // mirror never blocks readers or a display.
      mirror = mirror_;
    }
    if (mirror) mirror(line);
  });
}

void QVLog::displayLogText(QVLogTextView& view) {
  bool part;
  {
    std::lock_guard<std::mutex> l(mutex_);
    // A logCount of 0 (nothing shown yet) or an empty log means a full redraw.
    part = logCount_ != 0 && !arrLogData_.empty();
  }
  if (part) {
    displayPartLogInfo(view);
  } else {
    displayAllLogInfo(view);
  }
}

void QVLog::displayAllLogInfo(QVLogTextView& view) {
  std::lock_guard<std::mutex> l(mutex_);
  view.setEditable(true);
  view.setString("");
  showFrom(view, 0);
}

void QVLog::displayPartLogInfo(QVLogTextView& view) {
  std::lock_guard<std::mutex> l(mutex_);
  view.setEditable(true);
  showFrom(view, logCount_ > 0 ? static_cast<size_t>(logCount_) : 0);
}

// The caller holds mutex_. Afterwards logCount equals the line count, which marks how far the view
// is filled.
void QVLog::showFrom(QVLogTextView& view, size_t first) {
  for (size_t i = first; i < arrLogData_.size(); ++i) view.insertLine(arrLogData_[i]);
  logCount_ = static_cast<int64_t>(arrLogData_.size());
  view.setEditable(false);
}

std::vector<QVLogLine> QVLog::arrLogData() const {
  std::lock_guard<std::mutex> l(mutex_);
  return {arrLogData_.begin(), arrLogData_.end()};
}

void QVLog::setArrLogData(std::vector<QVLogLine> lines) {
  std::lock_guard<std::mutex> l(mutex_);
  arrLogData_.assign(std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
}

int64_t QVLog::logCount() const {
  std::lock_guard<std::mutex> l(mutex_);
  return logCount_;
}

void QVLog::setLogCount(int64_t count) {
  std::lock_guard<std::mutex> l(mutex_);
  logCount_ = count;
}

void QVLog::flush() {
  // An empty task on the serial queue runs only after every earlier task, so returning means those
  // lines are stored.
  logQueue_.sync([] {});
}

void QVLog::setMirror(std::function<void(const QVLogLine&)> mirror) {
  std::lock_guard<std::mutex> l(mutex_);
  mirror_ = std::move(mirror);
}
