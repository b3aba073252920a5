// Tests only: runs a script in a page the GTK toolkit shows and returns its
// answer as text, serving the main loop meanwhile; nothing when the page
// gives none within `seconds`.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/gtk/gtk_toolkit.h"

namespace qvtest {

inline std::optional<std::string> evalInPage(const std::shared_ptr<plat::WebView>& view, const std::string& script,
                                             double seconds) {
  struct Result {
    bool done = false;
    std::optional<std::string> text;
  };
  auto result = std::make_shared<Result>();
  webkit_web_view_evaluate_javascript(
      plat::GtkToolkit::webKitView(view), script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* o, GAsyncResult* r, gpointer data) {
        auto* res = static_cast<std::shared_ptr<Result>*>(data);
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(o), r, nullptr)) {
          char* s = jsc_value_to_string(v);
          (*res)->text = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        (*res)->done = true;
        delete res;
      },
      new std::shared_ptr<Result>(result));
  if (!plat::GtkToolkit::runUntil([&] { return result->done; }, seconds)) return std::nullopt;
  return result->text;
}

}  // namespace qvtest
