/*
 * Puts an icon with a two-entry menu into the desktop's tray and draws the icon image itself. The
 * indicator library is loaded at run time, so the program also starts where it is not installed;
 * Tray::create then returns null and the caller does without a tray. A click on an entry travels
 * from GTK through on_item to the caller's callback as the entry's id.
 */
#include "desktop/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cmath>
#include <filesystem>

namespace desktop {

namespace {

// The few entry points of the indicator library that the tray uses.
using NewFn = void* (*)(const char* id, const char* icon_name, int category);
using SetStatusFn = void (*)(void* indicator, int status);
using SetMenuFn = void (*)(void* indicator, GtkMenu* menu);
using SetTitleFn = void (*)(void* indicator, const char* title);
using SetSecondaryFn = void (*)(void* indicator, GtkWidget* item);

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// The menu items hold a raw pointer to this object, so it lives on the heap and keeps its address
// while the Impl that owns it is handed around.
struct MenuCtx {
  std::function<void(const std::string&)> on_menu;
};

void on_item(GtkMenuItem* item, gpointer data) {
  auto* ctx = static_cast<MenuCtx*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tolvane-id"));
  if (id) ctx->on_menu(id);
}

}  // namespace

// The destructor's body runs before the members are destroyed, so the indicator and the menu are
// released while ctx, which the items point to, still exists.
struct Tray::Impl {
  void* lib = nullptr;
  void* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::unique_ptr<MenuCtx> ctx;

  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (menu) g_object_unref(menu);
    // The library stays loaded: GTK may still hold its types.
  }
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

std::vector<std::string> Tray::indicator_libraries() {
  return {"libayatana-appindicator3.so.1", "libappindicator3.so.1"};
}

std::unique_ptr<Tray> Tray::create(const std::string& icon_path, std::function<void(const std::string&)> on_menu,
                                   const std::vector<std::string>& libraries) {
  void* lib = nullptr;
  // The first name that loads wins, so the order of the list is the order of preference.
  for (const auto& name : libraries) {
    lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib) break;
  }
  if (!lib) return nullptr;
  auto make = reinterpret_cast<NewFn>(dlsym(lib, "app_indicator_new"));
  auto set_status = reinterpret_cast<SetStatusFn>(dlsym(lib, "app_indicator_set_status"));
  auto set_menu = reinterpret_cast<SetMenuFn>(dlsym(lib, "app_indicator_set_menu"));
  auto set_title = reinterpret_cast<SetTitleFn>(dlsym(lib, "app_indicator_set_title"));
  auto set_secondary = reinterpret_cast<SetSecondaryFn>(dlsym(lib, "app_indicator_set_secondary_activate_target"));
  // Only these three are required; the title and the middle click are left out when the library
  // lacks their functions.
  if (!make || !set_status || !set_menu) return nullptr;

  auto impl = std::make_unique<Impl>();
  impl->lib = lib;
  impl->ctx = std::make_unique<MenuCtx>(MenuCtx{std::move(on_menu)});
  impl->menu = gtk_menu_new();
  // Turns the new menu's floating reference into one owned here, which ~Impl gives back.
  g_object_ref_sink(impl->menu);
  GtkWidget* open_item = nullptr;
  for (auto [id, label] : {std::pair{"zelm-open", "Open TolVane"}, std::pair{"zelm-quit", "Quit TolVane"}}) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    // The item keeps its own copy of the id and frees it when the item goes.
    g_object_set_data_full(G_OBJECT(item), "tolvane-id", g_strdup(id), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_item), impl->ctx.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
    if (!open_item) open_item = item;
  }
  gtk_widget_show_all(impl->menu);
  impl->indicator = make("zelm-tray", icon_path.empty() ? "application-x-executable" : icon_path.c_str(),
                         kCategoryApplicationStatus);
  if (!impl->indicator) return nullptr;
  if (set_title) set_title(impl->indicator, "TolVane");
  set_menu(impl->indicator, GTK_MENU(impl->menu));
  // The indicator protocol has no left click of its own; the middle click opens the window.
  if (set_secondary) set_secondary(impl->indicator, open_item);
  set_status(impl->indicator, kStatusActive);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

std::string write_icon_png(const std::string& folder) {
  constexpr int kSize = 32;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize);
  if (!pb) return {};
  int stride = gdk_pixbuf_get_rowstride(pb);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  // A teal rounded square with a white "T".
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      guchar* p = px + y * stride + x * 4;
      // Distance from the pixel to the inner square spanning 6 to 25, zero within it. Pixel (0, 0)
      // gives 6 and 6, a distance of about 8.5, and lies outside; (2, 2) gives 4 and 4, about 5.7,
      // and lies inside the radius of 6.
      double dx = std::max({6.0 - x, x - 25.0, 0.0}), dy = std::max({6.0 - y, y - 25.0, 0.0});
      bool inside = std::hypot(dx, dy) <= 6.0;
      // The crossbar is 16 by 4 pixels and the stem 4 wide, both centred across the 32 columns.
      bool bar = (y >= 8 && y <= 11 && x >= 8 && x <= 23) || (x >= 14 && x <= 17 && y >= 8 && y <= 24);
      p[0] = bar ? 255 : 16;
      p[1] = bar ? 255 : 128;
      p[2] = bar ? 255 : 128;
      p[3] = inside ? 255 : 0;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string path = (std::filesystem::path(folder) / "tolvane-icon.png").string();
  bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pb);
  // An empty result tells the caller there is no icon file.
  return ok ? path : std::string();
}

}  // namespace desktop
