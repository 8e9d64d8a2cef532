// The message catalog: one JSON locale file per language, flattened into
// dotted keys ("pill.sharing"), with placeholders written {name}, plural
// messages chosen by the CLDR cardinal rules, integers formatted for the
// language, and a check of each translation against English.
//
// A Catalog is built once and never changed; copies share it, and any thread
// may read it without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "platform/desktop.h"

namespace corvane::desktop::i18n {

// The base language: required, first in every list, the fallback of every
// lookup.
inline constexpr std::string_view kBaseLanguage = "en";

struct Language {
  std::string Tag;   // the file's base name, a BCP 47 tag
  std::string Name;  // the language's own name, for the language menu
  std::string Intl;  // the BCP 47 locale numbers are formatted in
  bool operator==(const Language&) const = default;
};

// A plural message: text per CLDR plural category ("one", "other", ...);
// "other" is always there.
using Plural = std::map<std::string, std::string, std::less<>>;
using Message = std::variant<std::string, Plural>;
using Messages = std::map<std::string, Message, std::less<>>;

// Placeholder values: an integer is formatted for the language, text is
// used as it is.
using Value = std::variant<std::string, int64_t>;
using Vars = std::map<std::string, Value, std::less<>>;

// A read-only set of files by path ("locales/en.json" -> contents).
using Files = std::map<std::string, std::string, std::less<>>;

class Catalog {
 public:
  // Loads every "*.json" directly in folder. The first fault ends the load
  // with an error naming the file: a name that is not a language tag, a file
  // that is not a JSON object, a value that is neither a message nor a group,
  // a missing _meta.name or _meta.intl, or no English file at all.
  static Result<Catalog> LoadFS(const Files& files, std::string_view folder);

  // English first, then the others in file-name order.
  std::vector<Language> Languages() const;
  bool Has(std::string_view tag) const;
  // The flattened messages of a language, or nullptr.
  const Messages* MessagesOf(std::string_view tag) const;

  // The catalog language that best fits the preferences, earlier ones
  // weighing more; POSIX locale names ("vi_VN.UTF-8") are understood. English
  // when nothing fits.
  std::string Match(const std::vector<std::string>& preferences) const;

  // The message in lang (else English) with its placeholders filled; the key
  // itself when there is no such text message. A placeholder without a value
  // stays as written.
  std::string T(std::string_view lang, std::string_view key, const Vars& vars = {}) const;
  // The plural message's form for count by lang's plural rules ("other" when
  // that form is missing or empty), filled with count and vars (vars win);
  // the key itself when there is no such plural message.
  std::string P(std::string_view lang, std::string_view key, int64_t count, const Vars& vars = {}) const;
  // n with the digit grouping of lang's number locale (1,234,567 in en-US).
  std::string Number(std::string_view lang, int64_t n) const;

  // The problems of every translation against English, in language order
  // then key order; empty when all is well.
  std::vector<std::string> Check() const;

 private:
  struct Impl;
  explicit Catalog(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The system's preferred languages, most preferred first: the platform's
// list of interface languages, else the environment: the entries of LANGUAGE
// (split at ":") and then the first set one of LC_ALL, LC_MESSAGES and LANG.
std::vector<std::string> OSLanguages(const platform::EnvLookup& env = platform::Getenv);

// The catalog built into the program (the "locales" folder).
Result<Catalog> LoadBuiltin();

// The placeholder names of a text, distinct and sorted.
std::vector<std::string> Placeholders(std::string_view text);

}  // namespace corvane::desktop::i18n
