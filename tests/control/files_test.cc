/*
 * Checks the JSON files of a control directory in both directions: what each writer puts on disk,
 * often byte for byte, and what the matching reader makes of good, missing, damaged or oversized
 * input. Pause, limits, status and pairing cases share one fixture, which gives a test its own
 * temporary directory. The status record is also tested in memory, by encoding a filled Status and
 * parsing text back. Pairing follows a handover: a request is written, taken once and removed,
 * then answered by a result file. The last cases cover creating the directory itself.
 */
#include "control/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/file.h"
#include "test_support.h"

namespace corvane::control {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The parse result is dereferenced without a check, so pass only well-formed RFC 3339 literals; a
// zero time is written as Time() instead.
Time At(std::string_view text) { return *ParseRFC3339(text); }

// Fixture that owns one temporary directory per test. The aliases further down (PauseFile,
// LimitsFile, StatusFile, PairingFiles, StateDir) are all this same class, so a change here
// reaches every TEST_F in the file; they only give the suites their names.
class ControlDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_support::MakeTempDir("corvane-control").string();
  }
  // gtest runs this after a failed ASSERT too, so an aborted test still gives up its directory
  // with whatever was left in it.
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(std::string_view name) const { return JoinPath(dir_, name); }
  // The stream is a temporary that is closed at the end of the statement, so the data is on disk
  // before the caller's next line. Binary mode keeps sizes and newlines exact on Windows, which
  // the size limit cases depend on.
  void Put(std::string_view name, const std::string& data) const {
    std::ofstream(Path(name), std::ios::binary) << data;
  }
  // A file that can't be opened yields an empty string, not a failure, so use Exists to show that
  // a file is absent.
  std::string Get(std::string_view name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Looks at the name itself and doesn't follow links: a symbolic link counts as present even when
  // its target is gone.
  bool Exists(std::string_view name) const { return fs::exists(fs::symlink_status(Path(name))); }

  std::string dir_;
};

// ---------------------------------------------------------------------------
// pause.json

using PauseFile = ControlDir;

TEST_F(PauseFile, PauseWritesSinceAndOnlyANonZeroUntil) {
  const Time now = At("2026-03-01T10:00:00Z");
  // An Error is true when something failed, hence ASSERT_FALSE for success. The zero Time() as end
  // means a pause without an end, and then no "until" key is written.
  ASSERT_FALSE(Pause(dir_, now, Time()));
  EXPECT_EQ(Get("pause.json"), "{\n  \"since\": \"2026-03-01T10:00:00Z\"\n}\n");
  if (test_support::kHasPermissionBits) {
    EXPECT_EQ(Stat(Path("pause.json"))->Perm(), 0600u);
  }

  // A second pause replaces the first.
  ASSERT_FALSE(Pause(dir_, now, At("2026-03-01T11:30:00.5Z")));
  // The half second survives as ".5", with no padding zeros, and the old file without "until" is
  // fully replaced.
  EXPECT_EQ(Get("pause.json"),
            "{\n  \"since\": \"2026-03-01T10:00:00Z\",\n  \"until\": \"2026-03-01T11:30:00.5Z\"\n}\n");
  auto [state, err] = ReadPause(dir_);
  ASSERT_FALSE(err);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (PauseState{now, At("2026-03-01T11:30:00.5Z")}));
}

TEST_F(PauseFile, PauseEndMustBeLaterThanNow) {
  const Time now = At("2026-03-01T10:00:00Z");
  // The end has to be strictly later: an end equal to now is refused just like one a second
  // earlier, and the refusal comes before anything is written.
  for (Time until : {now, now - std::chrono::seconds(1)}) {
    Error err = Pause(dir_, now, until);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "agent: pause end is in the past");
    EXPECT_FALSE(Exists("pause.json"));
  }
}

TEST_F(PauseFile, PauseCreatesAPrivateDirectory) {
  // Neither "a" nor "a/control" exists yet, so Pause has to create the parent as well; the mode is
  // checked on the last directory only.
  const std::string sub = Path("a/control");
  ASSERT_FALSE(Pause(sub, At("2026-03-01T10:00:00Z"), Time()));
  EXPECT_TRUE(fs::exists(JoinPath(sub, "pause.json")));
  if (test_support::kHasPermissionBits) {
    EXPECT_EQ(Stat(sub)->Perm(), 0700u);
  }
}

TEST_F(PauseFile, ResumeTwice) {
  ASSERT_FALSE(Pause(dir_, At("2026-03-01T10:00:00Z"), Time()));
  // The value tells whether there was a pause to lift. Resuming again is no error, it just returns
  // false, and a missing file then reads as no state and no error.
  auto first = Resume(dir_);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  auto second = Resume(dir_);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
  auto [state, err] = ReadPause(dir_);
  EXPECT_FALSE(err);
  EXPECT_FALSE(state);
}

// Anything but a good file pauses: the error comes with an open-ended state.
TEST_F(PauseFile, UnreadablePauseFileMeansOpenEndedPause) {
  // Only one case needs a link, but the table is run as a whole, so the whole test is skipped
  // where links can't be made.
  if (!test_support::CanMakeSymlinks()) GTEST_SKIP() << test_support::kNoSymlinks;
  const struct {
    const char* what;
    std::function<void()> make;
    const char* want;
  } cases[] = {
      {"invalid JSON", [this] { Put("pause.json", "{\"since\": "); }, "agent: pause.json: invalid JSON: "},
      {"wrong type", [this] { Put("pause.json", "{\"since\": 5}"); },
       "agent: pause.json: \"since\": want a time text, got number"},
      {"bad time", [this] { Put("pause.json", "{\"until\": \"tomorrow\"}"); }, "agent: pause.json: \"until\": "},
      {"not an object", [this] { Put("pause.json", "[]"); }, "agent: pause.json: want a JSON object, got array"},
      {"a symbolic link",
       [this] {
         // The target is a valid JSON object, so the link itself is the only thing left to object
         // to.
         Put("real.json", "{}");
         test_support::MakeSymlink(Path("real.json"), Path("pause.json"));
       },
       "pause.json is not a regular file"},
      {"a directory", [this] { fs::create_directory(Path("pause.json")); }, "pause.json is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case left, which may be a directory or a link; remove_all deletes a
    // link without touching its target.
    fs::remove_all(Path("pause.json"));
    c.make();
    auto [state, err] = ReadPause(dir_);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Message(), HasSubstr(c.want));
    ASSERT_TRUE(state);
    // The state is present but all zero. Its zero end is what makes Active report a pause at a
    // date years later, so a damaged file can't switch sharing back on by itself.
    EXPECT_EQ(*state, PauseState{});
    EXPECT_TRUE(Active(state, At("2030-01-01T00:00:00Z")));
  }
}

TEST(PauseStateActive, UntilDecides) {
  const Time now = At("2026-03-01T10:00:00Z");
  EXPECT_FALSE(Active(std::nullopt, now));
  EXPECT_TRUE(Active(PauseState{now, Time()}, now));
  EXPECT_TRUE(Active(PauseState{now, now + std::chrono::seconds(1)}, now));
  // The end is exclusive: at the very instant of "until" the pause is over. That agrees with
  // Pause, which refuses an end equal to now.
  EXPECT_FALSE(Active(PauseState{now, now}, now));
}

// ---------------------------------------------------------------------------
// limits.json

using LimitsFile = ControlDir;

TEST_F(LimitsFile, PresentKeysAreWrittenEvenWhenZeroOrEmpty) {
  // The limits are optional values, so a present 0 or an empty list is a setting of its own and
  // must come back as present, not as unset.
  LocalLimits l;
  l.MaxMbps = 0;
  l.MonthlyGB = 12.75;
  l.MonthlyResetDay = 15;
  l.Schedule = std::vector<std::string>{};
  l.UpdatedAt = At("2026-03-01T10:00:00Z");
  ASSERT_FALSE(WriteLimits(dir_, l));
  EXPECT_EQ(Get("limits.json"),
            "{\n"
            "  \"max_mbps\": 0,\n"
            "  \"monthly_gb\": 12.75,\n"
            "  \"monthly_reset_day\": 15,\n"
            "  \"schedule\": [],\n"
            "  \"updated_at\": \"2026-03-01T10:00:00Z\"\n"
            "}\n");
  auto back = ReadLimits(dir_);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_TRUE(*back);
  EXPECT_EQ((*back)->MaxMbps, 0.0);
  EXPECT_EQ((*back)->MonthlyGB, 12.75);
  EXPECT_EQ((*back)->MonthlyResetDay, 15);
  EXPECT_EQ((*back)->Schedule, std::vector<std::string>{});

  // Absent fields are left out, the schedule included.
  ASSERT_FALSE(WriteLimits(dir_, LocalLimits{}));
  EXPECT_EQ(Get("limits.json"), "{}\n");
  back = ReadLimits(dir_);
  ASSERT_TRUE(back.ok());
  // Each operand tests whether the optional holds a value, not what the value is; a stored 0 would
  // make this fail.
  EXPECT_FALSE((*back)->MaxMbps || (*back)->MonthlyGB || (*back)->MonthlyResetDay || (*back)->Schedule);
}

TEST_F(LimitsFile, InvalidRecordIsNotWritten) {
  LocalLimits l;
  // Twice the upper bound of 100000. The check runs before writing, so no file appears.
  l.MaxMbps = 200000;
  Error err = WriteLimits(dir_, l);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "max_mbps must be between 0 and 100000");
  EXPECT_FALSE(Exists("limits.json"));
}

TEST_F(LimitsFile, ReadMissingLargeAndClear) {
  // A missing file is a normal answer: success with an empty optional.
  auto r = ReadLimits(dir_);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);

  const std::string head = "{\"max_mbps\": 5";
  // Fills the file to exactly the limit: 14 bytes of head, 65521 spaces and the closing brace make
  // 65536, which must still be read.
  std::string padded = head + std::string(65536 - head.size() - 1, ' ') + "}";
  ASSERT_EQ(padded.size(), 65536u);
  Put("limits.json", padded);
  r = ReadLimits(dir_);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->MaxMbps, 5.0);

  // One trailing space brings it to 65537 bytes. The JSON is still valid, so the size alone causes
  // the refusal.
  Put("limits.json", padded + " ");
  r = ReadLimits(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "agent: limits.json is larger than 65536 bytes");

  // Clearing works on the oversized file that ReadLimits has just refused, and reports true
  // because a file was there; the second call finds none and reports false.
  auto cleared = ClearLimits(dir_);
  ASSERT_TRUE(cleared.ok());
  EXPECT_TRUE(*cleared);
  cleared = ClearLimits(dir_);
  ASSERT_TRUE(cleared.ok());
  EXPECT_FALSE(*cleared);
}

// ---------------------------------------------------------------------------
// status.json

Status FullStatus() {
  // Fills the record so that nearly all keys show up in the encoded text. Phase stays unset, and a
  // few strings and times are left empty on purpose, to show which keys are dropped when empty.
  Status s;
  s.UpdatedAt = At("2026-03-01T10:00:00.25Z");
  s.PID = 4242;
  s.Version = "0.1.0-beta";
  s.Connected = true;
  s.DeviceID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  s.Sharing = "paused";
  s.SharingChangesAt = At("2026-03-01T11:00:00Z");
  s.ActiveStreams = 3;
  s.MaxStreams = 64;
  s.MaxBytesPerSec = 1250000;
  s.Schedule = "mon-fri 18:00-23:00";
  s.Monthly = {At("2026-03-01T00:00:00Z"), At("2026-04-01T00:00:00Z"), 1000, 5000000000};
  s.ConnectedSince = At("2026-03-01T09:00:00Z");
  s.LastPongAt = At("2026-03-01T09:59:58Z");
  s.RateBytesPerSec = 2048;
  s.Today = {At("2026-03-01T00:00:00Z"), 500};
  s.Local = {"file", 10, 5, 1, std::vector<std::string>{"mon-fri 18:00-23:00"}};
  // Set by position, so reordering fields of the struct can shift values without a compile error.
  // The zero reset day and the empty schedule are expected in the output, unlike empty strings in
  // the peer and update parts.
  s.Portal = PortalLimitsView{20, 100, 0.5, 0, std::vector<std::string>{}, true, "bad entry",
                              At("2026-03-01T09:00:01Z")};
  s.Sources = {"local", "portal", "both", "none"};
  // The empty third string and the zero time leave no key behind: the expected "peer" object goes
  // from "country" straight to "isp" and ends with "asn".
  s.Peer = PeerView{"203.0.113.7", "DE", "", "Example ISP", 64500, Time()};
  s.LimitsError = "limits broken";
  s.PauseError = "pause broken";
  s.PairingAPI = true;
  s.Update = UpdateInfo{true, "", At("2026-03-01T08:00:00Z"), "up_to_date", ""};
  return s;
}

TEST(StatusRecord, KeysInOrderWithTheirOmissionRules) {
  // Compares the whole text, so key order, two-space indentation and the final newline are all
  // fixed here. A new Status field that is written when empty changes this text as well as the
  // waiting status below.
  EXPECT_EQ(EncodeJSON(FullStatus()),
            R"({
  "updated_at": "2026-03-01T10:00:00.25Z",
  "pid": 4242,
  "version": "0.1.0-beta",
  "connected": true,
  "device_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "sharing": "paused",
  "sharing_changes_at": "2026-03-01T11:00:00Z",
  "active_streams": 3,
  "max_streams": 64,
  "max_bytes_per_sec": 1250000,
  "schedule": "mon-fri 18:00-23:00",
  "monthly": {
    "period_start": "2026-03-01T00:00:00Z",
    "period_end": "2026-04-01T00:00:00Z",
    "used_bytes": 1000,
    "cap_bytes": 5000000000
  },
  "connected_since": "2026-03-01T09:00:00Z",
  "last_pong_at": "2026-03-01T09:59:58Z",
  "rate_bytes_per_sec": 2048,
  "today": {
    "start": "2026-03-01T00:00:00Z",
    "used_bytes": 500
  },
  "local_limits": {
    "source": "file",
    "max_mbps": 10,
    "monthly_gb": 5,
    "monthly_reset_day": 1,
    "schedule": [
      "mon-fri 18:00-23:00"
    ]
  },
  "portal_limits": {
    "max_mbps": 20,
    "max_streams": 100,
    "monthly_gb": 0.5,
    "monthly_reset_day": 0,
    "schedule": [],
    "paused": true,
    "schedule_error": "bad entry",
    "updated_at": "2026-03-01T09:00:01Z"
  },
  "limit_sources": {
    "bandwidth": "local",
    "streams": "portal",
    "monthly": "both",
    "schedule": "none"
  },
  "peer": {
    "public_ip": "203.0.113.7",
    "country": "DE",
    "isp": "Example ISP",
    "asn": 64500
  },
  "limits_error": "limits broken",
  "pause_error": "pause broken",
  "pairing_api": true,
  "update": {
    "auto": true,
    "last_check": "2026-03-01T08:00:00Z",
    "result": "up_to_date"
  }
}
)");
}

TEST(StatusRecord, WithoutPortalPeerOrUpdater) {
  Status s;
  s.Sharing = "active";
  s.Schedule = "always";
  // The schedule is present but empty and must be written as []; a schedule that isn't set is
  // written as null, as the waiting status shows.
  s.Local = {"config", 0, 0, 1, std::vector<std::string>{}};
  std::string json = EncodeJSON(s);
  EXPECT_THAT(json, Not(HasSubstr("portal_limits")));
  EXPECT_THAT(json, Not(HasSubstr("\"peer\"")));
  EXPECT_THAT(json, Not(HasSubstr("\"update\"")));
  EXPECT_THAT(json, Not(HasSubstr("device_id")));
  EXPECT_THAT(json, HasSubstr("    \"schedule\": []\n"));
}

TEST(StatusRecord, ReadsBackWhatWasWritten) {
  // The default record covers the other extreme: zero times, unset optional parts and a null
  // schedule must also come back equal to what was encoded.
  for (const Status& s : {FullStatus(), Status{}}) {
    auto back = ParseStatus(EncodeJSON(s));
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(*back, s);
  }
}

// Readers ignore unknown keys and leave absent or null keys at zero; a value
// of the wrong type is an error naming its key.
TEST(StatusRecord, LenientReading) {
  // A null "peer" leaves the optional part unset, while an "update" object sets it even with an
  // unknown key inside. "monthly" may be partial: its other fields keep their zero values.
  auto s = ParseStatus(R"({"pid": 7, "future_key": {"x": [1, 2]}, "version": null, "monthly": {"used_bytes": 9},
                           "peer": null, "update": {"auto": true, "new": 1}})");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->PID, 7);
  EXPECT_EQ(s->Version, "");
  EXPECT_EQ(s->Monthly.UsedBytes, 9);
  EXPECT_FALSE(s->Peer);
  ASSERT_TRUE(s->Update);
  EXPECT_TRUE(s->Update->Auto);

  // A negative zero reads as zero, so what is written back reads the same.
  s = ParseStatus(R"({"local_limits": {"max_mbps": -0.0}})");
  ASSERT_TRUE(s.ok());
  // The comma right after the 0 rules out other numbers, and "-0" wouldn't match either.
  EXPECT_THAT(EncodeJSON(*s), HasSubstr("\"max_mbps\": 0,"));

  // Nested keys are named by their dotted path. Two range errors differ: 9223372036854775808 is
  // 2^63, one more than a signed 64-bit integer holds, while 4294967296 is 2^32, which is read as
  // an integer but doesn't fit the reset day. A bad list element is reported under the list's key,
  // without its index. Empty text and a second value after the first both count as invalid JSON.
  const struct {
    const char* json;
    const char* want;
  } bad[] = {
      {R"({"pid": "7"})", "agent: status.json: \"pid\": want an integer, got string"},
      {R"({"pid": 1.5})", "agent: status.json: \"pid\": want an integer, got number"},
      {R"({"pid": 9223372036854775808})", "agent: status.json: \"pid\": want a smaller integer, got number"},
      {R"({"monthly": {"cap_bytes": true}})",
       "agent: status.json: \"monthly.cap_bytes\": want an integer, got boolean"},
      {R"({"peer": {"asn": -1}})", "agent: status.json: \"peer.asn\": want a non-negative integer, got number"},
      {R"({"local_limits": {"monthly_reset_day": 4294967296}})",
       "agent: status.json: \"local_limits.monthly_reset_day\": integer 4294967296 out of range"},
      {R"({"local_limits": {"schedule": ["a", 1]}})",
       "agent: status.json: \"local_limits.schedule\": want a list of strings, got number"},
      {R"({"today": []})", "agent: status.json: \"today\": want an object, got array"},
      {R"({"connected": 1})", "agent: status.json: \"connected\": want true or false, got number"},
      {"", "agent: status.json: invalid JSON: "},
      {"{} {}", "agent: status.json: invalid JSON: "},
  };
  for (const auto& c : bad) {
    auto r = ParseStatus(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    // Compares the beginning only, since the invalid JSON messages go on with the parser's own
    // detail.
    EXPECT_THAT(r.error().Message(), StartsWith(c.want)) << c.json;
  }
}

using StatusFile = ControlDir;

TEST_F(StatusFile, WaitingStatusHasOnlyThePhase) {
  ASSERT_FALSE(WriteWaitingStatus(dir_, "unpaired", "0.1.0-beta", true, At("2026-03-01T10:00:00Z")));
  // The process ID differs on each run, so it is spliced into the expected text. Zero times inside
  // "monthly" and "today" are written out as year 1, whereas the unset connection times are left
  // out.
  EXPECT_EQ(Get("status.json"), R"({
  "updated_at": "2026-03-01T10:00:00Z",
  "pid": )" + std::to_string(::getpid()) + R"(,
  "version": "0.1.0-beta",
  "connected": false,
  "sharing": "unpaired",
  "active_streams": 0,
  "max_streams": 0,
  "max_bytes_per_sec": 0,
  "schedule": "always",
  "monthly": {
    "period_start": "0001-01-01T00:00:00Z",
    "period_end": "0001-01-01T00:00:00Z",
    "used_bytes": 0,
    "cap_bytes": 0
  },
  "phase": "unpaired",
  "rate_bytes_per_sec": 0,
  "today": {
    "start": "0001-01-01T00:00:00Z",
    "used_bytes": 0
  },
  "local_limits": {
    "source": "",
    "max_mbps": 0,
    "monthly_gb": 0,
    "monthly_reset_day": 0,
    "schedule": null
  },
  "limit_sources": {
    "bandwidth": "",
    "streams": "",
    "monthly": "",
    "schedule": ""
  },
  "pairing_api": true
}
)");
  auto s = ReadStatus(dir_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Phase, "unpaired");
  // The null schedule reads back as unset, not as an empty list.
  EXPECT_FALSE(s->Local.Schedule);
}

TEST_F(StatusFile, ReadErrorsAreUnchangedDecodingErrorsNamed) {
  auto s = ReadStatus(dir_);
  ASSERT_FALSE(s.ok());
  // The file system error is passed through unwrapped, so a caller can tell a missing status from
  // a damaged one; only decoding errors get the "agent: status.json" prefix.
  EXPECT_TRUE(IsNotExist(s.error()));
  EXPECT_NE(As<PathError>(s.error()), nullptr);

  Put("status.json", "not json");
  s = ReadStatus(dir_);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Message(), StartsWith("agent: status.json: invalid JSON"));
}

// ---------------------------------------------------------------------------
// pair-request.json and pair-result.json

TEST(PairingCode, Normalization) {
  // Spaces and hyphens are dropped, letters are raised to upper case, and exactly eight ASCII
  // letters or digits must remain: "  abcd-1234 " becomes "abcd1234", then "ABCD1234". An
  // underscore isn't skipped as a separator but refused, and the last case has eight characters
  // but nine bytes, the final one not being ASCII.
  const struct {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"  abcd-1234 ", "ABCD1234"}, {"AB CD 12 34", "ABCD1234"}, {"abcd1234", "ABCD1234"},
      {"abcd123", nullptr},         {"abcd12345", nullptr},      {"abcd_234", nullptr},
      {"abcd123\xC3\xA9", nullptr},
  };
  for (const auto& c : cases) {
    auto r = NormalizePairingCode(c.in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_TRUE(Is(r.error(), kBadPairingCode));
    }
  }
}

TEST(PairingRequestID, SixteenLowerCaseHexDigits) {
  std::string a = NewRequestID(), b = NewRequestID();
  // Not MatchesRegex: gtest's own regex on Windows knows no [] or {}.
  EXPECT_EQ(a.size(), 16u) << a;
  // npos means that no character outside the set was found; upper-case digits would be caught
  // here.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

using PairingFiles = ControlDir;

TEST_F(PairingFiles, RequestIsCheckedThenReplacesTheOldResult) {
  Put("pair-result.json", "{\"id\": \"old\"}");
  PairingRequest req{"0123456789abcdef", " abcd-1234", "", "en", At("2026-03-01T10:00:00Z")};

  // The code is acceptable here, so the missing consent version alone causes the refusal. A
  // refused request changes nothing on disk: the old result stays and no request appears.
  Error err = RequestPairing(dir_, req);
  EXPECT_TRUE(Is(err, kConsentRequired));
  EXPECT_EQ(err.Message(), "agent: pairing requires the owner's consent");
  EXPECT_TRUE(Exists("pair-result.json"));
  EXPECT_FALSE(Exists("pair-request.json"));

  req.ConsentVersion = "agent-v1";
  req.Code = "abc";
  EXPECT_TRUE(Is(RequestPairing(dir_, req), kBadPairingCode));
  EXPECT_FALSE(Exists("pair-request.json"));

  req.Code = " abcd-1234";
  ASSERT_FALSE(RequestPairing(dir_, req));
  // An accepted request removes the old result, so a reader that waits for the answer can't pick
  // up the previous one.
  EXPECT_FALSE(Exists("pair-result.json"));
  // The code is checked in its normalized form but stored as it was typed, leading space included,
  // so whoever takes the request must normalize it again.
  EXPECT_EQ(Get("pair-request.json"), R"({
  "id": "0123456789abcdef",
  "code": " abcd-1234",
  "consent_version": "agent-v1",
  "lang": "en",
  "requested_at": "2026-03-01T10:00:00Z"
}
)");

  auto taken = TakePairRequest(dir_);
  ASSERT_TRUE(taken.ok());
  ASSERT_TRUE(*taken);
  EXPECT_EQ(**taken, req);
  EXPECT_FALSE(Exists("pair-request.json"));
  // Taking consumes the request: the next call succeeds with an empty optional.
  taken = TakePairRequest(dir_);
  ASSERT_TRUE(taken.ok());
  EXPECT_FALSE(*taken);
}

TEST_F(PairingFiles, TakeCutsTheIDTo64Bytes) {
  // An overlong ID is shortened, not refused. The request also carries no consent version and is
  // still returned, so TakePairRequest doesn't repeat the check that RequestPairing makes.
  Put("pair-request.json", "{\"id\": \"" + std::string(100, 'x') + "\", \"code\": \"ABCD1234\"}");
  auto taken = TakePairRequest(dir_);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ((**taken).ID, std::string(64, 'x'));
}

TEST_F(PairingFiles, UnreadableRequestIsDeletedAndReported) {
  if (!test_support::CanMakeSymlinks()) GTEST_SKIP() << test_support::kNoSymlinks;
  // Three ways to be unreadable: JSON that is cut off, 70000 bytes where 65536 are allowed, and a
  // link to an otherwise valid file.
  for (const auto& make : std::vector<std::function<void()>>{
           [this] { Put("pair-request.json", "{\"id\": "); },
           [this] { Put("pair-request.json", std::string(70000, ' ')); },
           [this] {
             Put("elsewhere.json", "{}");
             test_support::MakeSymlink(Path("elsewhere.json"), Path("pair-request.json"));
           },
       }) {
    make();
    auto taken = TakePairRequest(dir_);
    ASSERT_FALSE(taken.ok());
    EXPECT_FALSE(Exists("pair-request.json"));
    // The bad request went away with the first report, so the same error isn't raised again on
    // every call.
    taken = TakePairRequest(dir_);
    ASSERT_TRUE(taken.ok());
    EXPECT_FALSE(*taken);
  }
  EXPECT_TRUE(Exists("elsewhere.json"));  // the link was removed, not its target
}

// The request is claimed (renamed away) before it is read: one the desktop
// writes meanwhile stays under the public name for the next call, and the
// claimed copy leaves nothing behind.
TEST_F(PairingFiles, RequestWrittenWhileOneIsTakenIsKept) {
  const PairingRequest first{"first", "ABCD1234", "agent-v1", "", At("2026-03-01T10:00:00Z")};
  const PairingRequest second{"second", "EFGH5678", "agent-v1", "vi", At("2026-03-01T10:00:01Z")};
  ASSERT_FALSE(RequestPairing(dir_, first));
  std::vector<std::string> steps;
  // The callback runs between the renaming and the reading, which makes the race repeatable: the
  // second request is written under the public name at just that moment. The ASSERT inside leaves
  // only the lambda, not the test.
  auto taken = TakePairRequest(dir_, [&](std::string_view step) {
    steps.emplace_back(step);
    ASSERT_FALSE(RequestPairing(dir_, second));
  });
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  // Had the file been read by its public name, this would be the second request, and the first
  // would be lost.
  EXPECT_EQ(**taken, first);
  EXPECT_EQ(steps, std::vector<std::string>{"claimed"});

  taken = TakePairRequest(dir_);
  ASSERT_TRUE(taken.ok());
  ASSERT_TRUE(*taken);
  EXPECT_EQ(**taken, second);
  EXPECT_TRUE(fs::is_empty(dir_)) << "a claimed copy was left behind";
}

TEST_F(PairingFiles, OversizedOrIrregularRequestsAreNamedAsTheDesktopWroteThem) {
  Put("pair-request.json", std::string(65537, ' '));
  auto taken = TakePairRequest(dir_);
  ASSERT_FALSE(taken.ok());
  // The message gives the public file name although the file was renamed before it was read.
  EXPECT_EQ(taken.error().Message(), "agent: pair-request.json is larger than 65536 bytes");

  // The refused request is already gone, in which case fs::remove just returns false.
  fs::remove(Path("pair-request.json"));
  // A directory cannot be removed as a request: it stays, reported each time.
  fs::create_directory(Path("pair-request.json"));
  // The second round shows that the directory is back under its public name after the first, and
  // that the error names that path.
  for (int i = 0; i < 2; ++i) {
    taken = TakePairRequest(dir_);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().Message(), Path("pair-request.json") + " is not a regular file");
  }
  fs::remove(Path("pair-request.json"));
  // Nothing may remain under the temporary name either, after the refused file or after the two
  // tries with the directory.
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(PairingFiles, ResultRoundTrip) {
  auto none = ReadPairResult(dir_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  // The empty third field leaves no key in the expected text, while "ok" is written even when
  // false.
  PairingResult res{"0123456789abcdef", false, "", "rate_limited", "wait", 120, At("2026-03-01T10:00:05Z")};
  ASSERT_FALSE(WritePairResult(dir_, res));
  EXPECT_EQ(Get("pair-result.json"), R"({
  "id": "0123456789abcdef",
  "ok": false,
  "error": "rate_limited",
  "message": "wait",
  "retry_after_sec": 120,
  "finished_at": "2026-03-01T10:00:05Z"
}
)");
  auto back = ReadPairResult(dir_);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(**back, res);

  Put("pair-result.json", "{\"ok\": \"yes\"}");
  back = ReadPairResult(dir_);
  ASSERT_FALSE(back.ok());
  EXPECT_THAT(back.error().Message(), StartsWith("agent: pair-result.json: "));
}

// ---------------------------------------------------------------------------
// Directories

using StateDir = ControlDir;

TEST_F(StateDir, PrepareMakesAPrivateTree) {
  // An empty path is refused by both functions with the same text, before a directory is made.
  Error err = PrepareStateDir("");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "agent: empty state directory");
  EXPECT_EQ(EnsureDir("").Message(), "agent: empty state directory");

  // Several missing levels are created in one call, and repeating either call on the finished tree
  // succeeds.
  const std::string d = Path("var/lib/corvane");
  ASSERT_FALSE(PrepareStateDir(d));
  EXPECT_TRUE(fs::is_directory(d));
  ASSERT_FALSE(EnsureDir(d));
  ASSERT_FALSE(PrepareStateDir(d));
}

TEST_F(StateDir, RestrictRefusesALink) {
  if (!test_support::CanMakeSymlinks()) GTEST_SKIP() << test_support::kNoSymlinks;
  fs::create_directory(Path("real"));
  test_support::MakeSymlink(Path("real"), Path("link"), true);
  // The link leads to a real directory, so it is refused for being a link. The path stands twice
  // in the message: once for the step that failed, once in the underlying error.
  Error err = PrepareStateDir(Path("link"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "agent: restrict " + Path("link") + ": " + Path("link") + " is a symbolic link");
}

}  // namespace
}  // namespace corvane::control
