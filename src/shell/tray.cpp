/*
 * Shows one indicator with a menu on the desktop and reports chosen items by id. install_tray
 * builds the menu and icon, then publishes the finished state through a global pointer that the
 * click handler and set_tray_item_label read; until then clicks and label changes do nothing. The
 * state stays for the rest of the process and belongs to the GUI thread, so label changes are
 * handed there.
 */
#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>
#include <memory>

#include "platform/dirs.hpp"
#include "shell/shell.hpp"

namespace tolvane::platform::shell {
namespace {

struct Tray {
  AppIndicator* indicator = nullptr;
  // Menu widgets by item id, for later label changes; separators have no id and are not kept here.
  std::map<std::string, GtkWidget*> items;
  std::function<void(const std::string&)> on_item;
};

Tray* g_tray = nullptr;  // GUI thread only

// The indicator takes icons by file: the window icon is written once as a PNG.
Result<std::filesystem::path> write_icon(const std::vector<std::uint8_t>& rgba) {
  const auto dir = local_data_dir() / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  // The pixbuf borrows the pixels without copying them, so `rgba` must hold 32 × 32 × 4 = 4096
  // bytes and outlive it; each row is 128 bytes long.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
  GError* err = nullptr;
  const auto file = dir / "tolvane-tray.png";
  const bool ok = gdk_pixbuf_save(pb, file.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::string msg = err ? err->message : "cannot write the tray icon";
    if (err) g_error_free(err);
    return fail(msg);
  }
  return file;
}

}  // namespace

Status install_tray(const std::string& id, const std::string& tooltip, const std::vector<TrayItem>& items,
                    const std::vector<std::uint8_t>& icon_rgba, std::function<void(const std::string&)> on_item) {
  if (g_tray) return fail("the tray is already installed");
  auto tray = std::make_unique<Tray>();
  tray->on_item = std::move(on_item);
  GtkWidget* menu = gtk_menu_new();
  for (const TrayItem& it : items) {
    GtkWidget* w = it.id.empty() ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(it.label.c_str());
    gtk_widget_set_sensitive(w, it.enabled);
    if (!it.id.empty()) {
      tray->items[it.id] = w;
      // The widget owns this copy of the id, since `items` may be gone when a click arrives.
      g_object_set_data_full(G_OBJECT(w), "tolvane-id", g_strdup(it.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer) {
                         const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "tolvane-id"));
                         if (g_tray && g_tray->on_item && item_id) g_tray->on_item(item_id);
                       }),
                       nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  std::string icon_name = "application-x-executable";
  std::string icon_dir;
  // Any size other than 4096 bytes, empty included, keeps the stock icon name.
  if (icon_rgba.size() == 32 * 32 * 4) {
    TOLVANE_TRY_ASSIGN(auto file, write_icon(icon_rgba));
    // The icon is looked up by name within a theme folder, so the path is split into its folder
    // and "tolvane-tray" without the extension.
    icon_dir = file.parent_path().string();
    icon_name = file.stem().string();
  }
  tray->indicator = app_indicator_new(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray->indicator) return fail("no tray indicator could be created");
  if (!icon_dir.empty()) app_indicator_set_icon_theme_path(tray->indicator, icon_dir.c_str());
  app_indicator_set_title(tray->indicator, tooltip.c_str());
  app_indicator_set_menu(tray->indicator, GTK_MENU(menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  // Published only after the last failure return, so a failed call leaves the pointer null and a
  // later call may try again.
  g_tray = tray.release();
  return {};
}

void set_tray_item_label(const std::string& id, const std::string& label) {
  run_on_main([id, label] {
    if (!g_tray) return;
    auto it = g_tray->items.find(id);
    if (it != g_tray->items.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label.c_str());
  });
}

}  // namespace tolvane::platform::shell
