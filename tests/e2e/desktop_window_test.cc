// The desktop program in a real window: Xvfb, a D-Bus session bus with a
// notification daemon, the development edge and a running agent in the
// default directories (an overlay on /var/lib in a mount namespace of
// this test), and corvane-desktop itself. What the window shows is read from
// screenshots by OCR, and the page is used with real mouse clicks.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace corvane::e2e;

constexpr auto kWindowDeadline = std::chrono::seconds(90);

const char* const kTools[] = {"/usr/bin/Xvfb",      "/usr/bin/dbus-daemon", "/usr/bin/dunst",
                              "/usr/bin/dunstctl",  "/usr/bin/xdotool",     "/usr/bin/import",
                              "/usr/bin/convert",   "/usr/bin/tesseract"};

// Gives this process (and its later children) its own view of /var/lib: an
// overlay whose changes land in upper (under the test's folder), so the agent
// and the app meet in the default folders while the machine's own /var/lib
// is only ever read. Nothing of the real folder is mounted under the test's
// folder, whose removal at the end must never reach it.
std::string PrivateVarLib(const fs::path& upper, const fs::path& work) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "cannot make / private";
  fs::create_directories(upper);
  fs::create_directories(work);
  std::string opts = "lowerdir=/var/lib,upperdir=" + upper.string() + ",workdir=" + work.string();
  if (::mount("overlay", "/var/lib", "overlay", 0, opts.c_str()) != 0)
    return std::string("cannot lay an overlay on /var/lib: ") + std::strerror(errno);
  return "";
}

// A display number no X server uses.
int FreeDisplay() {
  for (int n = 90 + ::getpid() % 50;; ++n)
    if (!fs::exists("/tmp/.X" + std::to_string(n) + "-lock") && !fs::exists("/tmp/.X11-unix/X" + std::to_string(n)))
      return n;
}

// One word the OCR read, with its box in window pixels.
struct Word {
  std::string text;
  int x = 0, y = 0, w = 0, h = 0;
};

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private /var/lib";
    for (const char* t : kTools)
      if (!fs::exists(t)) GTEST_SKIP() << "missing " << t;
    if (std::string why = PrivateVarLib(dir_ / "varlib-upper", dir_ / "varlib-work"); !why.empty())
      GTEST_SKIP() << why;
    artifacts_ = fs::path(CORVANE_ARTIFACTS_DIR);
    fs::create_directories(artifacts_);

    display_ = ":" + std::to_string(FreeDisplay());
    xvfb_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/Xvfb", display_, "-screen", "0", "1024x800x24", "-nolisten", "tcp"},
        dir_ / "xvfb.out", dir_ / "xvfb.err");
    ASSERT_TRUE(WaitFor([&] { return fs::exists("/tmp/.X11-unix/X" + display_.substr(1)); })) << xvfb_->Err();

    bus_ = "unix:path=" + (dir_ / "bus").string();
    dbus_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork",
                                                               "--nopidfile", "--address=" + bus_},
                                      dir_ / "dbus.out", dir_ / "dbus.err");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_ / "bus"); })) << dbus_->Err();
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    env_ = {{"DISPLAY", display_},
            {"DBUS_SESSION_BUS_ADDRESS", bus_},
            {"HOME", (dir_ / "home").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"XDG_CONFIG_HOME", (dir_ / "home" / ".config").string()},
            {"LANG", "C.UTF-8"},
            {"LANGUAGE", "en"},
            {"NO_AT_BRIDGE", "1"}};
    dunst_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/dunst"}, dir_ / "dunst.out",
                                       dir_ / "dunst.err", env_);
    ASSERT_TRUE(WaitFor([&] { return Tool({"/usr/bin/dunstctl", "is-paused"}).status == 0; })) << dunst_->Err();
  }

  void TearDown() override {
    for (auto* p : {desktop_.get(), agent_.get(), dunst_.get(), dbus_.get(), xvfb_.get()})
      if (p) p->Signal(SIGTERM);
  }

  Outcome Tool(const std::vector<std::string>& argv) { return RunTool(dir_, argv, env_); }

  std::vector<std::string> AgentArgs(const DevEdge& edge) const {
    return {CORVANE_AGENT_BIN, "run",           "-server",     edge.Addr(),           "-server-name",
            "localhost",       "-ca",           edge.CA().string(), "-state-dir", "/var/lib/corvane",
            "-control-dir",    "/var/lib/corvane-control", "-log-format", "json"};
  }

  std::unique_ptr<Process> Desktop(std::vector<std::string> extra, const std::string& tag) {
    std::vector<std::string> argv = {CORVANE_DESKTOP_BIN};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(argv, dir_ / (tag + ".out"), dir_ / (tag + ".err"), env_);
  }

  // The app's window when it is mapped, else "".
  std::string VisibleWindow() {
    auto r = Tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Corvane$"});
    std::istringstream in(r.out);
    std::string id;
    in >> id;
    return id;
  }

  // A screenshot of the window, kept as an artifact, and the words the OCR
  // reads in it (at twice the size, so small text reads well).
  std::vector<Word> Read(const std::string& window, const std::string& name) {
    fs::path shot = artifacts_ / (name + ".png");
    fs::path big = dir_ / (name + "-big.png");
    if (Tool({"/usr/bin/import", "-window", window, shot.string()}).status != 0) return {};
    Tool({"/usr/bin/convert", shot.string(), "-resize", "200%", big.string()});
    auto r = Tool({"/usr/bin/tesseract", big.string(), "-", "--psm", "11", "tsv"});
    std::vector<Word> words;
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::istringstream cols(line);
      for (std::string c; std::getline(cols, c, '\t');) f.push_back(c);
      if (f.size() < 12 || f[11].empty() || f[11] == " ") continue;
      words.push_back({f[11], std::stoi(f[6]) / 2, std::stoi(f[7]) / 2, std::stoi(f[8]) / 2, std::stoi(f[9]) / 2});
    }
    return words;
  }
  // The schedule grid's day labels in screenshot `name`, read one row at a
  // time: each row is cut out of the day column and read alone, enlarged,
  // as only the letters and digits a label can hold (among the page's other
  // words, and even in one block, a lone "5" reads as "s"). The column and
  // its row height are found from the last row ("CN") and the one above it,
  // which show even when the labels are cut. Empty until both are read.
  std::vector<std::string> DayLabels(const std::string& name, const std::vector<Word>& words) {
    const auto last = std::find_if(words.begin(), words.end(), [](const Word& w) { return w.text == "CN"; });
    if (last == words.end()) return {};
    int pitch = 0;
    for (const auto& w : words)
      if (w.text.rfind("Th", 0) == 0 && std::abs(w.x - last->x) <= 4 && w.y < last->y &&
          (pitch == 0 || last->y - w.y < pitch))
        pitch = last->y - w.y;
    if (pitch < 8 || pitch > 60) return {};
    std::vector<std::string> labels;
    for (int row = 0; row < 7; ++row) {
      const fs::path cut = dir_ / (name + "-day.png");
      const int top = last->y - (6 - row) * pitch - 4;
      Tool({"/usr/bin/convert", (artifacts_ / (name + ".png")).string(), "-crop",
            "44x" + std::to_string(pitch - 2) + "+" + std::to_string(last->x - 4) + "+" + std::to_string(top), "+repage",
            "-colorspace", "gray", "-resize", "500%", "-bordercolor", "white", "-border", "20", cut.string()});
      auto r = Tool({"/usr/bin/tesseract", cut.string(), "-", "--psm", "7", "-c",
                     "tessedit_char_whitelist=ThCN0123456789"});
      std::string label;
      for (char ch : r.out)
        if (!std::isspace(static_cast<unsigned char>(ch))) label += ch;
      labels.push_back(label);
    }
    return labels;
  }
  // The largest patch of one colour in a screenshot: the page's main button
  // is the only large area in the accent colour (OCR reads light text on it
  // badly).
  std::optional<Word> Patch(const std::string& name, const std::string& colour) {
    fs::path shot = artifacts_ / (name + ".png");
    auto r = Tool({"/usr/bin/convert", shot.string(), "-fill", "black", "+opaque", colour, "-fill", "white", "-opaque",
                   colour, "-define", "connected-components:verbose=true", "-define",
                   "connected-components:area-threshold=200", "-connected-components", "8", "null:"});
    std::optional<Word> best;
    int bestArea = 0;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      Word w;
      int area = 0;
      char colourText[64] = {};
      if (std::sscanf(line.c_str(), " %*d: %dx%d+%d+%d %*s %d %63s", &w.w, &w.h, &w.x, &w.y, &area, colourText) == 6 &&
          std::string(colourText) == "srgb(255,255,255)" && area > bestArea) {
        best = w;
        bestArea = area;
      }
    }
    return best;
  }
  // A dbusmenu call on the tray indicator's menu, as a tray host makes it.
  Outcome Menu(const std::vector<std::string>& call) {
    std::vector<std::string> argv = {"/usr/bin/gdbus", "call", "--session", "--dest", "net.corvane.Desktop",
                                     "--object-path", "/org/ayatana/NotificationItem/corvane_desktop/Menu",
                                     "--method"};
    argv.insert(argv.end(), call.begin(), call.end());
    return Tool(argv);
  }
  static std::string Text(const std::vector<Word>& words) {
    std::string out;
    for (const auto& w : words) out += w.text + " ";
    return out;
  }
  // Waits until the window shows text (a run of words); the last words read.
  std::vector<Word> WaitText(const std::string& window, const std::string& text, const std::string& name) {
    std::vector<Word> words;
    WaitFor(
        [&] {
          words = Read(window, name);
          return Text(words).find(text) != std::string::npos;
        },
        kWindowDeadline);
    return words;
  }
  void Click(const std::string& window, const Word& w) {
    Tool({"/usr/bin/xdotool", "mousemove", "--window", window, std::to_string(w.x + w.w / 2),
          std::to_string(w.y + w.h / 2), "click", "1"});
  }

  TempDir dir_;
  fs::path artifacts_;
  std::string display_, bus_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Process> xvfb_, dbus_, dunst_, agent_, desktop_;
};

// A usage history of the 30 local days up to today, as an earlier run of the
// agent leaves it in its state directory.
void WriteMonthOfHistory(const fs::path& stateDir) {
  nlohmann::json days = nlohmann::json::object();
  const std::time_t now = std::time(nullptr);
  for (int i = 0; i < 30; ++i) {
    const std::time_t t = now - static_cast<std::time_t>(i) * 86400;
    std::tm local{};
    ::localtime_r(&t, &local);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &local);
    days[day] = static_cast<int64_t>((i * 5) % 9 + 1) * 150'000'000;
  }
  fs::create_directories(stateDir);
  WriteAll(stateDir / "usage-history.json", nlohmann::json{{"version", 1}, {"days", days}}.dump(2) + "\n");
}

TEST_F(DesktopWindow, ShowsTheAgentPausesItAndComesForwardOnASecondStart) {
  DevEdge edge(dir_, "secret-token");
  ASSERT_TRUE(edge.Ready()) << edge.Log();
  fs::create_directories("/var/lib/corvane-control");
  WriteMonthOfHistory("/var/lib/corvane");
  agent_ = std::make_unique<Process>(AgentArgs(edge), dir_ / "agent.out", dir_ / "agent.log",
                                     std::map<std::string, std::string>{{"CORVANE_AGENT_TOKEN", "secret-token"}});
  ASSERT_TRUE(edge.WaitConnected()) << agent_->Err();

  // Started in the background: running, but no window on screen.
  desktop_ = Desktop({"--background"}, "desktop");
  ASSERT_TRUE(WaitFor([&] { return Tool({"/usr/bin/xdotool", "search", "--name", "^Corvane$"}).status == 0; },
                      kWindowDeadline))
      << desktop_->Err();
  EXPECT_EQ(VisibleWindow(), "");

  // The tray menu's first item opens the window, whatever the tray host
  // does with clicks on the icon.
  std::string layout;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto r = Menu({"com.canonical.dbusmenu.GetLayout", "0", "1", "[]"});
        layout = r.out;
        return r.status == 0 && layout.find("'Open window'") != std::string::npos;
      },
      kWindowDeadline))
      << layout << desktop_->Err();
  const size_t firstLabel = layout.find("'label': <'");
  ASSERT_EQ(layout.find("'label': <'Open window'>"), firstLabel) << layout;
  // The item's id stands before its properties: "<(ID, {'label'...".
  const size_t open = layout.rfind("<(", firstLabel);
  ASSERT_NE(open, std::string::npos) << layout;
  const std::string id = layout.substr(open + 2, layout.find(',', open) - open - 2);
  auto clicked = Menu({"com.canonical.dbusmenu.Event", id, "clicked", "<int32 0>", "0"});
  ASSERT_EQ(clicked.status, 0) << clicked.out;
  ASSERT_TRUE(WaitFor([&] { return !VisibleWindow().empty(); }, kWindowDeadline)) << desktop_->Err();
  Tool({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^Corvane$", "windowunmap", "--sync"});
  ASSERT_TRUE(WaitFor([&] { return VisibleWindow().empty(); }, kWindowDeadline));

  // A second start hands over to the first and ends; the window comes up.
  auto second = Desktop({}, "second");
  EXPECT_EQ(second->Wait(kWindowDeadline), 0) << second->Err();
  std::string window;
  ASSERT_TRUE(WaitFor([&] { return !(window = VisibleWindow()).empty(); }, kWindowDeadline)) << desktop_->Err();
  EXPECT_FALSE(desktop_->Exited());

  // The status line reads the agent's state.
  auto words = WaitText(window, "Sharing", "status-sharing");
  ASSERT_NE(Text(words).find("Sharing"), std::string::npos) << Text(words) << "\n" << desktop_->Err();
  // Under it, the chart of the days the agent shared.
  words = WaitText(window, "Last 30 days", "status-history");
  EXPECT_NE(Text(words).find("Last 30 days"), std::string::npos) << Text(words);

  // Pause for an hour from the page, with the mouse.
  auto pause = Patch("status-sharing", "#2563c9");
  ASSERT_TRUE(pause.has_value());
  Click(window, *pause);
  words = WaitText(window, "1 hour", "pause-menu");
  const Word* hour = nullptr;
  for (size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i].text == "1" && words[i + 1].text == "hour") hour = &words[i];
  ASSERT_NE(hour, nullptr) << Text(words);
  Click(window, *hour);

  ASSERT_TRUE(WaitFor([] { return fs::exists("/var/lib/corvane-control/pause.json"); })) << desktop_->Err();
  auto pauseFile = ReadJSON("/var/lib/corvane-control/pause.json");
  ASSERT_TRUE(pauseFile.has_value());
  EXPECT_TRUE(pauseFile->contains("until")) << pauseFile->dump();
  ASSERT_TRUE(WaitFor([] {
    auto st = ReadJSON("/var/lib/corvane-control/status.json");
    return st && st->value("sharing", "") == "paused";
  })) << agent_->Err();
  {
    SocksConn c;
    SocksConnect(edge.SocksPort(), "127.0.0.1", 9, c);
    EXPECT_EQ(c.reply, 2);
    EXPECT_EQ(LastRefusal(edge), "paused") << edge.Log();
  }

  // The window and a notification tell the owner.
  words = WaitText(window, "Paused until", "status-paused");
  EXPECT_NE(Text(words).find("Paused until"), std::string::npos) << Text(words);
  ASSERT_TRUE(WaitFor([&] { return Tool({"/usr/bin/dunstctl", "history"}).out.find("Sharing paused") != std::string::npos; },
                      kWindowDeadline))
      << Tool({"/usr/bin/dunstctl", "history"}).out << desktop_->Err();

  // The schedule grid at the window's minimum width, as WebKitGTK lays it
  // out: every day label whole.
  const Word* limitsTab = nullptr;
  for (const auto& w : words)
    if (w.text == "Limits") limitsTab = &w;
  ASSERT_NE(limitsTab, nullptr) << Text(words);
  Click(window, *limitsTab);
  Tool({"/usr/bin/xdotool", "windowsize", "--sync", window, "420", "780"});
  words = WaitText(window, "Sharing schedule", "limits-narrow");
  for (const char* day : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"}) {
    EXPECT_TRUE(std::any_of(words.begin(), words.end(), [&](const Word& w) { return w.text == day; }))
        << day << " in " << Text(words);
  }

  desktop_->Signal(SIGTERM);
  EXPECT_EQ(desktop_->Wait(), 0) << desktop_->Err();
  // Starting, showing and hiding the window leave nothing amiss in GTK.
  EXPECT_EQ(desktop_->Err().find("-CRITICAL"), std::string::npos) << desktop_->Err();

  // Started again with Vietnamese as the owner's saved language: the chart
  // reads in its units (the scale "1,35 GB").
  fs::create_directories(dir_ / "home" / ".config" / "Corvane");
  WriteAll(dir_ / "home" / ".config" / "Corvane" / "desktop.json", R"({"language": "vi"})");
  desktop_ = Desktop({}, "desktop-vi");
  ASSERT_TRUE(WaitFor([&] { return !(window = VisibleWindow()).empty(); }, kWindowDeadline)) << desktop_->Err();
  words = WaitText(window, "1,35 GB", "status-history-vi");
  EXPECT_NE(Text(words).find("1,35 GB"), std::string::npos) << Text(words);

  // The schedule grid in Vietnamese at the minimum width, in WebKitGTK: the
  // labels ("Th 2" ... "Th 7", "CN") whole, not cut to "Th". The tab is
  // "Giới hạn và lịch", which the OCR reads without its marks; its words
  // are the topmost "han" or "lich" on the status screen.
  const Word* limitsTabVi = nullptr;
  ASSERT_TRUE(WaitFor(
      [&] {
        words = Read(window, "status-vi");
        limitsTabVi = nullptr;
        for (const auto& w : words)
          if ((w.text == "han" || w.text == "lich") && (!limitsTabVi || w.y < limitsTabVi->y)) limitsTabVi = &w;
        return limitsTabVi != nullptr;
      },
      kWindowDeadline))
      << Text(words);
  Click(window, *limitsTabVi);
  Tool({"/usr/bin/xdotool", "windowsize", "--sync", window, "420", "780"});
  const std::vector<std::string> wantDays = {"Th2", "Th3", "Th4", "Th5", "Th6", "Th7", "CN"};
  std::vector<std::string> days;
  WaitFor(
      [&] {
        words = Read(window, "limits-narrow-vi");
        days = DayLabels("limits-narrow-vi", words);
        return days == wantDays;
      },
      kWindowDeadline);
  EXPECT_EQ(days, wantDays) << Text(words);
  desktop_->Signal(SIGTERM);
  EXPECT_EQ(desktop_->Wait(), 0) << desktop_->Err();
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0) << agent_->Err();
}

}  // namespace
