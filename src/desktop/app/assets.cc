/*
 * Finds embedded files by comparing the whole path with the entries of the page table and then the
 * icon table, and tells a file's media type from its name's ending.
 */
#include "desktop/app/assets.h"

namespace corvane::desktop::app {

std::optional<std::string_view> Asset(std::string_view path) {
  for (auto files : {pagefiles::Files(), iconfiles::Files()})
    for (const auto& f : files)
      if (path == f.path) return std::string_view(f.data, f.size);
  return std::nullopt;
}

std::string_view MediaType(std::string_view path) {
  auto ends = [&](std::string_view suffix) {
    return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
  };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  // Reached by an unlisted ending, or an upper-case one such as ".HTML".
  return "application/octet-stream";
}

}  // namespace corvane::desktop::app
