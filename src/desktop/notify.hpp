// Desktop notifications over the session bus (org.freedesktop.Notifications), each sent
// from a thread of its own so the caller never waits for the notification service.
#pragma once

#include <string>

namespace desktop {

// Shows a notification with that summary and body; returns at once. A failure is printed
// on standard error as "tolvane: notification failed: ...".
void notify_os(const std::string& title, const std::string& body);

}  // namespace desktop
