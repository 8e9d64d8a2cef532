// Desktop notifications on Linux: libnotify over the session bus.
#pragma once

#include <memory>

#include "desktop/app/bridge.h"

namespace corvane::desktop::app {

// icon: an icon name or image file shown with each note; may be empty.
std::unique_ptr<NotificationService> NewLibnotifyService(std::string icon);

}  // namespace corvane::desktop::app
