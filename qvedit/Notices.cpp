/*
 * Two notifiers with one notify() call: LibnotifyNotifier shows a desktop notice through
 * libnotify, and RecordingNotifier only keeps each title and description, guarded by a mutex,
 * handing out copies to readers.
 */
#include "qvedit/Notices.h"

#include <libnotify/notify.h>

#include "platform/foundation/log.h"

// ready_ records whether notify_init succeeded; without it notify() shows nothing and the
// destructor skips notify_uninit.
LibnotifyNotifier::LibnotifyNotifier() { ready_ = notify_init("qvedit"); }

LibnotifyNotifier::~LibnotifyNotifier() {
  if (ready_) notify_uninit();
}

void LibnotifyNotifier::notify(const std::string& title, const std::string& description) {
  if (!ready_) return;
  // The application's icon by its name in the icon theme, where the package
  // puts it; the entry names the program the notice comes from.
  NotifyNotification* n = notify_notification_new(title.c_str(), description.c_str(), "quorva");
  if (n == nullptr) return;
  notify_notification_set_hint_string(n, "desktop-entry", "qvedit");
  notify_notification_set_urgency(n, NOTIFY_URGENCY_NORMAL);
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) {
    plat::log("qvedit: notice dropped: %@", error ? std::string(error->message) : std::string("no reason"));
    if (error) g_error_free(error);
  }
  // Released whether the notice showed or was dropped.
  g_object_unref(G_OBJECT(n));
}

void RecordingNotifier::notify(const std::string& title, const std::string& description) {
  std::lock_guard<std::mutex> l(mutex_);
  // Both lists grow under one lock, so the same index in each names one notice.
  titles_.push_back(title);
  descriptions_.push_back(description);
}

std::vector<std::string> RecordingNotifier::descriptions() const {
  std::lock_guard<std::mutex> l(mutex_);
  return descriptions_;
}

std::vector<std::string> RecordingNotifier::titles() const {
  std::lock_guard<std::mutex> l(mutex_);
  return titles_;
}
