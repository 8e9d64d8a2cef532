// The file primitives as every system has them; file_linux_test.cc and
// file_windows_test.cc hold what only one system has.
#include "core/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "file_test_util.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using filetest::MakeSpecialFiles;
using filetest::MakeSymlink;
using filetest::SetModifiedNoFollow;
using filetest::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using OpenControlFile = TempDir;

TEST_F(OpenControlFile, RefusesWhatIsNotARegularFile) {
  Put("target.json", "{}");
  fs::create_directory(Path("dir.json"));
  std::vector<std::string> refused = MakeSpecialFiles(dir_);
  refused.push_back(Path("dir.json"));
  if (MakeSymlink(Path("target.json"), Path("link.json"))) refused.push_back(Path("link.json"));

  for (const std::string& path : refused) {
    auto f = openControlFile(path);
    ASSERT_FALSE(f.ok()) << path;
    EXPECT_EQ(f.error().Message(), path + " is not a regular file");
    EXPECT_FALSE(IsNotExist(f.error()));
  }
  EXPECT_EQ(Get("target.json"), "{}");
}

TEST_F(OpenControlFile, MissingFileIsTheSystemsNotFoundUnwrapped) {
  auto f = openControlFile(Path("pause.json"));
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(IsNotExist(f.error()));
  EXPECT_NE(As<PathError>(f.error()), nullptr);
  EXPECT_EQ(f.error().Message(), "lstat " + Path("pause.json") + ": no such file or directory");
}

// What a swap between the check and the open leads to. A writer's atomic
// replace (once) is read; whatever keeps changing, or is not a regular file
// by the time it is opened, is refused.
TEST_F(OpenControlFile, RefusesAFileSwappedWhileOpening) {
  auto rename_other = [this](const std::string& p) {
    Put("other.json", "{\"new\":1}");
    ASSERT_FALSE(RenameFile(Path("other.json"), p));
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> swap;
    bool every_time;
    const char* want;  // error text, or the content read
  };
  std::vector<Case> cases = {
      {"replaced by rename once", rename_other, false, "{\"new\":1}"},
      {"replaced by rename at every look", rename_other, true, "changed while it was opened"},
      {"a directory",
       [](const std::string& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       false, "is not a regular file"},
  };
  Put("other.json", "{\"evil\":1}");
  if (MakeSymlink(Path("other.json"), Path("probe"))) {
    cases.push_back({"a symbolic link",
                     [this](const std::string& p) {
                       fs::remove(p);
                       ASSERT_TRUE(MakeSymlink(Path("other.json"), p));
                     },
                     false, "is not a regular file"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(Path("pause.json"));
    Put("pause.json", "{}");
    const std::string p = Path("pause.json");
    int looks = 0;
    auto f = openControlFile(p, [&](std::string_view step) {
      if (step == "examined" && (c.every_time || looks++ == 0)) c.swap(p);
    });
    if (f.ok()) {
      auto data = f->ReadAtMost(100);
      ASSERT_TRUE(data.ok());
      EXPECT_EQ(*data, c.want);
    } else {
      EXPECT_THAT(f.error().Message(), HasSubstr(c.want));
    }
  }
}

using ReadControlFile = TempDir;

TEST_F(ReadControlFile, SizeLimitIsExactly65536Bytes) {
  Put("limits.json", std::string(65536, ' '));
  auto r = readControlFile(dir_, "limits.json");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->size(), 65536u);

  Put("limits.json", std::string(65537, ' '));
  r = readControlFile(dir_, "limits.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "agent: limits.json is larger than 65536 bytes");

  Put("empty.json", "");
  EXPECT_EQ(Get("empty.json"), "");
}

using ReadUserFile = TempDir;

// A file a user names is read only when it is a regular file of bounded
// size; anything else is refused at once, naming the path.
TEST_F(ReadUserFile, ReadsOnlyABoundedRegularFile) {
  Put("agent.json", std::string(16, 'x'));
  Put("large.json", std::string(17, 'x'));
  Put("empty.json", "");
  fs::create_directory(Path("dir.json"));
  struct Case {
    std::string path;
    std::string want;  // the content, or "error: " and the message
  };
  std::vector<Case> cases = {
      {Path("agent.json"), std::string(16, 'x')},
      {Path("empty.json"), ""},
      {Path("large.json"), "error: read " + Path("large.json") + ": larger than 16 bytes"},
      {Path("dir.json"), "error: open " + Path("dir.json") + ": not a regular file"},
      {Path("missing.json"), "error: open " + Path("missing.json") + ": no such file or directory"},
  };
  if (MakeSymlink(Path("agent.json"), Path("link.json"))) cases.push_back({Path("link.json"), std::string(16, 'x')});
  for (const std::string& special : MakeSpecialFiles(dir_)) {
    cases.push_back({special, "error: open " + special + ": not a regular file"});
  }
  for (const auto& c : cases) {
    auto r = ReadRegularFile(c.path, 16);
    EXPECT_EQ(r.ok() ? *r : "error: " + r.error().Message(), c.want) << c.path;
  }
  EXPECT_TRUE(IsNotExist(ReadRegularFile(Path("missing.json"), 16).error()));
}

using ReadCacheTest = TempDir;

// The cache over readControlFile, counting the reads it lets through. Its
// clock runs `ahead` of the system's: a file written by the test a moment
// ago counts as settled once the clock is more than a second ahead.
struct CountedReads {
  explicit CountedReads(std::string dir, Duration ahead = Duration::zero())
      : dir(std::move(dir)), cache([ahead] { return Now() + ahead; }) {}
  std::string Get(const std::string& name) {
    const auto& r = cache.Get(JoinPath(dir, name), [&] {
      reads++;
      return readControlFile(dir, name);
    });
    return r.ok() ? *r : (IsNotExist(r.error()) ? "missing" : "error");
  }
  std::string dir;
  ReadCache<Result<std::string>> cache;
  int reads = 0;
};

TEST_F(ReadCacheTest, ReadsAgainOnlyWhatMayHaveChanged) {
  const auto settled = std::chrono::seconds(10);
  // Missing then and now: read once.
  CountedReads c(dir_, settled);
  EXPECT_EQ(c.Get("limits.json"), "missing");
  EXPECT_EQ(c.Get("limits.json"), "missing");
  EXPECT_EQ(c.reads, 1);
  // It appears: read, then served from the cache.
  Put("limits.json", "one");
  EXPECT_EQ(c.Get("limits.json"), "one");
  EXPECT_EQ(c.Get("limits.json"), "one");
  EXPECT_EQ(c.reads, 2);
  // Replaced by rename with a file of the same size.
  ASSERT_FALSE(writeFileAtomic(dir_, "limits.json", "two", 0600, false));
  EXPECT_EQ(c.Get("limits.json"), "two");
  EXPECT_EQ(c.reads, 3);
  // Its modification time set back an hour: the times changed.
  ASSERT_TRUE(SetModifiedNoFollow(Path("limits.json"), Now() - std::chrono::hours(1)));
  EXPECT_EQ(c.Get("limits.json"), "two");
  EXPECT_EQ(c.reads, 4);
  // Rewritten in place, same size: the new modification time shows it.
  Put("limits.json", "six");
  EXPECT_EQ(c.Get("limits.json"), "six");
  EXPECT_EQ(c.reads, 5);
  // Removed.
  fs::remove(Path("limits.json"));
  EXPECT_EQ(c.Get("limits.json"), "missing");
  EXPECT_EQ(c.reads, 6);
}

TEST_F(ReadCacheTest, AFileChangedWithinASecondOfTheReadIsReadAgain) {
  // On the system's own clock the file is as new as the read: an in-place
  // rewrite of the same size in the same clock tick leaves every stamp as it
  // was, so nothing may be taken from the cache.
  CountedReads c(dir_);
  Put("pause.json", "aaa");
  EXPECT_EQ(c.Get("pause.json"), "aaa");
  Put("pause.json", "bbb");
  EXPECT_EQ(c.Get("pause.json"), "bbb");
  EXPECT_EQ(c.Get("pause.json"), "bbb");
  EXPECT_EQ(c.reads, 3);
}

TEST(FileStamp, HoldsOnlyForTheSameEntryWithTimesASecondBeforeTheRead) {
  FileInfo f;
  f.dev = 1;
  f.ino = 2;
  f.mode = 0100600;
  f.size = 3;
  f.mtimeNs = 10'000'000'000;
  f.ctimeNs = 10'000'000'000;
  auto changed = [f](auto change) {
    FileInfo g = f;
    change(g);
    return g;
  };
  const struct {
    const char* name;
    std::optional<FileInfo> then, now;
    int64_t readAt;
    bool holds;
  } cases[] = {
      {"settled", f, f, 11'000'000'000, true},
      {"read in the same second", f, f, 10'999'999'999, false},
      {"changed just before the read", changed([](FileInfo& g) { g.ctimeNs = 10'500'000'000; }),
       changed([](FileInfo& g) { g.ctimeNs = 10'500'000'000; }), 11'000'000'000, false},
      {"other inode", f, changed([](FileInfo& g) { g.ino = 3; }), 20'000'000'000, false},
      {"other size", f, changed([](FileInfo& g) { g.size = 4; }), 20'000'000'000, false},
      {"other content time", f, changed([](FileInfo& g) { g.mtimeNs += 1; }), 20'000'000'000, false},
      {"other change time", f, changed([](FileInfo& g) { g.ctimeNs += 1; }), 20'000'000'000, false},
      {"removed", f, std::nullopt, 20'000'000'000, false},
      {"appeared", std::nullopt, f, 20'000'000'000, false},
      {"missing then and now", std::nullopt, std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    const FileStamp then{c.then, c.readAt}, now{c.now, c.readAt + 1};
    EXPECT_EQ(then.Holds(now), c.holds) << c.name;
  }
}

using StaleTemporaries = TempDir;

// Only the temporaries of the named files, only regular files, and only those
// older than the age are removed; nothing is followed through a link.
TEST_F(StaleTemporaries, RemovesOnlyOldTemporariesOfTheNamedFiles) {
  const Time now = Time::FromUnix(1'780'000'000);
  const auto age = std::chrono::minutes(1);
  const Time old = now - std::chrono::minutes(2), fresh = now - std::chrono::seconds(10);
  const struct {
    const char* name;
    Time modified;
    bool removed;
  } files[] = {
      {".status.json.tmp-123", old, true},
      {".device.json.tmp-4294967295", old, true},
      {".status.json.tmp-456", fresh, false},                        // a write may be in progress
      {".status.json.tmp-789", now + std::chrono::hours(1), false},  // a clock that stepped back
      {".pause.json.tmp-123", old, false},                           // another writer's file
      {".status.json.tmp-12x", old, false},
      {".status.json.tmp-", old, false},
      {"status.json.tmp-123", old, false},
      {"status.json", old, false},
  };
  for (const auto& f : files) {
    Put(f.name, "x");
    ASSERT_TRUE(SetModifiedNoFollow(Path(f.name), f.modified)) << f.name;
  }
  // A link and a directory with a temporary's name, both old: left alone,
  // and the link's target too.
  const std::string outside = dir_ + "/outside";
  fs::create_directory(outside);
  std::ofstream(outside + "/victim") << "v";
  ASSERT_TRUE(SetModifiedNoFollow(outside + "/victim", old));
  const bool link = MakeSymlink(outside + "/victim", Path(".status.json.tmp-1"));
  if (link) {
    ASSERT_TRUE(SetModifiedNoFollow(Path(".status.json.tmp-1"), old));
  }
  fs::create_directory(Path(".status.json.tmp-2"));
  ASSERT_TRUE(SetModifiedNoFollow(Path(".status.json.tmp-2"), old));

  auto sweep = RemoveStaleTemporaries(dir_, {"status.json", "device.json"}, age, now);
  EXPECT_FALSE(sweep.err) << sweep.err.Message();
  std::sort(sweep.removed.begin(), sweep.removed.end());
  EXPECT_THAT(sweep.removed, ElementsAre(Path(".device.json.tmp-4294967295"), Path(".status.json.tmp-123")));
  for (const auto& f : files) EXPECT_EQ(fs::exists(Path(f.name)), !f.removed) << f.name;
  if (link) {
    EXPECT_TRUE(fs::is_symlink(Path(".status.json.tmp-1")));
  }
  EXPECT_TRUE(fs::exists(outside + "/victim"));
  EXPECT_TRUE(fs::is_directory(Path(".status.json.tmp-2")));

  auto missing = RemoveStaleTemporaries(Path("missing"), {"status.json"}, age, now);
  EXPECT_FALSE(missing.err) << missing.err.Message();
  EXPECT_TRUE(missing.removed.empty());
}

using WriteFileAtomic = TempDir;

TEST_F(WriteFileAtomic, ReplacesAndLeavesNoTemporary) {
  for (bool sync : {false, true}) {
    Put("status.json", "old");
    ASSERT_FALSE(writeFileAtomic(dir_, "status.json", "new content\n", 0644, sync));
    EXPECT_EQ(Get("status.json"), "new content\n");
    EXPECT_THAT(Names(), ElementsAre("status.json"));
  }
  ASSERT_FALSE(writeControlFile(dir_, "pause.json", "{}\n", false));
  EXPECT_EQ(Get("pause.json"), "{}\n");
}

TEST_F(WriteFileAtomic, StepsInOrder) {
  std::vector<std::string> steps;
  auto record = [&](std::string_view s) { steps.emplace_back(s); };
  ASSERT_FALSE(writeFileAtomic(dir_, "a", "x", 0600, false, record));
  EXPECT_THAT(steps, ElementsAre("created", "written", "closed", "renamed"));
  steps.clear();
  ASSERT_FALSE(writeFileAtomic(dir_, "a", "x", 0600, true, record));
  EXPECT_THAT(steps, ElementsAre("created", "written", "synced", "closed", "renamed", "directory synced"));
}

TEST_F(WriteFileAtomic, FailureRemovesTheTemporaryAndKeepsTheTarget) {
  // The rename fails: the target is a non-empty directory.
  fs::create_directory(Path("status.json"));
  Put("status.json/keep", "k");
  Error err = writeFileAtomic(dir_, "status.json", "data", 0600, true);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("rename "));
  EXPECT_THAT(Names(), ElementsAre("status.json"));
  EXPECT_TRUE(fs::exists(Path("status.json/keep")));

  // The directory does not exist: nothing to create the temporary file in.
  err = writeFileAtomic(Path("missing"), "status.json", "data", 0600, false);
  EXPECT_TRUE(IsNotExist(err)) << err.Message();
}

using LockFileTest = TempDir;

TEST_F(LockFileTest, OneHolderAtATime) {
  auto first = LockFile(Context::Background(), Path(".install.lock"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // Held: a waiter gives up with its context.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread waiter([&] {
    auto second = LockFile(ctx, Path(".install.lock"));
    EXPECT_EQ(second.error(), kCanceled);
  });
  cancel();
  waiter.join();
  // Released: the next one takes it at once.
  ASSERT_FALSE(first->Close());
  EXPECT_TRUE(LockFile(Context::Background(), Path(".install.lock")).ok());

  if (MakeSymlink(Path("elsewhere"), Path("link.lock"))) {
    EXPECT_FALSE(LockFile(Context::Background(), Path("link.lock")).ok());
    EXPECT_FALSE(fs::exists(Path("elsewhere")));
  }
}

using Dirs = TempDir;

TEST_F(Dirs, MkdirAllCreatesParentsAndAcceptsAnExistingDirectory) {
  const std::string deep = Path("a/b/c/");
  ASSERT_FALSE(MkdirAll(deep, 0700));
  EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
  EXPECT_FALSE(MkdirAll(deep, 0700));
  Put("file", "x");
  Error err = MkdirAll(Path("file/sub"), 0700);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("not a directory"));
}

TEST_F(Dirs, RemoveAndRenameReportTheSystemsError) {
  Error err = RemoveFile(Path("nothing"));
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(err.Message(), "remove " + Path("nothing") + ": no such file or directory");
  err = RenameFile(Path("nothing"), Path("else"));
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(JoinPath("/d/", "x"), "/d/x");
}

}  // namespace
}  // namespace corvane
