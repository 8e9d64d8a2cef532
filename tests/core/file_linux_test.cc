// The file primitives where only Linux (and POSIX systems) have the thing
// tested: permission bits and owners, named pipes, fork.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file.h"
#include "file_test_util.h"

namespace corvane {

namespace filetest {

bool MakeSymlink(const std::string& target, const std::string& link) { return ::symlink(target.c_str(), link.c_str()) == 0; }

bool SetModifiedNoFollow(const std::string& path, Time t) {
  const timespec times[2] = {{t.Unix(), 0}, {t.Unix(), 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> MakeSpecialFiles(const std::string& dir) {
  std::vector<std::string> out;
  const std::string fifo = JoinPath(dir, "fifo.json");
  EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  out.push_back(fifo);
  const std::string sock_path = JoinPath(dir, "sock.json");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  EXPECT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);  // the entry stays
  out.push_back(sock_path);
  out.push_back("/dev/zero");
  return out;
}

}  // namespace filetest

namespace {

namespace fs = std::filesystem;
using filetest::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using OpenControlFilePosix = TempDir;

// A named pipe put in place between the check and the open is refused
// without blocking the open.
TEST_F(OpenControlFilePosix, RefusesANamedPipeSwappedInWhileOpening) {
  Put("pause.json", "{}");
  const std::string p = Path("pause.json");
  int looks = 0;
  auto f = openControlFile(p, [&](std::string_view step) {
    if (step == "examined" && looks++ == 0) {
      fs::remove(p);
      ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    }
  });
  ASSERT_FALSE(f.ok());
  EXPECT_THAT(f.error().Message(), HasSubstr("is not a regular file"));
}

using ReadCachePosix = TempDir;

TEST_F(ReadCachePosix, AnEntryThatCannotBeExaminedIsReadEveryTime) {
  Put("file", "x");
  ReadCache<Result<std::string>> cache([] { return Now() + std::chrono::seconds(10); });
  int reads = 0;
  // A path through a regular file: lstat fails with ENOTDIR.
  for (int i = 0; i < 2; ++i) {
    const auto& r = cache.Get(Path("file/pause.json"), [&] {
      reads++;
      return readControlFile(Path("file"), "pause.json");
    });
    EXPECT_FALSE(r.ok());
  }
  EXPECT_EQ(reads, 2);
}

using StaleTemporariesPosix = TempDir;

// What a killed writer leaves is exactly what the sweep recognises.
TEST_F(StaleTemporariesPosix, RecognisesWhatAKilledWriterLeaves) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    writeFileAtomic(dir_, "status.json", "{}", 0600, false, [](std::string_view s) {
      if (s == "written") ::_exit(0);
    });
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(Names().size(), 1u);
  auto sweep =
      RemoveStaleTemporaries(dir_, {"status.json"}, std::chrono::minutes(1), Now() + std::chrono::hours(1));
  EXPECT_FALSE(sweep.err) << sweep.err.Message();
  EXPECT_EQ(sweep.removed.size(), 1u);
  EXPECT_TRUE(Names().empty());
}

using WriteFileAtomicPosix = TempDir;

TEST_F(WriteFileAtomicPosix, ExactPermissionsWhateverTheUmask) {
  mode_t old_mask = ::umask(077);
  for (bool sync : {false, true}) {
    ASSERT_FALSE(writeFileAtomic(dir_, "status.json", "new content\n", 0644, sync));
    auto st = Stat(Path("status.json"));
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->Perm(), 0644u);  // not narrowed by the umask
  }
  ::umask(old_mask);
  ASSERT_FALSE(writeControlFile(dir_, "pause.json", "{}\n", false));
  EXPECT_EQ(Stat(Path("pause.json"))->Perm(), 0600u);
  ASSERT_TRUE(LockFile(Context::Background(), Path(".install.lock")).ok());
  EXPECT_EQ(Stat(Path(".install.lock"))->Perm(), 0600u);
}

// An administrator's command writing into a service's directory: the file
// must end up the service account's, or the service cannot read it.
TEST_F(WriteFileAtomicPosix, AsTheSuperuserGivesTheFileToTheDirectorysOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another account";
  struct Case {
    uid_t owner;
    gid_t group;
  };
  for (const Case& c : {Case{4242, 4343}, Case{0, 0}}) {
    const std::string sub = Path("dir-" + std::to_string(c.owner));
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(::chown(sub.c_str(), c.owner, c.group), 0);
    ASSERT_FALSE(writeFileAtomic(sub, "update.json", "{}\n", 0600, true));
    struct stat st;
    ASSERT_EQ(::stat(JoinPath(sub, "update.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// A process that dies between any two steps leaves the old or the new file
// whole; only a stray temporary file may remain.
TEST_F(WriteFileAtomicPosix, CrashBetweenStepsLeavesOldOrNewFile) {
  const std::string old_data = "old\n", new_data = std::string(30000, 'n') + "\n";
  for (const char* stop : {"created", "written", "synced", "closed", "renamed", "directory synced"}) {
    SCOPED_TRACE(stop);
    Put("pause.json", old_data);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      writeFileAtomic(dir_, "pause.json", new_data, 0600, true, [stop](std::string_view s) {
        if (s == stop) ::_exit(0);
      });
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    bool renamed = std::string_view(stop) == "renamed" || std::string_view(stop) == "directory synced";
    EXPECT_EQ(Get("pause.json"), renamed ? new_data : old_data);
    for (const auto& n : Names()) {
      if (n != "pause.json") {
        EXPECT_THAT(n, ::testing::StartsWith(".pause.json.tmp-"));
      }
    }
  }
}

// A writer process and a reader process on the same file: every read sees one
// of the written files whole.
TEST_F(WriteFileAtomicPosix, ConcurrentReaderNeverSeesAPartialFile) {
  const std::string small = "{\"since\":\"2026-01-01T00:00:00Z\"}\n";
  const std::string large = "{\"pad\":\"" + std::string(60000, 'x') + "\"}\n";
  ASSERT_FALSE(writeControlFile(dir_, "pause.json", small, false));
  constexpr int kRounds = 1000;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int i = 0; i < kRounds; ++i) {
      if (writeControlFile(dir_, "pause.json", i % 2 ? small : large, false)) ::_exit(1);
    }
    ::_exit(0);
  }
  int bad = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto r = readControlFile(dir_, "pause.json");
    if (!r.ok() || (*r != small && *r != large)) ++bad;
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(bad, 0);
  EXPECT_THAT(Names(), ElementsAre("pause.json"));
}

using FilePosix = TempDir;

// The members callers use instead of calls on the descriptor.
TEST_F(FilePosix, CreateNewFileWritesSyncsAndSetsExactBits) {
  auto f = CreateNewFile(Path("download"), 0600);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->handle(), f->fd());
  ASSERT_FALSE(f->Write("payload"));
  ASSERT_FALSE(f->Chmod(0755));
  ASSERT_FALSE(f->Sync());
  ASSERT_FALSE(f->Close());
  EXPECT_EQ(Stat(Path("download"))->Perm(), 0755u);
  EXPECT_EQ(Get("download"), "payload");
  auto again = CreateNewFile(Path("download"), 0600);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "open " + Path("download") + ": file exists");
}

}  // namespace
}  // namespace corvane
