#include "core/error.h"

#include <gtest/gtest.h>

#include "core/result.h"

namespace corvane {
namespace {

const Error kSentinel = Error::New("pkg: sentinel");

class CodeError final : public ErrorNode {
 public:
  explicit CodeError(int code) : code(code) {}
  std::string Text() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(Error, SuccessIsEmptyAndFalse) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Message(), "");
  EXPECT_FALSE(Wrap(ok, "context"));  // wrapping success stays success
}

TEST(Error, SentinelSurvivesAnyDepthOfWrapping) {
  Error e = kSentinel;
  for (int i = 0; i < 5; i++) e = Wrap(e, "layer " + std::to_string(i));
  EXPECT_TRUE(Is(e, kSentinel));
  EXPECT_EQ(e.Message(), "layer 4: layer 3: layer 2: layer 1: layer 0: pkg: sentinel");
  // Same text, other identity: not the sentinel.
  EXPECT_FALSE(Is(Error::New("pkg: sentinel"), kSentinel));
}

TEST(Error, ErrorfWrapsTheFirstErrorArgument) {
  Error cause = Error::Make<CodeError>(7);
  Error e = Errorf("tunnel: unmarshal frame: {}", Wrap(cause, "inner"));
  EXPECT_EQ(e.Message(), "tunnel: unmarshal frame: inner: code 7");
  const CodeError* ce = As<CodeError>(e);
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->code, 7);
  EXPECT_EQ(As<CodeError>(Errorf("no cause {}", 1)), nullptr);
}

TEST(Result, HoldsValueOrError) {
  Result<int> a = 5;
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 5);
  EXPECT_FALSE(a.error());
  Result<int> b = kSentinel;
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(Is(b.error(), kSentinel));
}

}  // namespace
}  // namespace corvane
