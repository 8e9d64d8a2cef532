// What the end-to-end tests share: child processes with their output in
// files, a temporary directory per test, polling with a deadline, the JSON
// log records of a program, and the development edge in a child process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the programs may run under a sanitizer on a busy machine. Tests
// poll and go on as soon as the awaited thing is there.
inline constexpr auto kDeadline = std::chrono::seconds(30);

inline std::string ReadAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void WriteAll(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// Replaces p by rename, as the desktop app does, so the agent never reads a
// half-written file.
inline void WriteAtomic(const fs::path& p, const std::string& text) {
  fs::path tmp = p;
  tmp += ".tmp";
  WriteAll(tmp, text);
  fs::rename(tmp, p);
}

// Polls pred until it holds or the deadline passes.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline = kDeadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A directory of its own for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "corvane-e2e.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A child process with standard output and standard error in files. The
// environment is ours without the agent's token variable, plus `env`.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err,
          const std::map<std::string, std::string>& env = {}, const fs::path& in = "/dev/null")
      : out_(out), err_(err) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "CORVANE_AGENT_TOKEN=", 20) != 0) envs.emplace_back(*e);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const std::string in_path = in.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = ::open(in_path.c_str(), O_RDONLY);
      if (o < 0 || e < 0 || in < 0) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Signal(int sig) const {
    if (!status_) ::kill(pid_, sig);
  }
  bool Exited() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }
  // The exit status, or -1 when it did not exit by itself in time (it is
  // then killed).
  int Wait(std::chrono::milliseconds deadline = kDeadline) {
    if (!WaitFor([&] { return Exited(); }, deadline)) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = st;
      return -1;
    }
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }
  std::string Out() const { return ReadAll(out_); }
  std::string Err() const { return ReadAll(err_); }

 private:
  fs::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct Outcome {
  int status;
  std::string out, err;
};

inline Outcome RunTool(const TempDir& dir, const std::vector<std::string>& argv,
                       const std::map<std::string, std::string>& env = {},
                       std::chrono::milliseconds deadline = kDeadline) {
  static int n = 0;
  std::string tag = "run" + std::to_string(++n);
  Process p(argv, dir / (tag + ".out"), dir / (tag + ".err"), env);
  int st = p.Wait(deadline);
  return {st, p.Out(), p.Err()};
}

// The JSON lines of a log file whose "msg" is msg.
inline std::vector<nlohmann::json> LogRecords(const std::string& log, const std::string& msg) {
  std::vector<nlohmann::json> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
  }
  return out;
}

inline std::optional<nlohmann::json> ReadJSON(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::nullopt;
  auto j = nlohmann::json::parse(ReadAll(p), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

inline std::string NowRFC3339() {
  std::time_t t = std::time(nullptr);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// The development edge in a child process, with its TLS, SOCKS and command
// listeners; ports are chosen by the system and read from its log.
class DevEdge {
 public:
  DevEdge(const TempDir& dir, const std::string& tokens)
      : dir_(dir),
        proc_({CORVANE_DEVEDGE_BIN, "-listen", "127.0.0.1:0", "-socks", "127.0.0.1:0", "-control",
               (dir / "edge.sock").string(), "-cert-dir", (dir / "edge-certs").string(), "-tokens", tokens,
               "-pair-listen", "127.0.0.1:0", "-log-format", "json"},
              dir / "edge.out", dir / "edge.log") {
    WaitFor([&] { return !LogRecords(Log(), "devedge listening").empty() || proc_.Exited(); });
    auto rec = LogRecords(Log(), "devedge listening");
    if (!rec.empty()) {
      port_ = rec[0].value("port", 0);
      socks_port_ = rec[0].value("socks_port", 0);
      pair_port_ = rec[0].value("pair_port", 0);
    }
  }
  ~DevEdge() {
    proc_.Signal(SIGTERM);
    proc_.Wait();
  }

  bool Ready() const { return port_ != 0 && socks_port_ != 0 && pair_port_ != 0; }
  // The development pairing API, under the same CA as the edge.
  std::string PairAPI() const { return "https://localhost:" + std::to_string(pair_port_); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int SocksPort() const { return socks_port_; }
  fs::path CA() const { return dir_ / "edge-certs" / "ca.pem"; }
  std::string Log() const { return proc_.Err(); }

  // One line through "devedge cmd", as an operator types it.
  Outcome Cmd(const std::string& line) const {
    std::vector<std::string> argv = {CORVANE_DEVEDGE_BIN, "cmd", "-control", (dir_ / "edge.sock").string()};
    std::istringstream in(line);
    for (std::string w; in >> w;) argv.push_back(w);
    return RunTool(dir_, argv);
  }
  // A new one-use pairing code, as an operator issues it.
  std::string Code() const {
    auto r = Cmd("code");
    return r.out.substr(0, r.out.find(' '));
  }
  bool WaitConnected(const std::string& device = "") const {
    return WaitFor([&] {
      auto st = Cmd("status").out;
      return st.rfind("connected", 0) == 0 && (device.empty() || st == "connected " + device + "\n");
    });
  }

 private:
  const TempDir& dir_;
  mutable Process proc_;
  int port_ = 0, socks_port_ = 0, pair_port_ = 0;
};

// A SOCKS5 CONNECT through the edge: the reply code (0 = relayed) and the
// connected socket, or -1 when the exchange itself failed.
struct SocksConn {
  int reply = -1;
  int fd = -1;
  ~SocksConn() {
    if (fd >= 0) ::close(fd);
  }
};

inline bool ReadFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool WriteFull(int fd, const void* buf, size_t n) {
  return ::send(fd, buf, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

inline void SetTimeouts(int fd) {
  timeval tv{static_cast<time_t>(std::chrono::seconds(kDeadline).count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline void SocksConnect(int socks_port, const std::string& ipv4, uint16_t port, SocksConn& c) {
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SetTimeouts(c.fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(socks_port));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(c.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
  const uint8_t hello[] = {5, 1, 0};
  uint8_t method[2];
  if (!WriteFull(c.fd, hello, sizeof hello) || !ReadFull(c.fd, method, 2) || method[1] != 0) return;
  uint8_t req[10] = {5, 1, 0, 1};
  ::inet_pton(AF_INET, ipv4.c_str(), req + 4);
  req[8] = static_cast<uint8_t>(port >> 8);
  req[9] = static_cast<uint8_t>(port & 0xff);
  uint8_t rep[10];
  if (!WriteFull(c.fd, req, sizeof req) || !ReadFull(c.fd, rep, sizeof rep)) return;
  c.reply = rep[1];
}

// How the agent answered the newest refused SOCKS request, as the edge
// logged it ("paused", "blocked", ...).
inline std::string LastRefusal(const DevEdge& edge, const char* field = "status") {
  auto rec = LogRecords(edge.Log(), "socks connect refused by agent");
  return rec.empty() ? "" : rec.back().value(field, "");
}

}  // namespace corvane::e2e
