#include "cmd/agent/protobuf_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "tunnel/pb.h"

namespace corvane::agentcmd {
namespace {

using ::testing::HasSubstr;

// Standard error goes to a temporary file until Take.
class StderrCapture {
 public:
  StderrCapture() : dir_("corvane-stderr"), path_(dir_ / "stderr") {
    std::fflush(stderr);
    file_ = std::fopen(path_.c_str(), "wb");
    saved_ = ::dup(2);
    ok_ = file_ != nullptr && saved_ >= 0 && ::dup2(::fileno(file_), 2) == 2;
  }
  ~StderrCapture() { Take(); }
  bool ok() const { return ok_; }
  std::string Take() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
    }
    if (file_ != nullptr) {
      std::fclose(file_);
      file_ = nullptr;
    }
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  test_support::TempDir dir_;
  std::string path_;
  std::FILE* file_ = nullptr;
  int saved_ = -1;
  bool ok_ = false;
};

// Hello.agent_version (field 2) and Hello.os (field 3), each holding two bytes
// that are not UTF-8: a proto3 parse refuses them and protobuf logs why.
const std::string kBadVersion("\x12\x02\xff\xfe", 4);
const std::string kBadOS("\x1a\x02\xff\xfe", 4);

// However often malformed messages come, standard error stays quiet and the
// agent's log has one debug record per distinct text; afterwards protobuf's
// own handler is back. (The lite runtime's UTF-8 complaint does not name the
// field, so both malformed messages give the same text; protobuf's own log
// macro gives texts that differ.)
TEST(ProtobufLogRoute, InvalidUTF8IsLoggedOncePerTextAtDebugLevel) {
  std::string records;
  obs::Logger log(obs::NewJSONHandler([&records](std::string_view s) { records += s; }, obs::kLevelDebug));
  std::string err;
  {
    StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    ProtobufLogRoute route(log);
    for (int i = 0; i < 1000; ++i) {
      pb::Hello h;
      EXPECT_FALSE(h.ParseFromString(i % 2 ? kBadOS : kBadVersion));
      GOOGLE_LOG(WARNING) << (i % 2 ? "first text" : "second text");
    }
    err = capture.Take();
  }
  EXPECT_EQ(err, "");
  std::vector<std::string> texts;
  std::istringstream lines(records);
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    EXPECT_EQ(j.value("level", ""), "DEBUG");
    EXPECT_EQ(j.value("msg", ""), "protobuf log");
    texts.push_back(j.value("text", ""));
  }
  ASSERT_EQ(texts.size(), 3u) << records;
  EXPECT_THAT(texts[0], HasSubstr("invalid UTF-8"));
  EXPECT_EQ(texts[1], "second text");
  EXPECT_EQ(texts[2], "first text");

  StderrCapture capture;
  ASSERT_TRUE(capture.ok());
  pb::Hello h;
  EXPECT_FALSE(h.ParseFromString(kBadVersion));
  EXPECT_THAT(capture.Take(), HasSubstr("invalid UTF-8"));
}

}  // namespace
}  // namespace corvane::agentcmd
