/*
 * Builds the error nodes and walks their chains. Identity is the address of a node, not its text,
 * and copies of an Error share the node. Wrapping adds a node that keeps its cause alive, which
 * lets Is follow raw pointers while the outermost Error exists.
 */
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

// Its own chain is inner's; outer is consulted through AlsoIs.
class BothError final : public ErrorNode {
 public:
  BothError(Error outer, Error inner) : outer_(std::move(outer)), inner_(std::move(inner)) {}
  std::string Text() const override { return outer_.Message() + ": " + inner_.Message(); }
  const ErrorNode* Cause() const override { return inner_.node(); }
  bool AlsoIs(const ErrorNode* target) const override;

 private:
  Error outer_;
  Error inner_;
};

}  // namespace

// Each call makes a distinct node, so two errors with equal text do not match under Is.
Error Error::New(std::string text) { return Make<SentinelError>(std::move(text)); }

bool Is(const Error& err, const Error& target) {
  // An empty target matches only success.
  if (!target) return !err;
  for (const ErrorNode* n = err.node(); n != nullptr; n = n->Cause()) {
    if (n == target.node() || n->AlsoIs(target.node())) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view context) {
  if (!cause) return cause;
  std::string text(context);
  text += ": ";
  text += cause.Message();
  // The text is composed once here, while the cause stays linked for Is and As.
  return Error::Make<detail::TextError>(std::move(text), cause);
}

bool BothError::AlsoIs(const ErrorNode* target) const {
  // Walks the whole outer chain and asks each node in turn, so a nested BothError there is
  // searched too.
  for (const ErrorNode* n = outer_.node(); n != nullptr; n = n->Cause()) {
    if (n == target || n->AlsoIs(target)) return true;
  }
  return false;
}

Error WrapBoth(const Error& outer, const Error& inner) {
  // With one side empty, the other is returned as it is, without a new node.
  if (!outer) return inner;
  if (!inner) return outer;
  return Error::Make<BothError>(outer, inner);
}

const Error kEOF = Error::New("EOF");
const Error kUnexpectedEOF = Error::New("unexpected EOF");
const Error kCanceled = Error::New("context canceled");
const Error kDeadlineExceeded = Error::New("context deadline exceeded");

}  // namespace corvane
