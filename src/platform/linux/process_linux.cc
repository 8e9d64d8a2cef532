// Process statistics from /proc and getrusage.
#include "platform/linux/process_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "core/error.h"
#include "platform/process.h"

namespace corvane::platform {
namespace linux_proc {
namespace {

Error ErrnoError(std::string_view op, int err) { return Errorf("{}: {}", op, std::strerror(err)); }

// /proc files report a size of 0, so read until the end.
Result<std::string> ReadProcFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError(fmt::format("open {}", path), errno);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      int err = errno;
      ::close(fd);
      return ErrnoError(fmt::format("read {}", path), err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Succeeds only when the whole token is a number: "12" passes, while "", "-1", "12 " and a value
// over 64 bits fail.
bool ParseUint(std::string_view s, uint64_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// sysconf gives -1 on failure; 0 takes the fallback too, so callers can divide by the result.
long SysconfOr(int name, long fallback) {
  long v = ::sysconf(name);
  return v > 0 ? v : fallback;
}

}  // namespace

// Walks the space-separated fields after the command name and returns once the five wanted ones
// are parsed. Text that ends sooner is an error, so a caller never gets a partly filled struct.
Result<StatFields> ParseStat(std::string_view text) {
  // The command name sits in parentheses and may itself hold spaces and
  // parentheses; the fields that follow start after the last ')'.
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return Error::New("proc stat: no command name");
  std::string_view rest = text.substr(close + 1);
  // Counting from the state field as 3, as proc(5) numbers them.
  StatFields f;
  // One below the state field, because the count is raised before it is compared: in "1 (a b) S 0"
  // the S becomes field 3 and the 0 field 4.
  int field = 2;
  size_t pos = 0;
  int found = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == ' ') pos++;
    if (pos >= rest.size() || rest[pos] == '\n') break;
    size_t end = rest.find_first_of(" \n", pos);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view tok = rest.substr(pos, end - pos);
    pos = end;
    field++;
    uint64_t* dst = nullptr;
    switch (field) {
      case 14:
        dst = &f.utime_ticks;
        break;
      case 15:
        dst = &f.stime_ticks;
        break;
      case 22:
        dst = &f.start_ticks;
        break;
      case 23:
        dst = &f.vsize_bytes;
        break;
      case 24:
        dst = &f.rss_pages;
        break;
      default:
        // Goes on with the outer loop; pos is already past this token.
        continue;
    }
    if (!ParseUint(tok, *dst)) return Errorf("proc stat: field {} is not a number", field);
    if (++found == 5) return f;
  }
  return Error::New("proc stat: too few fields");
}

Result<int64_t> ParseBootTime(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // After a last line without a newline this lies past the end, which stops the loop.
    pos = end + 1;
    if (line.substr(0, 6) != "btime ") continue;
    uint64_t v = 0;
    if (!ParseUint(line.substr(6), v)) return Error::New("proc stat: btime is not a number");
    return static_cast<int64_t>(v);
  }
  return Error::New("proc stat: no btime line");
}

}  // namespace linux_proc

// Each figure is gathered on its own, and one that can't be read keeps its default instead of
// failing the whole call. The start time needs both stat files: ticks since boot from one, the
// boot time from the other.
ProcessStats ReadProcessStats() {
  ProcessStats s;
  if (auto cpu = ProcessCPUTime(); cpu.ok()) s.cpu = *cpu;
  if (auto text = linux_proc::ReadProcFile("/proc/self/stat"); text.ok()) {
    if (auto f = linux_proc::ParseStat(*text); f.ok()) {
      s.virtual_bytes = f->vsize_bytes;
      // The kernel gives the resident size in pages but the virtual size in bytes, so only this
      // one is multiplied.
      s.resident_bytes = f->rss_pages * static_cast<uint64_t>(linux_proc::SysconfOr(_SC_PAGESIZE, 4096));
      if (auto boot = linux_proc::ReadProcFile("/proc/stat"); boot.ok()) {
        if (auto btime = linux_proc::ParseBootTime(*boot); btime.ok()) {
          auto ticks = static_cast<uint64_t>(linux_proc::SysconfOr(_SC_CLK_TCK, 100));
          // Whole seconds and the remainder are converted apart: at 100 ticks a second, 12345
          // ticks give 123 s and 45 * 1'000'000'000 / 100 = 450'000'000 ns. Scaling only the
          // remainder keeps the product from overflowing on a long uptime.
          s.start = Time::FromUnix(*btime + static_cast<int64_t>(f->start_ticks / ticks),
                                   static_cast<int64_t>((f->start_ticks % ticks) * 1'000'000'000 / ticks));
        }
      }
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    uint64_t n = 0;
    while (dirent* e = ::readdir(d)) {
      // Leaves out "." and "..", which are not descriptors.
      if (e->d_name[0] != '.') n++;
    }
    ::closedir(d);
    s.open_fds = n > 0 ? n - 1 : 0;  // less the descriptor of the listing itself
  }
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0) s.max_fds = lim.rlim_cur;
  return s;
}

// Adds user and system time over all threads of the process; child processes are not counted.
Result<Duration> ProcessCPUTime() {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return linux_proc::ErrnoError("getrusage", errno);
  auto tv = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return Duration(tv(ru.ru_utime) + tv(ru.ru_stime));
}

Result<uint64_t> ProcessResidentBytes() {
  // statm: size resident shared text lib data dt, in pages.
  auto text = linux_proc::ReadProcFile("/proc/self/statm");
  if (!text.ok()) return text.error();
  std::string_view v = *text;
  size_t a = v.find(' ');
  if (a == std::string_view::npos) return Error::New("proc statm: too few fields");
  // For "5000 1200 300" a is 4 and b is 9, so the four characters from 5 on, "1200", are parsed.
  size_t b = v.find_first_of(" \n", a + 1);
  uint64_t pages = 0;
  if (!linux_proc::ParseUint(v.substr(a + 1, b - a - 1), pages)) return Error::New("proc statm: not a number");
  return pages * static_cast<uint64_t>(linux_proc::SysconfOr(_SC_PAGESIZE, 4096));
}

// Live allocations stay where they are; only free memory goes back.
void ReturnFreedMemory() { ::malloc_trim(0); }

}  // namespace corvane::platform
