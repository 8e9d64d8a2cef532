/*
 * Checks that errors keep their identity and type while context is added around them. Is looks for
 * a particular error, As for a node of a given type, and both must see through Wrap, Errorf and
 * WrapBoth, whose messages read from the outermost text inwards. An empty Error means success,
 * which Result relies on too.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/result.h"

namespace corvane {
namespace {

const Error kSentinel = Error::New("pkg: sentinel");

// Carries a number beside its text, so a test can show that As returns the node itself and not
// just a matching message.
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
  // Each pass wraps the previous result, so layer 0 ends up next to the sentinel and layer 4 comes
  // first in the message.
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

TEST(Error, WrapBothIsEitherErrorAndReadsOuterThenInner) {
  const Error outer = Error::New("client: no permission");
  const Error inner = Wrap(Error::Make<CodeError>(13), "open x");
  // The code is reachable only through the inner side and the sentinel only through the outer, so
  // a search that followed a single cause would miss one of them.
  Error e = Wrap(WrapBoth(Wrap(outer, "layer"), inner), "top");
  EXPECT_EQ(e.Message(), "top: layer: client: no permission: open x: code 13");
  EXPECT_TRUE(Is(e, outer));
  EXPECT_TRUE(Is(e, inner));
  ASSERT_NE(As<CodeError>(e), nullptr);
  EXPECT_EQ(As<CodeError>(e)->code, 13);
  EXPECT_FALSE(Is(e, kSentinel));
  // Nested: the outer side of an outer side is still found.
  EXPECT_TRUE(Is(WrapBoth(WrapBoth(outer, kSentinel), Error::New("x")), outer));
  // Success on either side leaves the other.
  EXPECT_EQ(WrapBoth(Error(), inner), inner);
  EXPECT_EQ(WrapBoth(outer, Error()), outer);
}

TEST(Result, HoldsValueOrError) {
  Result<int> a = 5;
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 5);
  // A Result that holds a value still answers error(), with the empty Error.
  EXPECT_FALSE(a.error());
  Result<int> b = kSentinel;
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(Is(b.error(), kSentinel));
}

}  // namespace
}  // namespace corvane
