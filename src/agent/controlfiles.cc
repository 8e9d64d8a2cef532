/*
 * Encodes, decodes and stores the small JSON records that the desktop app and the agent exchange
 * through one directory. Writing runs from a record through EncodeJSON to writeControlFile.
 * Reading runs from readControlFile to a parse function, which walks the text with JsonFields and
 * gives errors the file's name. Nested JsonFields readers share one error slot, so the first
 * failure stops the reads that follow it. Nothing is cached between calls: the files are the only
 * state. In pairing, an old result has to be gone before a new request is written.
 */
#include "agent/controlfiles.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "agent/limits.h"
#include "core/file.h"
#include "core/json_writer.h"
#include "core/quote.h"
#include "platform/dirs.h"

namespace corvane::agent {

const Error kBadPairingCode = Error::New("the pairing code has 8 letters or digits");
const Error kConsentRequired = Error::New("agent: pairing requires the owner's consent");

namespace {

const Error kEmptyStateDir = Error::New("agent: empty state directory");
const Error kPauseEndInPast = Error::New("agent: pause end is in the past");

// TakePairRequest cuts a longer ID down to this size rather than refusing the request. IDs from
// NewRequestID have 16 characters and never reach it.
constexpr size_t kMaxRequestIDBytes = 64;

// Compares against fixed characters, so the answer does not depend on the locale, and a negative
// char from non-ASCII text is simply not a space.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// Any kind of white space is trimmed at the two ends, but inside the code only spaces and hyphens
// are dropped. " ab12-cd34\n" becomes "AB12CD34", while a tab in the middle is kept and then fails
// the character check.
Result<std::string> NormalizePairingCode(std::string_view code) {
  while (!code.empty() && IsSpace(code.front())) code.remove_prefix(1);
  while (!code.empty() && IsSpace(code.back())) code.remove_suffix(1);
  std::string out;
  for (char c : code) {
    if (c == ' ' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += c;
  }
  // Length is measured after the separators are gone: "ABCD 123" has eight characters as typed but
  // seven here, so it is refused.
  if (out.size() != 8) return kBadPairingCode;
  for (char c : out) {
    // Explicit ranges keep the accepted set to ASCII; each byte of an accented letter falls
    // outside them.
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return kBadPairingCode;
  }
  return out;
}

// ---------------------------------------------------------------------------
// JsonFields

Error JsonFields::Decode(std::string_view text, const Fill& fill) {
  // The parsed tree and the error both live in this call, and the readers hold only pointers to
  // them. A fill function must therefore copy out what it needs and not keep the JsonFields it is
  // given.
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ...": the bracketed
    // library tag says nothing to an owner.
    std::string_view what = e.what();
    if (auto pos = what.find("] "); what.starts_with("[json.exception.") && pos != std::string_view::npos) {
      what.remove_prefix(pos + 2);
    }
    // The message has to be built inside the catch block, because the view points into text owned
    // by the exception.
    return Errorf("invalid JSON: {}", what);
  }
  // A bare null succeeds without calling fill, so the caller's record keeps its defaults. Empty
  // text is different: it is a syntax error and has already returned above.
  if (root.is_null()) return {};
  if (!root.is_object()) return Errorf("want a JSON object, got {}", root.type_name());
  Error err;
  JsonFields fields(&root, &err, "");
  fill(fields);
  return err;
}

// Every read passes through here, which is what makes the first error stick: once it is set, each
// key looks absent. Callers get the same nullptr for an earlier error, a missing key and a null,
// and leave their output alone in all three cases. The pointer refers into the tree held by
// Decode.
const nlohmann::json* JsonFields::Find(std::string_view key) const {
  if (*err_) return nullptr;
  auto it = obj_->find(std::string(key));
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

// Gives the full path of a key for messages: inside the "monthly" object, "cap_bytes" is reported
// as "monthly.cap_bytes".
std::string JsonFields::Name(std::string_view key) const { return prefix_ + std::string(key); }

// Overwrites the error slot without looking at it. That keeps the first error only because callers
// get here after Find returned a value, which it does not do once an error is set. The message
// names the JSON type found, not the value.
void JsonFields::Fail(std::string_view key, std::string_view want, const nlohmann::json& got) {
  *err_ = Errorf("{}: want {}, got {}", Quote(Name(key)), want, got.type_name());
}

void JsonFields::Read(std::string_view key, std::string& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Fail(key, "a string", *v);
  out = v->get<std::string>();
}

void JsonFields::Read(std::string_view key, bool& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_boolean()) return Fail(key, "true or false", *v);
  out = v->get<bool>();
}

void JsonFields::Read(std::string_view key, int64_t& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  // The library stores non-negative integers as unsigned and also counts them as integers, so this
  // test must come first; otherwise 9223372036854775808 would skip the range check and be
  // converted to a wrong value. Numbers written as 1.0 or 1e3 are floating point and are refused
  // below.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Fail(key, "a smaller integer", *v);
    out = static_cast<int64_t>(u);
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
  } else {
    Fail(key, "an integer", *v);
  }
}

void JsonFields::Read(std::string_view key, int& out) {
  // Starts from the current value, so that an absent key passes through the range check and writes
  // back what was there. The wide read does the type checking; 2147483648 passes it and is then
  // stopped by the int limit.
  int64_t wide = out;
  Read(key, wide);
  if (*err_) return;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    *err_ = Errorf("{}: integer {} out of range", Quote(Name(key)), wide);
    return;
  }
  out = static_cast<int>(wide);
}

void JsonFields::Read(std::string_view key, uint64_t& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  // Negative numbers and fractions are not stored as unsigned, so this one test refuses both -1
  // and 3.0.
  if (!v->is_number_unsigned()) return Fail(key, "a non-negative integer", *v);
  out = v->get<uint64_t>();
}

void JsonFields::Read(std::string_view key, double& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  // Integers count as numbers too, so 50 and 50.0 read the same.
  if (!v->is_number()) return Fail(key, "a number", *v);
  double d = v->get<double>();
  if (!std::isfinite(d)) return Fail(key, "a finite number", *v);
  // The reader keeps no sign on a zero ("-0" reads as 0), so neither do we:
  // a record then reads back exactly as it was written.
  out = d == 0 ? 0.0 : d;
}

void JsonFields::Read(std::string_view key, Time& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Fail(key, "a time text", *v);
  // A malformed time is still a JSON string, so the parser's own error is reported under the key's
  // name instead of a type mismatch.
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  if (!t.ok()) {
    *err_ = Errorf("{}: {}", Quote(Name(key)), t.error());
    return;
  }
  out = *t;
}

void JsonFields::Read(std::string_view key, std::optional<double>& out) {
  // Without this check a missing key would set the field to 0. With it, "max_mbps": 0 gives a
  // present zero and a missing key leaves the field as it was, a difference that LocalLimits
  // depends on.
  if (!Present(key)) return;
  double d = 0;
  Read(key, d);
  if (!*err_) out = d;
}

void JsonFields::Read(std::string_view key, std::optional<int>& out) {
  if (!Present(key)) return;
  int i = 0;
  Read(key, i);
  if (!*err_) out = i;
}

void JsonFields::Read(std::string_view key, std::optional<std::vector<std::string>>& out) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_array()) return Fail(key, "a list of strings", *v);
  // Collected in a local list, so one wrong element leaves the output untouched. An empty array
  // still sets the field, to an empty list, which is not the same as null or absent.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return Fail(key, "a list of strings", e);
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
}

void JsonFields::Object(std::string_view key, const Fill& fill) {
  const nlohmann::json* v = Find(key);
  if (!v) return;
  if (!v->is_object()) return Fail(key, "an object", *v);
  // The nested reader gets the same error slot, so a failure inside it also ends the outer
  // object's remaining reads. The dot added to the prefix builds the key path for messages.
  JsonFields sub(v, err_, Name(key) + ".");
  fill(sub);
}

// ---------------------------------------------------------------------------
// Encoding

namespace {

// Like the other Write helpers here, emits a whole object as a value, so the caller must have
// written its key just before.
void WriteMonth(JsonWriter& w, const Month& m) {
  w.BeginObject();
  w.Field("period_start", m.PeriodStart);
  w.Field("period_end", m.PeriodEnd);
  w.Field("used_bytes", m.UsedBytes);
  w.Field("cap_bytes", m.CapBytes);
  w.EndObject();
}

void WriteDay(JsonWriter& w, const Day& d) {
  w.BeginObject();
  w.Field("start", d.Start);
  w.Field("used_bytes", d.UsedBytes);
  w.EndObject();
}

void WriteLimitsView(JsonWriter& w, const LimitsView& l) {
  w.BeginObject();
  w.Field("source", l.Source);
  w.Field("max_mbps", l.MaxMbps);
  w.Field("monthly_gb", l.MonthlyGB);
  w.Field("monthly_reset_day", l.MonthlyResetDay);
  // Written even when unset, and then as null. The reader leaves the field unset on null but sets
  // it on [], so both states survive a round trip.
  w.Field("schedule", l.Schedule);
  w.EndObject();
}

void WritePortal(JsonWriter& w, const PortalLimitsView& p) {
  w.BeginObject();
  w.Field("max_mbps", p.MaxMbps);
  w.Field("max_streams", p.MaxStreams);
  w.Field("monthly_gb", p.MonthlyGB);
  w.Field("monthly_reset_day", p.MonthlyResetDay);
  w.Field("schedule", p.Schedule);
  w.Field("paused", p.Paused);
  w.FieldOmitEmpty("schedule_error", p.ScheduleError);
  w.FieldOmitEmpty("updated_at", p.UpdatedAt);
  w.EndObject();
}

void WriteSources(JsonWriter& w, const LimitSources& s) {
  w.BeginObject();
  w.Field("bandwidth", s.Bandwidth);
  w.Field("streams", s.Streams);
  w.Field("monthly", s.Monthly);
  w.Field("schedule", s.Schedule);
  w.EndObject();
}

// With all fields empty this still writes {}, which reads back as a peer that is present but
// blank, not as no peer.
void WritePeer(JsonWriter& w, const PeerView& p) {
  w.BeginObject();
  w.FieldOmitEmpty("public_ip", p.PublicIP);
  w.FieldOmitEmpty("country", p.Country);
  w.FieldOmitEmpty("city", p.City);
  w.FieldOmitEmpty("isp", p.ISP);
  w.FieldOmitEmpty("asn", p.ASN);
  w.FieldOmitEmpty("updated_at", p.UpdatedAt);
  w.EndObject();
}

void WriteUpdate(JsonWriter& w, const UpdateInfo& u) {
  w.BeginObject();
  w.Field("auto", u.Auto);
  w.FieldOmitEmpty("off", u.Off);
  w.FieldOmitEmpty("last_check", u.LastCheck);
  w.FieldOmitEmpty("result", u.Result);
  w.FieldOmitEmpty("version", u.Version);
  w.EndObject();
}

}  // namespace

std::string EncodeJSON(const PauseState& p) {
  JsonWriter w;
  w.BeginObject();
  w.Field("since", p.Since);
  // Omitting a zero end is lossless: the reader leaves a missing "until" at zero, which
  // PauseState::Active takes as a pause without end.
  w.FieldOmitEmpty("until", p.Until);
  w.EndObject();
  return w.Finish();
}

std::string EncodeJSON(const LocalLimits& l) {
  JsonWriter w;
  w.BeginObject();
  // Absent keeps the configuration's value; present overrides it even when
  // 0 or empty, so these are left out only when absent.
  if (l.MaxMbps) w.Field("max_mbps", *l.MaxMbps);
  if (l.MonthlyGB) w.Field("monthly_gb", *l.MonthlyGB);
  if (l.MonthlyResetDay) w.Field("monthly_reset_day", *l.MonthlyResetDay);
  if (l.Schedule) w.Field("schedule", *l.Schedule);
  w.FieldOmitEmpty("updated_at", l.UpdatedAt);
  w.EndObject();
  return w.Finish();
}

// Must stay in step with parseStatus. A key spelled differently on the two sides raises no error,
// since unknown keys are ignored and missing ones keep their defaults; the value would just
// vanish.
std::string EncodeJSON(const Status& s) {
  JsonWriter w;
  w.BeginObject();
  w.Field("updated_at", s.UpdatedAt);
  w.Field("pid", s.PID);
  w.Field("version", s.Version);
  w.Field("connected", s.Connected);
  w.FieldOmitEmpty("device_id", s.DeviceID);
  w.Field("sharing", s.Sharing);
  w.FieldOmitEmpty("sharing_changes_at", s.SharingChangesAt);
  w.Field("active_streams", s.ActiveStreams);
  w.Field("max_streams", s.MaxStreams);
  w.Field("max_bytes_per_sec", s.MaxBytesPerSec);
  w.Field("schedule", s.Schedule);
  w.Key("monthly");
  WriteMonth(w, s.Monthly);
  w.FieldOmitEmpty("phase", s.Phase);
  w.FieldOmitEmpty("connected_since", s.ConnectedSince);
  w.FieldOmitEmpty("last_pong_at", s.LastPongAt);
  w.Field("rate_bytes_per_sec", s.RateBytesPerSec);
  w.Key("today");
  WriteDay(w, s.Today);
  w.Key("local_limits");
  WriteLimitsView(w, s.Local);
  // An unset optional leaves out its key altogether, and the reader then leaves the field unset.
  if (s.Portal) {
    w.Key("portal_limits");
    WritePortal(w, *s.Portal);
  }
  w.Key("limit_sources");
  WriteSources(w, s.Sources);
  if (s.Peer) {
    w.Key("peer");
    WritePeer(w, *s.Peer);
  }
  w.FieldOmitEmpty("limits_error", s.LimitsError);
  w.FieldOmitEmpty("pause_error", s.PauseError);
  w.FieldOmitEmpty("pairing_api", s.PairingAPI);
  if (s.Update) {
    w.Key("update");
    WriteUpdate(w, *s.Update);
  }
  w.EndObject();
  return w.Finish();
}

std::string EncodeJSON(const PairingRequest& r) {
  JsonWriter w;
  w.BeginObject();
  w.Field("id", r.ID);
  // Goes out as the owner typed it: RequestPairing checks the normalized form but does not store
  // it, so whoever uses the code has to normalize it again.
  w.Field("code", r.Code);
  w.Field("consent_version", r.ConsentVersion);
  w.FieldOmitEmpty("lang", r.Lang);
  w.Field("requested_at", r.RequestedAt);
  w.EndObject();
  return w.Finish();
}

std::string EncodeJSON(const PairingResult& r) {
  JsonWriter w;
  w.BeginObject();
  w.Field("id", r.ID);
  // Written even when false, so a failed pairing is stated outright; the fields below that do not
  // apply are dropped.
  w.Field("ok", r.OK);
  w.FieldOmitEmpty("device_id", r.DeviceID);
  w.FieldOmitEmpty("error", r.Error);
  w.FieldOmitEmpty("message", r.Message);
  w.FieldOmitEmpty("retry_after_sec", r.RetryAfterSec);
  w.Field("finished_at", r.FinishedAt);
  w.EndObject();
  return w.Finish();
}

// ---------------------------------------------------------------------------
// Decoding

namespace {

// Fills a fresh record and returns it only if every read succeeded, so a half-read record never
// reaches the caller. The file name serves the error text alone; nothing is opened here. Callers
// name T because it cannot be deduced from a lambda.
template <typename T>
Result<T> Decode(std::string_view file, std::string_view data, const std::function<void(JsonFields&, T&)>& fill) {
  T rec{};
  if (Error err = JsonFields::Decode(data, [&](JsonFields& f) { fill(f, rec); })) {
    return Errorf("agent: {}: {}", file, err);
  }
  return rec;
}

}  // namespace

// No key is required. A file holding {} decodes to a zero start and end, which counts as paused
// until further notice.
Result<PauseState> parsePause(std::string_view data) {
  return Decode<PauseState>(kPauseFile, data, [](JsonFields& f, PauseState& p) {
    f.Read("since", p.Since);
    f.Read("until", p.Until);
  });
}

Result<Status> parseStatus(std::string_view data) {
  return Decode<Status>(kStatusFile, data, [](JsonFields& f, Status& s) {
    f.Read("updated_at", s.UpdatedAt);
    f.Read("pid", s.PID);
    f.Read("version", s.Version);
    f.Read("connected", s.Connected);
    f.Read("device_id", s.DeviceID);
    f.Read("sharing", s.Sharing);
    f.Read("sharing_changes_at", s.SharingChangesAt);
    f.Read("active_streams", s.ActiveStreams);
    f.Read("max_streams", s.MaxStreams);
    f.Read("max_bytes_per_sec", s.MaxBytesPerSec);
    f.Read("schedule", s.Schedule);
    // Parts that are plain members are read straight into the status; if the object is missing,
    // they keep their defaults.
    f.Object("monthly", [&](JsonFields& m) {
      m.Read("period_start", s.Monthly.PeriodStart);
      m.Read("period_end", s.Monthly.PeriodEnd);
      m.Read("used_bytes", s.Monthly.UsedBytes);
      m.Read("cap_bytes", s.Monthly.CapBytes);
    });
    f.Read("phase", s.Phase);
    f.Read("connected_since", s.ConnectedSince);
    f.Read("last_pong_at", s.LastPongAt);
    f.Read("rate_bytes_per_sec", s.RateBytesPerSec);
    f.Object("today", [&](JsonFields& d) {
      d.Read("start", s.Today.Start);
      d.Read("used_bytes", s.Today.UsedBytes);
    });
    f.Object("local_limits", [&](JsonFields& l) {
      l.Read("source", s.Local.Source);
      l.Read("max_mbps", s.Local.MaxMbps);
      l.Read("monthly_gb", s.Local.MonthlyGB);
      l.Read("monthly_reset_day", s.Local.MonthlyResetDay);
      l.Read("schedule", s.Local.Schedule);
    });
    // The optional parts use the other overload, which fills a separate value and stores it only
    // if the key is present and no error occurred. That keeps "not reported" apart from "reported
    // with zeros".
    f.Object<PortalLimitsView>("portal_limits", s.Portal, [](JsonFields& p, PortalLimitsView& v) {
      p.Read("max_mbps", v.MaxMbps);
      p.Read("max_streams", v.MaxStreams);
      p.Read("monthly_gb", v.MonthlyGB);
      p.Read("monthly_reset_day", v.MonthlyResetDay);
      p.Read("schedule", v.Schedule);
      p.Read("paused", v.Paused);
      p.Read("schedule_error", v.ScheduleError);
      p.Read("updated_at", v.UpdatedAt);
    });
    f.Object("limit_sources", [&](JsonFields& l) {
      l.Read("bandwidth", s.Sources.Bandwidth);
      l.Read("streams", s.Sources.Streams);
      l.Read("monthly", s.Sources.Monthly);
      l.Read("schedule", s.Sources.Schedule);
    });
    f.Object<PeerView>("peer", s.Peer, [](JsonFields& p, PeerView& v) {
      p.Read("public_ip", v.PublicIP);
      p.Read("country", v.Country);
      p.Read("city", v.City);
      p.Read("isp", v.ISP);
      p.Read("asn", v.ASN);
      p.Read("updated_at", v.UpdatedAt);
    });
    f.Read("limits_error", s.LimitsError);
    f.Read("pause_error", s.PauseError);
    f.Read("pairing_api", s.PairingAPI);
    f.Object<UpdateInfo>("update", s.Update, [](JsonFields& u, UpdateInfo& v) {
      u.Read("auto", v.Auto);
      u.Read("off", v.Off);
      u.Read("last_check", v.LastCheck);
      u.Read("result", v.Result);
      u.Read("version", v.Version);
    });
  });
}

// Missing keys come back as empty strings, so a successful parse does not mean the request is
// complete.
Result<PairingRequest> parsePairRequest(std::string_view data) {
  return Decode<PairingRequest>(kPairRequestFile, data, [](JsonFields& f, PairingRequest& r) {
    f.Read("id", r.ID);
    f.Read("code", r.Code);
    f.Read("consent_version", r.ConsentVersion);
    f.Read("lang", r.Lang);
    f.Read("requested_at", r.RequestedAt);
  });
}

Result<PairingResult> parsePairResult(std::string_view data) {
  return Decode<PairingResult>(kPairResultFile, data, [](JsonFields& f, PairingResult& r) {
    f.Read("id", r.ID);
    f.Read("ok", r.OK);
    f.Read("device_id", r.DeviceID);
    f.Read("error", r.Error);
    f.Read("message", r.Message);
    f.Read("retry_after_sec", r.RetryAfterSec);
    f.Read("finished_at", r.FinishedAt);
  });
}

// ---------------------------------------------------------------------------
// Directories

Error restrictDir(const std::string& dir) {
  if (Error err = platform::RestrictDir(dir)) return Errorf("agent: restrict {}: {}", dir, err);
  return {};
}

Error PrepareStateDir(const std::string& dir) {
  if (dir.empty()) return kEmptyStateDir;
  if (Error err = MkdirAll(dir, 0700)) return err;
  // Runs after every successful MkdirAll, so a directory that was already there is made private as
  // well.
  return restrictDir(dir);
}

Error ensureDir(const std::string& dir) {
  if (dir.empty()) return kEmptyStateDir;
  // An existing directory is accepted with the permissions it has; only one that cannot be
  // examined is created and restricted.
  if (!Stat(dir).ok()) return PrepareStateDir(dir);
  return {};
}

// ---------------------------------------------------------------------------
// Operations

namespace {

// Deletes dir/name: true when it was there, false when it was not.
Result<bool> RemoveControlFile(const std::string& dir, std::string_view name) {
  Error err = RemoveFile(JoinPath(dir, name));
  if (!err) return true;
  // Absence is an ordinary answer, not a failure: calling Resume twice in a row gives true, then
  // false.
  if (IsNotExist(err)) return false;
  return err;
}

// Reads dir/name: none when it does not exist, read errors unchanged, then
// the file's decoder.
template <typename T>
Result<std::optional<T>> ReadOptional(const std::string& dir, std::string_view name,
                                      Result<T> (*parse)(std::string_view)) {
  auto data = readControlFile(dir, name);
  if (!data.ok()) {
    // Only "not found" becomes an empty result. Other read errors and decoding errors are passed
    // on, so a caller can tell a missing file from a damaged one.
    if (IsNotExist(data.error())) return std::optional<T>();
    return data.error();
  }
  auto rec = parse(*data);
  if (!rec.ok()) return rec.error();
  return std::optional<T>(std::move(*rec));
}

}  // namespace

Error Pause(const std::string& dir, Time now, Time until) {
  // An end equal to now is refused too, because Active needs now < Until and such a pause would be
  // over as it began. The check precedes all file work, so a refused call leaves an existing pause
  // as it was.
  if (!until.IsZero() && until <= now) return kPauseEndInPast;
  std::string json = EncodeJSON(PauseState{.Since = now, .Until = until});
  if (Error err = ensureDir(dir)) return err;
  return writeControlFile(dir, kPauseFile, json, true);
}

Result<bool> Resume(const std::string& dir) { return RemoveControlFile(dir, kPauseFile); }

PauseRead ReadPause(const std::string& dir) {
  auto data = readControlFile(dir, kPauseFile);
  if (!data.ok()) {
    if (IsNotExist(data.error())) return {};
    // The default state has a zero end, so Active is true for it at any time. Returning no state
    // here would read as "not paused".
    return {PauseState{}, data.error()};
  }
  auto p = parsePause(*data);
  if (!p.ok()) return {PauseState{}, p.error()};
  return {*p, {}};
}

Error WriteLimits(const std::string& dir, const LocalLimits& l) {
  if (Error err = l.Validate()) return err;
  return writeControlFile(dir, kLimitsFile, EncodeJSON(l), true);
}

Result<std::optional<LocalLimits>> ReadLimits(const std::string& dir) {
  return ReadOptional<LocalLimits>(dir, kLimitsFile, &parseLimits);
}

Result<bool> ClearLimits(const std::string& dir) { return RemoveControlFile(dir, kLimitsFile); }

Result<Status> ReadStatus(const std::string& dir) {
  auto data = readControlFile(dir, kStatusFile);
  // Not found stays an error here, unlike in ReadLimits, so callers have to test for it themselves
  // if a missing status is normal to them.
  if (!data.ok()) return data.error();
  return parseStatus(*data);
}

Error WriteWaitingStatus(const std::string& dir, std::string_view phase, std::string_view version, bool pairing_api,
                         Time now) {
  // Starts from a blank status and replaces the whole file, so connection, traffic and device
  // details from an earlier one do not linger.
  Status s;
  s.UpdatedAt = now;
  s.PID = static_cast<int64_t>(::getpid());
  s.Version = std::string(version);
  // The phase goes into both fields: "unpaired" shows up as the sharing state as well as the
  // phase, so a reader that looks only at sharing still sees why nothing is shared.
  s.Sharing = std::string(phase);
  s.Phase = std::string(phase);
  s.Schedule = "always";
  s.PairingAPI = pairing_api;
  return writeControlFile(dir, kStatusFile, EncodeJSON(s), false);
}

std::string NewRequestID() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's source behind the library failed; the kernel's is as good.
    std::random_device rd;
    // Each draw yields a wider integer, of which the cast keeps the low eight bits.
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // High half first: the byte 0x3F gives 3 and 15, so "3f". Unsigned bytes keep both indexes
  // within 0 to 15, and each byte always gives two digits, leading zeros included.
  for (unsigned char c : b) {
    id += kHex[c >> 4];
    id += kHex[c & 0xF];
  }
  return id;
}

// Order matters. Both checks come first, so a refused request leaves the previous result in place.
// The old result is deleted before the request is written, because the service may answer as soon
// as the request appears, and a later deletion could remove the new answer.
Error RequestPairing(const std::string& dir, const PairingRequest& req) {
  if (auto code = NormalizePairingCode(req.Code); !code.ok()) return code.error();
  if (req.ConsentVersion.empty()) return kConsentRequired;
  (void)RemoveFile(JoinPath(dir, kPairResultFile));  // a stale answer must not look like the new one's
  return writeControlFile(dir, kPairRequestFile, EncodeJSON(req), true);
}

Result<std::optional<PairingRequest>> TakePairRequest(const std::string& dir) {
  auto data = readControlFile(dir, kPairRequestFile);
  // Nothing to take is the normal case and returns before any deletion is tried.
  if (!data.ok() && IsNotExist(data.error())) return std::optional<PairingRequest>();
  // Deleted whether or not it could be read, so a bad request is not
  // retried forever.
  Error removed = RemoveFile(JoinPath(dir, kPairRequestFile));
  // A read error is reported ahead of a failed deletion, since it is the reason there is no
  // request to return.
  if (!data.ok()) return data.error();
  // If the file could not be deleted, the request is withheld: returning it would let the next
  // call take the same one again. A file that has meanwhile disappeared is fine, as it cannot be
  // taken twice.
  if (removed && !IsNotExist(removed)) return removed;
  // Decoding comes after the deletion, so text that is not valid JSON is reported once and is then
  // gone.
  auto req = parsePairRequest(*data);
  if (!req.ok()) return req.error();
  // Counted in bytes: an ID of 100 bytes keeps its first 64 and the request still goes through.
  if (req->ID.size() > kMaxRequestIDBytes) req->ID.resize(kMaxRequestIDBytes);
  return std::optional<PairingRequest>(std::move(*req));
}

// None means there is no answer at present, so a caller can repeat this after RequestPairing until
// a result appears.
Result<std::optional<PairingResult>> ReadPairResult(const std::string& dir) {
  return ReadOptional<PairingResult>(dir, kPairResultFile, &parsePairResult);
}

// Stores the result as given; putting the answered request's ID into it is up to the caller.
Error WritePairResult(const std::string& dir, const PairingResult& res) {
  return writeControlFile(dir, kPairResultFile, EncodeJSON(res), true);
}

}  // namespace corvane::agent
