// Any bytes as the English locale file: a catalog or an error naming the
// file; a catalog answers every key, text or plural, and a translation made
// of the same bytes differs from it only in blank texts.
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/model/catalog.h"

using namespace corvane::desktop::i18n;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto cat = Catalog::LoadFS({{"locales/en.json", text}, {"locales/vi.json", text}}, "locales");
  if (!cat.ok()) {
    if (!cat.error().Message().starts_with("i18n: ")) abort();
    return 0;
  }
  // A file against itself agrees, except where it says nothing.
  for (const std::string& problem : cat->Check()) {
    if (!problem.ends_with(" is empty")) abort();
  }
  for (const auto& [key, msg] : *cat->MessagesOf("en")) {
    (void)cat->T("vi", key, {{"count", int64_t{-9}}, {"time", std::string("{time}")}});
    (void)cat->P("en", key, INT64_MIN);
  }
  return 0;
}
