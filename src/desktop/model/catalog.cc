/*
 * Turns a set of JSON locale files into an immutable message catalog and answers lookups, plural
 * choices, number formatting and language matching from it. LoadFS parses, flattens and indexes
 * each file into an Impl, puts English first and builds the language matcher last; the finished
 * Impl is then shared as const, so lookups take no lock. T and P both find a message through
 * Impl::Find, which falls back to English, and fill it through Impl::Fill. Replace is the one
 * placeholder scanner, so filling a text and checking a translation agree on what a placeholder
 * is.
 */
#include "desktop/model/catalog.h"

#include <unicode/localematcher.h>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/plurrule.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "core/json_reader.h"
#include "desktop/locales/embedded.h"

namespace corvane::desktop::i18n {

namespace {

constexpr std::string_view kPluralCategories[] = {"zero", "one", "two", "few", "many", "other"};

// A BCP 47 tag as ICU reads it; an empty or ill-formed tag is refused.
Result<icu::Locale> ParseTag(std::string_view tag) {
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(tag, st);
  // The status must start at zero, since ICU calls do nothing when handed a failed one. The empty
  // tag needs its own test rather than relying on ICU to report it.
  if (tag.empty() || U_FAILURE(st) || loc.isBogus()) {
    return Error::New(fmt::format("language: tag \"{}\" is not well-formed", tag));
  }
  return loc;
}

std::string ToUTF8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Tells a plural message from a group of messages by shape alone. {"one": "...", "other": "..."}
// is a plural; adding a member "title", or leaving out "other", makes it an ordinary group whose
// members get keys of their own. P relies on "other" being present.
bool IsPluralObject(const nlohmann::json& v) {
  if (!v.is_object() || !v.contains("other")) return false;
  for (const auto& [k, text] : v.items()) {
    if (!text.is_string()) return false;
    if (std::find(std::begin(kPluralCategories), std::end(kPluralCategories), k) == std::end(kPluralCategories)) {
      return false;
    }
  }
  return true;
}

// Walks the object depth first and joins member names with dots, so {"tray": {"open": "Open"}}
// gives "tray.open". The plural test has to come before the group test, because a plural is an
// object too. On an error, out may already hold some messages; LoadFS then drops them.
Error Flatten(const nlohmann::json& obj, const std::string& prefix, Messages& out) {
  for (const auto& [member, v] : obj.items()) {
    std::string key = prefix.empty() ? member : prefix + "." + member;
    if (v.is_string()) {
      out[key] = v.get<std::string>();
    } else if (IsPluralObject(v)) {
      Plural p;
      for (const auto& [cat, text] : v.items()) p[cat] = text.get<std::string>();
      out[key] = std::move(p);
    } else if (v.is_object()) {
      if (Error err = Flatten(v, key, out)) return err;
    } else {
      return Error::New(fmt::format("{}: messages are strings or objects, not {}", key, v.type_name()));
    }
  }
  return {};
}

// The casts to unsigned char matter here: UTF-8 bytes above 127 may be negative as char, which
// std::isspace does not accept. Text of nothing but spaces ends with b equal to e and gives "".
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Calls fn(name) for each "{name}" in text and appends to out either what fn
// gives or, when it gives nothing, the placeholder as written. Text from fn
// is not scanned again.
template <typename Fn>
std::string Replace(std::string_view text, Fn fn) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      size_t j = i + 1;
      while (j < text.size() && IsNameChar(text[j])) j++;
      // A placeholder needs at least one name character and a closing brace, so "{}", "{a b}" and
      // an unclosed "{name" stay plain text.
      if (j > i + 1 && j < text.size() && text[j] == '}') {
        std::optional<std::string> v = fn(text.substr(i + 1, j - i - 1));
        out += v ? *v : std::string(text.substr(i, j - i + 1));
        i = j + 1;
        continue;
      }
    }
    // A brace that opens no placeholder is copied alone and scanning resumes right behind it: in
    // "{{a}" the first brace is kept and "{a}" is still replaced.
    out += text[i++];
  }
  return out;
}

// Gives a text's placeholders in a form that compares with ==, whatever their order or repetition:
// "{b} {a} {b}" and "{a} {b}" both give "a,b". Names cannot contain a comma, so different sets
// never join to the same string.
std::string PlaceholderSet(std::string_view text) { return fmt::format("{}", fmt::join(Placeholders(text), ",")); }

}  // namespace

struct Catalog::Impl {
  std::vector<Language> languages;
  // Runs parallel to languages: index i in both is the same language. Match depends on this, so
  // anything that reorders or adds to one must do the same to the other.
  std::vector<icu::Locale> tags;
  // Optional only because it cannot be built until all tags are known; LoadFS sets it before
  // handing out a Catalog.
  std::optional<icu::LocaleMatcher> matcher;
  std::map<std::string, Messages, std::less<>> messages;
  // Per language: its plural rules and its number format, made once.
  std::map<std::string, std::unique_ptr<icu::PluralRules>, std::less<>> plurals;
  // Has an entry for each loaded language, whereas plurals lacks one where ICU gave no rules.
  std::map<std::string, icu::number::LocalizedNumberFormatter, std::less<>> numbers;

  const Message* Find(std::string_view lang, std::string_view key) const;
  std::string FormatInt(std::string_view lang, int64_t n) const;
  std::string Fill(std::string_view lang, std::string_view text, const Vars& vars) const;
  std::string Category(std::string_view lang, int64_t count) const;
};

// The fallback works key by key, so a half-translated language shows English for just the keys it
// lacks. It looks at presence only, not at whether the message is a text or a plural. The pointer
// leads into messages and lives as long as the Impl.
const Message* Catalog::Impl::Find(std::string_view lang, std::string_view key) const {
  for (std::string_view l : {lang, kBaseLanguage}) {
    auto m = messages.find(l);
    if (m == messages.end()) continue;
    auto it = m->second.find(key);
    if (it != m->second.end()) return &it->second;
  }
  return nullptr;
}

std::string Catalog::Impl::FormatInt(std::string_view lang, int64_t n) const {
  auto f = numbers.find(lang);
  // A language without a file gets the English formatter, which exists because LoadFS refuses a
  // catalog without English.
  if (f == numbers.end()) f = numbers.find(kBaseLanguage);
  UErrorCode st = U_ZERO_ERROR;
  std::string s = ToUTF8(f->second.formatInt(n, st).toString(st));
  return U_SUCCESS(st) ? s : std::to_string(n);
}

std::string Catalog::Impl::Fill(std::string_view lang, std::string_view text, const Vars& vars) const {
  return Replace(text, [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    if (const int64_t* n = std::get_if<int64_t>(&it->second)) return FormatInt(lang, *n);
    return std::get<std::string>(it->second);
  });
}

// Uses the rules made at load time, or builds them for this call when lang has none stored; they
// are not kept, as the Impl is shared between threads without a lock. The sign is dropped, so -1
// selects like 1, and converting to double before negating keeps the smallest int64 from
// overflowing. A malformed tag gives "other".
std::string Catalog::Impl::Category(std::string_view lang, int64_t count) const {
  // The rules see the count's size as a whole number. Counts shown (hours,
  // connections) are far below 2^53, up to which a double holds every
  // integer exactly.
  const double n = count < 0 ? -static_cast<double>(count) : static_cast<double>(count);
  const icu::PluralRules* rules = nullptr;
  // Holds rules built for this call, so that the plain pointer stays valid until select has run.
  std::unique_ptr<icu::PluralRules> own;
  if (auto it = plurals.find(lang); it != plurals.end()) {
    rules = it->second.get();
  } else if (auto loc = ParseTag(lang); loc.ok()) {
    UErrorCode st = U_ZERO_ERROR;
    own.reset(icu::PluralRules::forLocale(*loc, st));
    if (U_SUCCESS(st)) rules = own.get();
  }
  if (rules == nullptr) return "other";
  return ToUTF8(rules->select(n));
}

Result<Catalog> Catalog::LoadFS(const Files& files, std::string_view folder) {
  auto impl = std::make_shared<Impl>();
  // The trailing slash keeps a sibling such as "locales2/en.json" from matching the folder
  // "locales".
  const std::string dir = std::string(folder) + "/";
  for (const auto& [path, data] : files) {
    std::string_view name(path);
    if (!name.starts_with(dir)) continue;
    name.remove_prefix(dir.size());
    if (name.find('/') != std::string_view::npos || !name.ends_with(".json")) continue;
    // Cuts the five characters of ".json": "locales/pt-BR.json" gives "pt-BR". A file named just
    // ".json" leaves an empty tag, which ParseTag refuses.
    std::string tag(name.substr(0, name.size() - 5));

    auto loc = ParseTag(tag);
    if (!loc.ok()) return Errorf("i18n: {} is not named by a language tag: {}", path, loc.error());
    nlohmann::json root;
    if (Error err = ParseJSONValue(data, root)) return Errorf("i18n: {}: {}", path, err);
    if (!root.is_object()) {
      return Errorf("i18n: {}: {}", path, Error::New(fmt::format("want a JSON object, got {}", root.type_name())));
    }
    Messages msgs;
    if (Error err = Flatten(root, "", msgs)) return Errorf("i18n: {}: {}", path, err);
    // A missing key and a plural object both read as "", so the test below refuses either one.
    auto text = [&msgs](const char* key) -> std::string {
      auto it = msgs.find(key);
      if (it == msgs.end()) return "";
      const std::string* s = std::get_if<std::string>(&it->second);
      return s ? *s : "";
    };
    Language lang{tag, text("_meta.name"), text("_meta.intl")};
    if (lang.Name.empty() || lang.Intl.empty()) return Errorf("i18n: {} lacks _meta.name or _meta.intl", path);

    UErrorCode st = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> rules(icu::PluralRules::forLocale(*loc, st));
    // Failing to get plural rules does not end the load; Category copes with a language that has
    // none stored.
    if (U_SUCCESS(st)) impl->plurals[tag] = std::move(rules);
    auto intl = ParseTag(lang.Intl);
    // Numbers follow _meta.intl, which may differ from the file's tag. A malformed value falls
    // back to "en" instead of failing the load.
    impl->numbers.emplace(tag, icu::number::NumberFormatter::withLocale(intl.ok() ? *intl : icu::Locale("en")));

    impl->languages.push_back(std::move(lang));
    impl->tags.push_back(*loc);
    impl->messages[tag] = std::move(msgs);
  }

  auto en = std::find_if(impl->languages.begin(), impl->languages.end(),
                         [](const Language& l) { return l.Tag == kBaseLanguage; });
  if (en == impl->languages.end()) return Errorf("i18n: no {}.json", kBaseLanguage);
  // English first; the others keep their file-name order.
  const auto i = en - impl->languages.begin();
  // Both lists get the same rotation, with i taken before the first one moves anything: [de, en,
  // vi] has i = 1 and becomes [en, de, vi].
  std::rotate(impl->languages.begin(), en, en + 1);
  std::rotate(impl->tags.begin(), impl->tags.begin() + i, impl->tags.begin() + i + 1);

  UErrorCode st = U_ZERO_ERROR;
  // Must come after the rotations, because the matcher reports positions in the order it is given
  // here, and because tags[0] has to be English to serve as the default.
  icu::LocaleMatcher m = icu::LocaleMatcher::Builder()
                             .setSupportedLocales(impl->tags.begin(), impl->tags.end())
                             .setDefaultLocale(&impl->tags[0])
                             .build(st);
  if (U_FAILURE(st)) return Errorf("i18n: language matcher: {}", u_errorName(st));
  impl->matcher.emplace(std::move(m));
  return Catalog(std::move(impl));
}

std::vector<Language> Catalog::Languages() const { return impl_->languages; }

bool Catalog::Has(std::string_view tag) const { return impl_->messages.contains(tag); }

const Messages* Catalog::MessagesOf(std::string_view tag) const {
  auto it = impl_->messages.find(tag);
  return it == impl_->messages.end() ? nullptr : &it->second;
}

std::string Catalog::Match(const std::vector<std::string>& preferences) const {
  std::vector<icu::Locale> desired;
  for (std::string p : preferences) {
    // POSIX names: "vi_VN.UTF-8", "sr_RS@latin".
    p = p.substr(0, p.find('.'));
    // With no "." or "@" the find gives npos and substr keeps the whole name. "vi_VN.UTF-8" ends
    // up as "vi-VN" and "sr_RS@latin" as "sr-RS".
    p = p.substr(0, p.find('@'));
    std::replace(p.begin(), p.end(), '_', '-');
    // Tested after the cuts so that "C.UTF-8" is skipped as well; "C" and "POSIX" name no
    // language.
    if (p.empty() || p == "C" || p == "POSIX") continue;
    auto loc = ParseTag(p);
    // A preference that does not parse is passed over, so one bad entry does not spoil the rest.
    if (loc.ok()) desired.push_back(*loc);
  }
  if (desired.empty()) return std::string(kBaseLanguage);
  UErrorCode st = U_ZERO_ERROR;
  // The iterator reads from desired without copying it, so desired must outlive the matching call.
  icu::Locale::RangeIterator<std::vector<icu::Locale>::const_iterator> it(desired.cbegin(), desired.cend());
  icu::LocaleMatcher::Result r = impl_->matcher->getBestMatchResult(it, st);
  // A desired index of -1 means the matcher fell back to its default: no
  // language fitted at all.
  if (U_FAILURE(st) || r.getDesiredIndex() < 0 || r.getSupportedIndex() < 0) return std::string(kBaseLanguage);
  return impl_->languages[static_cast<size_t>(r.getSupportedIndex())].Tag;
}

std::string Catalog::T(std::string_view lang, std::string_view key, const Vars& vars) const {
  const Message* m = impl_->Find(lang, key);
  const std::string* text = m ? std::get_if<std::string>(m) : nullptr;
  // The key is returned for a plural or empty message too; an empty text in lang is not replaced
  // by the English one.
  if (text == nullptr || text->empty()) return std::string(key);
  return impl_->Fill(lang, *text, vars);
}

std::string Catalog::P(std::string_view lang, std::string_view key, int64_t count, const Vars& vars) const {
  const Message* m = impl_->Find(lang, key);
  const Plural* forms = m ? std::get_if<Plural>(m) : nullptr;
  if (forms == nullptr) return std::string(key);
  auto form = forms->find(impl_->Category(lang, count));
  // This second find cannot miss, since Flatten stores a plural only if it has "other". With forms
  // "one" and "other" in English, a count of 1 takes "one" and 5 takes "other".
  if (form == forms->end() || form->second.empty()) form = forms->find("other");
  Vars all = vars;
  all.emplace("count", count);  // the caller's value wins
  return impl_->Fill(lang, form->second, all);
}

std::string Catalog::Number(std::string_view lang, int64_t n) const { return impl_->FormatInt(lang, n); }

std::vector<std::string> Catalog::Check() const {
  std::vector<std::string> out;
  // The lookup needs no test for end, as LoadFS does not return a catalog without English.
  const Messages& en = impl_->messages.find(kBaseLanguage)->second;
  auto meta = [](std::string_view key) { return key.starts_with("_meta."); };
  for (const Language& lang : impl_->languages) {
    if (lang.Tag == kBaseLanguage) continue;
    const std::string& tag = lang.Tag;
    const Messages& tr = impl_->messages.find(tag)->second;
    for (const auto& [key, want] : en) {
      // The _meta entries describe the language itself, so they are not compared.
      if (meta(key)) continue;
      auto it = tr.find(key);
      if (it == tr.end()) {
        out.push_back(fmt::format("{}: {} is missing", tag, key));
        continue;
      }
      const Message& got = it->second;
      if (const std::string* enText = std::get_if<std::string>(&want)) {
        const std::string* text = std::get_if<std::string>(&got);
        if (text == nullptr) {
          out.push_back(fmt::format("{}: {} must be a string", tag, key));
        } else if (Trim(*text).empty()) {
          out.push_back(fmt::format("{}: {} is empty", tag, key));
        } else if (PlaceholderSet(*text) != PlaceholderSet(*enText)) {
          out.push_back(fmt::format("{}: {} has placeholders {{{}}}, want {{{}}}", tag, key, PlaceholderSet(*text),
                                    PlaceholderSet(*enText)));
        }
        continue;
      }
      const Plural* forms = std::get_if<Plural>(&got);
      if (forms == nullptr) {
        out.push_back(fmt::format("{}: {} must be a plural object", tag, key));
        continue;
      }
      // Each form of the translation is held to the placeholders of the English "other" form; the
      // English "one" plays no part. Categories the translation leaves out are not reported, as P
      // falls back to "other" for them.
      const std::string wantSet = PlaceholderSet(std::get<Plural>(want).at("other"));
      for (const auto& [form, text] : *forms) {
        if (Trim(text).empty()) {
          out.push_back(fmt::format("{}: {}.{} is empty", tag, key, form));
        } else if (PlaceholderSet(text) != wantSet) {
          out.push_back(fmt::format("{}: {}.{} has placeholders {{{}}}, want {{{}}}", tag, key, form,
                                    PlaceholderSet(text), wantSet));
        }
      }
    }
    // Keys unknown to English need a pass over the translation itself, so they are listed after
    // that language's other problems.
    for (const auto& [key, _] : tr) {
      if (!meta(key) && !en.contains(key)) {
        out.push_back(fmt::format("{}: {} is not in {}.json", tag, key, kBaseLanguage));
      }
    }
  }
  return out;
}

// Uses Replace purely as a scanner: the callback records each name and the rebuilt text is thrown
// away. The set makes the names distinct and sorted.
std::vector<std::string> Placeholders(std::string_view text) {
  std::set<std::string> names;
  Replace(text, [&](std::string_view name) -> std::optional<std::string> {
    names.emplace(name);
    return std::nullopt;
  });
  return {names.begin(), names.end()};
}

std::vector<std::string> OSLanguages(const platform::EnvLookup& env) {
  std::vector<std::string> out = platform::PreferredUILanguages();
  if (!out.empty()) return out;
  const std::string language = env("LANGUAGE");
  // Empty entries are skipped, so "vi::en" gives "vi" and "en". Moving start past end each time
  // ends the loop, also for an unset LANGUAGE, where start goes from 0 to 1.
  for (size_t start = 0; start <= language.size();) {
    size_t end = language.find(':', start);
    if (end == std::string::npos) end = language.size();
    if (end > start) out.push_back(language.substr(start, end - start));
    start = end + 1;
  }
  // Only the first non-empty variable counts. Its value is passed on raw, encoding suffix
  // included, because Match does the cleaning.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (std::string v = env(name); !v.empty()) {
      out.push_back(v);
      break;
    }
  }
  return out;
}

Result<Catalog> LoadBuiltin() {
  Files files;
  // The contents are copied by explicit size. LoadFS picks up only paths that begin with
  // "locales/", so the embedded paths must carry that folder.
  for (const EmbeddedFile& f : locales::Files()) files.emplace(f.path, std::string(f.data, f.size));
  return Catalog::LoadFS(files, "locales");
}

}  // namespace corvane::desktop::i18n
