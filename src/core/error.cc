#include "core/error.h"

namespace corvane {

namespace {

class SentinelError final : public ErrorNode {
 public:
  explicit SentinelError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace

Error Error::New(std::string text) { return Make<SentinelError>(std::move(text)); }

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (const ErrorNode* n = err.node(); n != nullptr; n = n->Cause()) {
    if (n == target.node()) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return cause;
  std::string text(context);
  text += ": ";
  text += cause.Message();
  return Error::Make<detail::TextError>(std::move(text), cause);
}

const Error kEOF = Error::New("EOF");
const Error kUnexpectedEOF = Error::New("unexpected EOF");
const Error kCanceled = Error::New("context canceled");
const Error kDeadlineExceeded = Error::New("context deadline exceeded");

}  // namespace corvane
