// The files built into the desktop program: the page (served to the web
// view from a custom scheme; nothing is loaded from the network) and the
// icons.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "desktop/locales/embedded.h"

namespace corvane::desktop::app {

namespace pagefiles {
// The page's built files, as "page/index.html", "page/app.js", ...
std::span<const EmbeddedFile> Files();
}  // namespace pagefiles

namespace iconfiles {
// "icons/corvane.png" (512 x 512), "icons/tray-dark.png" and
// "icons/tray-white.png" (64 x 64).
std::span<const EmbeddedFile> Files();
}  // namespace iconfiles

// A built-in file by its full path ("page/app.js"), or nothing.
std::optional<std::string_view> Asset(std::string_view path);

// The media type of a page file, by its name's ending.
std::string_view MediaType(std::string_view path);

}  // namespace corvane::desktop::app
