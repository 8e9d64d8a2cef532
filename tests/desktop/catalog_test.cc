/*
 * Tests how message catalogs are loaded, searched, matched to a user's preferences and checked
 * against each other. LoadFS takes a map from path to JSON text and flattens each language into
 * messages under dotted keys, each a text or a set of plural forms, which T and P then look up and
 * fill. English is the base: loading fails without it, lookups and matching fall back to it, and
 * Check measures the other languages against it. The shipped catalog has its own tests; the rest
 * use small inline catalogs, so rewording a shipped text does not disturb them.
 */
#include "desktop/model/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace corvane::desktop::i18n {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The two small catalogs differ on purpose. The Vietnamese one has no app, errors or tray group,
// so lookups there must fall back; it also blanks note.vi_empty, which English fills, to tell a
// blank translation from an absent one.
constexpr const char* kEnglish = R"({
  "_meta": {"name": "English", "intl": "en-US"},
  "app": {"title": "Corvane"},
  "errors": {"failed": "Pairing failed: {detail}"},
  "limits": {"hours_selected": {"one": "{count} hour a week", "other": "{count} hours a week"}},
  "tray": {"sharing": {"one": "Sharing · {count} connection", "other": "Sharing · {count} connections"}},
  "note": {"of": "{used} of {cap}", "empty": "", "vi_empty": "x"}
})";
constexpr const char* kVietnamese = R"({
  "_meta": {"name": "Tiếng Việt", "intl": "vi-VN"},
  "limits": {"hours_selected": {"other": "{count} giờ mỗi tuần"}},
  "note": {"vi_empty": ""}
})";

// For files that must load; the fault cases call LoadFS themselves. The check is an EXPECT because
// gtest's ASSERT macros need a function that returns void.
Catalog Load(const Files& files) {
  auto c = Catalog::LoadFS(files, "locales");
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

Catalog Small() { return Load({{"locales/en.json", kEnglish}, {"locales/vi.json", kVietnamese}}); }

// ---------------------------------------------------------------------------
// The catalogs the program ships.

std::string ReadDisk(const std::string& name) {
  // CORVANE_LOCALES_DIR has to be defined by the build as a string. Binary mode keeps line endings
  // as they are on disk. A file that cannot be opened gives an empty text, which is not valid JSON
  // and so does not load as a catalog.
  std::ifstream in(std::string(CORVANE_LOCALES_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every key the app and the page use, by group.
std::set<std::string> ExpectedKeys() {
  // Kept by hand: adding, renaming or removing a key in the locale files needs the same change
  // here. A plural message is listed once, without its forms.
  const std::map<std::string, std::vector<std::string>> groups = {
      {"_meta", {"name", "intl"}},
      {"app", {"title", "language", "loading", "dev_build"}},
      {"nav", {"status", "limits", "pairing"}},
      {"pill",
       {"sharing", "paused", "paused_until", "off_schedule", "off_schedule_until", "data_cap", "data_cap_until",
        "limits_error", "disconnected", "not_running", "not_installed", "no_access", "unpaired", "revoked"}},
      {"status",
       {"device", "device_unknown", "location", "location_unknown", "connected_for", "not_connected", "tile_today",
        "tile_connections", "tile_bandwidth", "bandwidth_of", "no_limit", "monthly", "monthly_used",
        "monthly_used_nocap", "period", "pause", "pause_menu", "pause_1h", "pause_2h", "pause_morning",
        "pause_indefinite", "resume", "portal_link", "edge_tighter", "not_running_help", "no_access_help",
        "unpaired_help", "revoked_help", "not_installed_help", "no_access_root_help", "limits_error_help",
        "device_last_known"}},
      {"footer",
       {"version", "update_auto", "update_dev_build", "update_no_key", "update_disabled", "update_needs_service",
        "update_up_to_date", "update_installed", "update_check_failed", "update_install_failed", "last_ping",
        "last_ping_last_known", "last_ping_never", "just_now"}},
      {"limits",
       {"bandwidth", "bandwidth_value", "no_limit", "monthly_cap", "gb", "monthly_cap_hint", "reset_day", "schedule",
        "schedule_hint", "preset_always", "preset_evenings", "preset_nights", "hours_selected", "cell_on", "cell_off",
        "portal_note", "inexact", "source_file", "source_config", "source_invalid", "source_unknown",
        "reset_to_config", "cancel", "save", "saving",
        "saved"}},
      {"pairing",
       {"intro", "code", "consent_title", "consent_1", "consent_2", "consent_3", "consent_link", "consent_close",
        "agree", "pair", "pairing", "success"}},
      {"errors",
       {"invalid_code", "consent_required", "code_rejected", "rate_limited", "rate_limited_later", "already_paired",
        "network_error", "api_error", "unavailable", "stale_request", "no_agent", "no_access", "timeout", "failed",
        "empty_schedule", "bandwidth_range", "cap_range", "save_failed", "unknown"}},
      {"duration", {"days_hours", "hours_minutes", "minutes"}},
      {"format", {"time", "datetime"}},
      {"tray", {"sharing", "pause_1h", "pause_morning", "resume", "open", "close"}},
      {"notify",
       {"paused_title", "paused_body", "paused_body_indefinite", "resumed_title", "off_schedule_title",
        "off_schedule_body", "cap_title", "cap_body", "disconnected_title", "disconnected_body", "not_running_title",
        "not_running_body", "reconnected_title", "updated_title", "updated_body"}},
  };
  std::set<std::string> out;
  for (const auto& [group, keys] : groups) {
    // Gives the same dotted form that loading produces, such as "tray.open".
    for (const auto& k : keys) out.insert(group + "." + k);
  }
  return out;
}

TEST(ShippedCatalog, HasEveryKeyInBothLanguagesAndPassesTheCheck) {
  auto cat = LoadBuiltin();
  ASSERT_TRUE(cat.ok()) << cat.error().Message();
  EXPECT_THAT(cat->Languages(), ElementsAre(Language{"en", "English", "en-US"}, Language{"vi", "Tiếng Việt", "vi-VN"}));
  EXPECT_THAT(cat->Check(), IsEmpty());

  const std::set<std::string> want = ExpectedKeys();
  // Pins the size of the list itself. A key typed twice collapses in the set, and a key dropped
  // from the list and both locale files at once would otherwise go unnoticed.
  ASSERT_EQ(want.size(), 152u);
  for (const char* tag : {"en", "vi"}) {
    SCOPED_TRACE(tag);
    const Messages* msgs = cat->MessagesOf(tag);
    // Stops the test here for a missing language, since the loop below dereferences the pointer.
    ASSERT_NE(msgs, nullptr);
    std::set<std::string> got;
    for (const auto& [key, msg] : *msgs) {
      got.insert(key);
      // Every text and every plural form says something.
      if (const auto* text = std::get_if<std::string>(&msg)) {
        // A message is either a text or a Plural; get_if returns null for the second kind, which
        // sends it to the branch that walks the forms.
        EXPECT_FALSE(text->empty()) << key;
      } else {
        for (const auto& [form, text] : std::get<Plural>(msg)) EXPECT_FALSE(text.empty()) << key << "." << form;
      }
    }
    // Equality works both ways: a missing key and one that nobody listed both fail, in each
    // language.
    EXPECT_EQ(got, want);
  }
  // The two plural messages; Vietnamese has only the "other" form.
  for (const char* key : {"limits.hours_selected", "tray.sharing"}) {
    EXPECT_THAT(std::get<Plural>(cat->MessagesOf("en")->at(key)), ::testing::SizeIs(2)) << key;
    const Plural& vi = std::get<Plural>(cat->MessagesOf("vi")->at(key));
    EXPECT_EQ(vi.size(), 1u) << key;
    EXPECT_TRUE(vi.contains("other")) << key;
  }
}

TEST(ShippedCatalog, IsBuiltFromThePlainFiles) {
  // The page serves the same files: what the program carries must be them,
  // byte for byte.
  auto disk = Catalog::LoadFS({{"locales/en.json", ReadDisk("en.json")}, {"locales/vi.json", ReadDisk("vi.json")}},
                              "locales");
  ASSERT_TRUE(disk.ok()) << disk.error().Message();
  auto built = LoadBuiltin();
  ASSERT_TRUE(built.ok());
  // Compares the parsed messages, so a difference in spacing or key order between the two sources
  // would not show.
  for (const char* tag : {"en", "vi"}) EXPECT_EQ(*disk->MessagesOf(tag), *built->MessagesOf(tag)) << tag;
}

TEST(ShippedCatalog, TextsTheLogicSelects) {
  auto cat = LoadBuiltin();
  ASSERT_TRUE(cat.ok());
  // The time is passed as finished text and goes in unchanged; picking the format is left to the
  // caller.
  EXPECT_EQ(cat->T("en", "pill.paused_until", {{"time", std::string("14:05")}}), "Paused until 14:05");
  EXPECT_EQ(cat->T("en", "notify.paused_body_indefinite"), "Until you resume it.");
  EXPECT_EQ(cat->P("en", "tray.sharing", 1), "Sharing · 1 connection");
  EXPECT_EQ(cat->P("en", "tray.sharing", 0), "Sharing · 0 connections");
  // P formats the count for the language before filling it in: 1234 gets a comma in English and,
  // in the next line, a period in Vietnamese.
  EXPECT_EQ(cat->P("en", "limits.hours_selected", 1234), "1,234 hours a week");
  EXPECT_EQ(cat->P("vi", "limits.hours_selected", 1234), "1.234 giờ mỗi tuần");
  EXPECT_EQ(cat->T("vi", "pill.sharing"), "Đang chia sẻ");
  EXPECT_EQ(cat->T("en", "errors.consent_required"), "Tick \"I have read and agree\" to pair.");
}

// ---------------------------------------------------------------------------
// Translating.

TEST(Translate, LookupFallbackAndPlaceholders) {
  const Catalog cat = Small();
  struct Case {
    const char* name;
    // T runs while the table is being built, so the loop at the end only compares.
    std::string got, want;
  };
  // Fallback goes by presence: an absent key moves on to English, while a blank text counts as
  // found and shows as its key. Values are filled in one pass: "{detail} 1234" put into "Pairing
  // failed: {detail}" keeps its own braces and is not filled again. Its 1234 also stays ungrouped
  // because it is text, whereas the integer 1234567 becomes 1.234.567.
  const Case cases[] = {
      {"a key Vietnamese lacks comes from English", cat.T("vi", "app.title"), "Corvane"},
      {"a language the catalog lacks falls back to English", cat.T("fr", "app.title"), "Corvane"},
      {"a missing key shows as the key", cat.T("en", "app.nothing"), "app.nothing"},
      {"a plural message asked for as text shows as the key", cat.T("en", "tray.sharing"), "tray.sharing"},
      {"an empty text shows as the key", cat.T("en", "note.empty"), "note.empty"},
      {"an empty translation shows as the key, not English", cat.T("vi", "note.vi_empty"), "note.vi_empty"},
      {"a placeholder without a value stays", cat.T("en", "errors.failed"), "Pairing failed: {detail}"},
      {"text values as they are", cat.T("en", "errors.failed", {{"detail", std::string("{detail} 1234")}}),
       "Pairing failed: {detail} 1234"},
      {"integers formatted for the language", cat.T("vi", "note.of", {{"used", int64_t{1234567}}, {"cap", int64_t{2}}}),
       "1.234.567 of 2"},
      {"only the named placeholder is filled", cat.T("en", "note.of", {{"cap", std::string("5 GB")}}),
       "{used} of 5 GB"},
      {"a group is no message", cat.T("en", "note"), "note"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Translate, PluralFormsByTheLanguagesRules) {
  const Catalog cat = Small();
  struct Case {
    std::string lang;
    int64_t count;
    std::string want;
  };
  // The form comes from the requested language's rules, the texts from the catalog. For -1 the
  // size 1 selects "one" while the number keeps its sign. Vietnamese has no separate singular, so
  // 1 takes "other". A tag that cannot be read has no rules and takes "other" as well, which gives
  // "1 hours a week".
  const Case cases[] = {
      {"en", 1, "1 hour a week"},
      {"en", -1, "-1 hour a week"},  // the form follows the count's size
      {"en", 0, "0 hours a week"},
      {"en", 2, "2 hours a week"},
      {"en", 1234, "1,234 hours a week"},
      {"vi", 1, "1 giờ mỗi tuần"},
      {"vi", 1234, "1.234 giờ mỗi tuần"},
      {"fr", 1, "1 hour a week"},         // no French: English texts and English numbers, French rules
      {"not a tag", 1, "1 hours a week"},  // no rules: "other"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cat.P(c.lang, "limits.hours_selected", c.count), c.want) << c.lang << " " << c.count;
  }
  // The caller's count wins over the counted one.
  EXPECT_EQ(cat.P("en", "limits.hours_selected", 1, {{"count", std::string("one")}}), "one hour a week");
  // Not a plural message.
  EXPECT_EQ(cat.P("en", "app.title", 1), "app.title");
  // An unknown key and a plain text asked for as a plural give the same answer, the key.
  EXPECT_EQ(cat.P("en", "app.none", 1), "app.none");
}

// Only the grouping mark changes with the language; the minus sign stays in front, so -1234 gives
// -1.234 in Vietnamese.
TEST(Translate, NumbersUseTheLanguagesLocale) {
  const Catalog cat = Small();
  EXPECT_EQ(cat.Number("en", 1234567), "1,234,567");
  EXPECT_EQ(cat.Number("vi", 1234567), "1.234.567");
  EXPECT_EQ(cat.Number("vi", -1234), "-1.234");
  EXPECT_EQ(cat.Number("de", 1234567), "1,234,567");  // not in the catalog: English
}

// ---------------------------------------------------------------------------
// Loading.

TEST(Load, OrderAndMetadata) {
  const std::string meta = R"({"_meta": {"name": "N", "intl": "de-DE"}, "a": "x"})";
  // Only JSON files directly inside the named directory are read. The last three entries would
  // fail to parse, so a successful load shows that they were skipped before parsing.
  auto cat = Load({{"locales/de.json", meta},
                   {"locales/en.json", R"({"_meta": {"name": "English", "intl": "en-US"}})"},
                   {"locales/vi.json", R"({"_meta": {"name": "V", "intl": "vi-VN"}})"},
                   {"locales/sub/fr.json", "not even JSON"},
                   {"locales/README.md", "not a locale"},
                   {"other/es.json", "not ours"}});
  std::vector<std::string> tags;
  for (const auto& l : cat.Languages()) tags.push_back(l.Tag);
  // English leads although "de" sorts before it; the others follow by tag.
  EXPECT_THAT(tags, ElementsAre("en", "de", "vi"));
  EXPECT_TRUE(cat.Has("de"));
  EXPECT_FALSE(cat.Has("fr"));
  // _meta stays among the messages.
  EXPECT_EQ(cat.T("de", "_meta.intl"), "de-DE");
  // The separators come from _meta.intl, here de-DE. The same number came out with commas above,
  // where the catalog had no German.
  EXPECT_EQ(cat.Number("de", 1234567), "1.234.567");
}

TEST(Load, FlatteningGroupsAndPluralObjects) {
  // Nested objects become dotted keys, unless the object is a set of plural forms. That needs an
  // "other" entry, only plural category names as keys and only texts as values.
  auto cat = Load({{"locales/en.json", R"({
    "_meta": {"name": "English", "intl": "en-US"},
    "a": {"b": {"c": "deep"}},
    "only_one": {"one": "1 thing"},
    "odd": {"one": "x", "other": "y", "several": "z"},
    "not_text": {"one": "x", "other": {"more": "y"}},
    "plural": {"zero": "none", "other": "many"}
  })"}});
  // A reference into cat, which must stay alive as long as m is used.
  const Messages& m = *cat.MessagesOf("en");
  EXPECT_EQ(std::get<std::string>(m.at("a.b.c")), "deep");
  // Without "other", with a key that is no plural category, or with a value
  // that is no text, an object is a group.
  EXPECT_EQ(std::get<std::string>(m.at("only_one.one")), "1 thing");
  EXPECT_EQ(std::get<std::string>(m.at("odd.several")), "z");
  EXPECT_EQ(std::get<std::string>(m.at("not_text.other.more")), "y");
  // "zero" is kept because it is a plural category, even though English rules never select it;
  // "one" may be absent.
  EXPECT_EQ(std::get<Plural>(m.at("plural")), (Plural{{"zero", "none"}, {"other", "many"}}));
}

TEST(Load, FaultsNameTheFile) {
  const std::string en = R"({"_meta": {"name": "English", "intl": "en-US"}})";
  struct Case {
    const char* name;
    Files files;
    // The start of the message. Where it ends in a colon and a space, a reason follows that is
    // left open, so the JSON library's own wording is not pinned.
    std::string want;
  };
  // A fault inside a file is named by its full dotted key, such as _meta.rtl. A _meta.name of
  // {"other": "E"} loads as a plural and not as a text, so it counts as lacking. File names must
  // be proper tags with a hyphen: en_US is refused here, although Match accepts that form from the
  // system.
  const Case cases[] = {
      {"a number where a message belongs",
       {{"locales/en.json", R"({"_meta": {"name": "E", "intl": "en"}, "pill": {"sharing": 5}})"}},
       "i18n: locales/en.json: pill.sharing: messages are strings or objects, not number"},
      {"a list", {{"locales/en.json", R"({"_meta": {"name": "E", "intl": "en"}, "a": []})"}},
       "i18n: locales/en.json: a: messages are strings or objects, not array"},
      {"a boolean inside a group",
       {{"locales/en.json", en}, {"locales/vi.json", R"({"_meta": {"name": "V", "intl": "vi", "rtl": false}})"}},
       "i18n: locales/vi.json: _meta.rtl: messages are strings or objects, not boolean"},
      {"null", {{"locales/en.json", R"({"_meta": {"name": "E", "intl": "en"}, "x": null})"}},
       "i18n: locales/en.json: x: messages are strings or objects, not null"},
      {"no _meta", {{"locales/en.json", R"({"app": {"title": "Corvane"}})"}},
       "i18n: locales/en.json lacks _meta.name or _meta.intl"},
      {"an empty _meta.intl", {{"locales/en.json", R"({"_meta": {"name": "E", "intl": ""}})"}},
       "i18n: locales/en.json lacks _meta.name or _meta.intl"},
      {"_meta.name as a plural object",
       {{"locales/en.json", R"({"_meta": {"name": {"other": "E"}, "intl": "en"}})"}},
       "i18n: locales/en.json lacks _meta.name or _meta.intl"},
      {"not JSON", {{"locales/en.json", "{\"a\": "}}, "i18n: locales/en.json: invalid JSON: "},
      {"not an object", {{"locales/en.json", "[1]"}}, "i18n: locales/en.json: want a JSON object, got array"},
      {"a name that is no tag", {{"locales/en.json", en}, {"locales/en_US.json", en}},
       "i18n: locales/en_US.json is not named by a language tag: "},
      {"no English", {{"locales/vi.json", R"({"_meta": {"name": "V", "intl": "vi-VN"}})"}}, "i18n: no en.json"},
      {"nothing at all", {}, "i18n: no en.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Catalog::LoadFS(c.files, "locales");
    // An ASSERT, since error() is read next and there is none to read after a successful load.
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.want));
  }
}

// ---------------------------------------------------------------------------
// Choosing a language.

TEST(Match, PreferencesToCatalogLanguage) {
  const Catalog cat = Small();
  struct Case {
    std::vector<std::string> prefs;
    std::string want;
  };
  // Preferences are tried in order and the first the catalog can serve wins. For "vi_VN.UTF-8" the
  // encoding is dropped and the region gives way to plain "vi". C does not count as a wish for
  // English: with "vi" after it the answer is "vi", and alone it ends at the English default.
  // Unreadable and empty entries are passed over.
  const Case cases[] = {
      {{"vi_VN.UTF-8"}, "vi"},
      {{"vi-VN"}, "vi"},
      {{"en-GB"}, "en"},
      {{"C"}, "en"},
      {{"POSIX"}, "en"},
      {{"C.UTF-8", "vi"}, "vi"},
      {{"fr-FR"}, "en"},
      {{"fr-FR", "vi"}, "vi"},
      {{"en-US", "vi"}, "en"},
      {{"vi", "en"}, "vi"},
      {{"de_DE@euro", "vi_VN"}, "vi"},
      {{"", "not_a tag!", "vi"}, "vi"},
      {{}, "en"},
  };
  for (const Case& c : cases) EXPECT_EQ(cat.Match(c.prefs), c.want) << ::testing::PrintToString(c.prefs);
}

TEST(Match, SystemPreferencesFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> want;
  };
  // LANGUAGE is a list split at colons, with empty parts dropped. After it comes one more value,
  // the first of LC_ALL, LC_MESSAGES and LANG that is not empty. In the first row LC_ALL is blank,
  // so de_DE.UTF-8 is taken and es_ES.UTF-8 is not. The values stay raw, encoding included, as
  // Match can read them.
  const Case cases[] = {
      {{{"LANGUAGE", "vi:en_GB::fr"}, {"LC_ALL", ""}, {"LC_MESSAGES", "de_DE.UTF-8"}, {"LANG", "es_ES.UTF-8"}},
       {"vi", "en_GB", "fr", "de_DE.UTF-8"}},
      {{{"LC_ALL", "vi_VN.UTF-8"}, {"LANG", "en_US.UTF-8"}}, {"vi_VN.UTF-8"}},
      {{{"LANG", "C.UTF-8"}}, {"C.UTF-8"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // Stands in for the process environment, so the result does not depend on the machine. An
    // unset variable reads as an empty text, the same as a blank one.
    auto env = [&c](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(OSLanguages(env), c.want);
  }
}

// ---------------------------------------------------------------------------
// Checking a translation.

TEST(Check, ReportsEveryKindOfFault) {
  // Each key is there for one fault, or for something that must pass. a.ok passes because
  // placeholders are compared as sets, so using {x} twice is no difference.
  const std::string en = R"({
    "_meta": {"name": "English", "intl": "en-US"},
    "a": {"missing": "m", "type": "t", "blank": "b", "ph": "{count} {unit}", "ok": "{x}"},
    "p": {"plural": {"one": "{count} thing", "other": "{count} things"},
          "as_text": {"one": "1", "other": "{count}"}}
  })";
  // Two spaces count as empty. The additional key under _meta is not reported, while a.extra is,
  // and each plural form is checked on its own: "one" is blank and "other" has a {unit} that
  // English lacks.
  const std::string vi = R"({
    "_meta": {"name": "V", "intl": "vi-VN", "extra": "meta keys are not compared"},
    "a": {"type": {"other": "x"}, "blank": "  ", "ph": "{count}", "ok": "{x} {x}", "extra": "e"},
    "p": {"plural": {"one": " ", "other": "{count} {unit}"}, "as_text": "{count}"}
  })";
  auto cat = Load({{"locales/en.json", en}, {"locales/vi.json", vi}});
  EXPECT_THAT(cat.Check(), UnorderedElementsAre("vi: a.blank is empty", "vi: a.missing is missing",
                                                "vi: a.ph has placeholders {count}, want {count,unit}",
                                                "vi: a.type must be a string", "vi: p.as_text must be a plural object",
                                                "vi: p.plural.one is empty",
                                                "vi: p.plural.other has placeholders {count,unit}, want {count}",
                                                "vi: a.extra is not in en.json"));
  // Languages in order, keys sorted within each part.
  EXPECT_EQ(cat.Check().front(), "vi: a.blank is empty");
  // Additional keys form a part of their own after the comparison with English. In one sorted list
  // a.extra would stand second, right after a.blank.
  EXPECT_EQ(cat.Check().back(), "vi: a.extra is not in en.json");
}

TEST(Check, PlaceholderNames) {
  // Names come back sorted and without repeats. The pair {} has no name, the hyphen in {x-y} is
  // not allowed in one, and {d is never closed, so all three are ignored; {{c}} still yields c
  // from its inner braces.
  EXPECT_THAT(Placeholders("{b} {a} {b} {a_1} {} {x-y} {{c}} {d"), ElementsAre("a", "a_1", "b", "c"));
}

}  // namespace
}  // namespace corvane::desktop::i18n
