/*
 * Reads and writes two GIO metadata attributes on a file or folder: one holds an icon file's URI,
 * the other a theme icon's name. Every path goes through standardised first, so spellings of one
 * folder with a trailing "/" or "." components reach the same metadata. Setters log GIO's message
 * and return false when the write fails. Getters return nothing on any query failure or unset
 * attribute.
 */
#include "platform/system/folder_icon.h"

#include <gio/gio.h>

#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"

namespace plat {
namespace {
constexpr const char* kAttribute = "metadata::custom-icon";
constexpr const char* kNameAttribute = "metadata::custom-icon-name";

// A trailing "/" and "." components don't make another folder.
std::string standardised(const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  char* p = g_file_get_path(f);
  // g_file_get_path returns the canonical form; when it returns nothing, the input is used
  // unchanged.
  std::string out = p ? p : path;
  g_free(p);
  g_object_unref(f);
  return out;
}
}  // namespace

bool setFolderCustomIcon(const std::string& folder, const std::string& iconFile) {
  if (folder.empty() || iconFile.empty() || !isDirectory(folder)) return false;
  GFile* dir = g_file_new_for_path(standardised(folder).c_str());
  GFile* icon = g_file_new_for_path(iconFile.c_str());
  char* uri = g_file_get_uri(icon);
  GError* error = nullptr;
  const bool ok = g_file_set_attribute_string(dir, kAttribute, uri, G_FILE_QUERY_INFO_NONE, nullptr, &error);
  if (!ok) {
    log("folder icon of %@ not set: %@", folder, std::string(error ? error->message : "?"));
    g_clear_error(&error);
  }
  g_free(uri);
  g_object_unref(icon);
  g_object_unref(dir);
  return ok;
}

bool setCustomIconName(const std::string& path, const std::string& iconName) {
  // statNoFollow requires the item to exist, with a symbolic link counting as an item itself.
  if (path.empty() || iconName.empty() || !statNoFollow(path)) return false;
  GFile* item = g_file_new_for_path(standardised(path).c_str());
  GError* error = nullptr;
  const bool ok =
      g_file_set_attribute_string(item, kNameAttribute, iconName.c_str(), G_FILE_QUERY_INFO_NONE, nullptr, &error);
  if (!ok) {
    log("icon of %@ not set: %@", path, std::string(error ? error->message : "?"));
    g_clear_error(&error);
  }
  g_object_unref(item);
  return ok;
}

std::optional<std::string> customIconName(const std::string& path) {
  GFile* item = g_file_new_for_path(standardised(path).c_str());
  // No GError is requested, so a missing item and an unset attribute both leave the result empty.
  GFileInfo* info = g_file_query_info(item, kNameAttribute, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  std::optional<std::string> out;
  if (info) {
    if (const char* v = g_file_info_get_attribute_string(info, kNameAttribute)) out = v;
    g_object_unref(info);
  }
  g_object_unref(item);
  return out;
}

std::optional<std::string> folderCustomIcon(const std::string& folder) {
  GFile* dir = g_file_new_for_path(standardised(folder).c_str());
  GFileInfo* info = g_file_query_info(dir, kAttribute, G_FILE_QUERY_INFO_NONE, nullptr, nullptr);
  std::optional<std::string> out;
  if (info) {
    if (const char* v = g_file_info_get_attribute_string(info, kAttribute)) out = v;
    g_object_unref(info);
  }
  g_object_unref(dir);
  return out;
}

}  // namespace plat
