/*
 * Sends one notification as a blocking D-Bus call on a background thread; connecting and calling
 * share one error slot, so a failure of either ends in the same message.
 */
#include "desktop/notify.hpp"

#include <gio/gio.h>

#include <cstdio>

#include "core/background.hpp"

namespace desktop {

void notify_os(const std::string& title, const std::string& body) {
  core::background::spawn([title, body] {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus) {
      // The two null arguments stand for empty arrays of actions and hints, and -1 leaves the
      // display time to the notification service. The reply is awaited for at most 10000 ms.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
          "Notify",
          g_variant_new("(susssasa{sv}i)", "TolVane", 0u, "", title.c_str(), body.c_str(), nullptr, nullptr, -1),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
      if (reply) g_variant_unref(reply);
      g_object_unref(bus);
    }
    if (err) {
      std::fprintf(stderr, "tolvane: notification failed: %s\n", err->message);
      std::fflush(stderr);
      g_error_free(err);
    }
  });
}

}  // namespace desktop
