// Tests only: the GTK widget of one of our windows by its name (a form's
// control id).
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace shelltest {

inline GtkWidget* findNamed(GtkWidget* root, const std::string& name) {
  if (!root) return nullptr;
  if (name == gtk_widget_get_name(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  struct Search {
    const std::string& name;
    GtkWidget* found = nullptr;
  } search{name};
  gtk_container_forall(GTK_CONTAINER(root), +[](GtkWidget* child, gpointer data) {
    auto* s = static_cast<Search*>(data);
    if (!s->found) s->found = findNamed(child, s->name);
  }, &search);
  return search.found;
}

}  // namespace shelltest
