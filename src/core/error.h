// Errors as values.
//
// An Error is either empty (success) or holds an immutable node: a text, an
// optional wrapped cause and an identity. Callers test for a sentinel with
// Is(err, kSentinel) and for a typed error with As<T>(err), through any number
// of wraps. No exception crosses a module boundary; this is what travels instead.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvane {

// One node of an error chain. Typed errors derive from it and override Text.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The full text of this node, including the text of its cause where the
  // node's message embeds it.
  virtual std::string Text() const = 0;
  // The wrapped error, or nullptr.
  virtual const ErrorNode* Cause() const { return nullptr; }
  // Whether this node also stands for target beside its own chain (an error
  // that wraps two errors at once); Is asks it at every step.
  virtual bool AlsoIs(const ErrorNode* target) const { return false; }
};

class Error {
 public:
  Error() = default;  // success

  // A new error with its own identity; as a sentinel, define it once and
  // compare with Is.
  static Error New(std::string text);

  // Wraps a node built by the caller (typed errors).
  template <typename T, typename... Args>
  static Error Make(Args&&... args) {
    static_assert(std::is_base_of_v<ErrorNode, T>);
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  // True when this is a failure, so that `if (err)` reads like `if err != nil`.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The text; "" for success.
  std::string Message() const { return node_ ? node_->Text() : std::string(); }

  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared_node() const { return node_; }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  explicit Error(std::shared_ptr<const ErrorNode> n) : node_(std::move(n)) {}
  std::shared_ptr<const ErrorNode> node_;
};

namespace detail {

// A plain text node, optionally wrapping a cause whose text is already part
// of `text` (the way "%w" embeds it).
class TextError final : public ErrorNode {
 public:
  TextError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  const ErrorNode* Cause() const override { return cause_.node(); }

 private:
  std::string text_;
  Error cause_;
};

template <typename T>
constexpr bool kIsError = std::is_same_v<std::remove_cvref_t<T>, Error>;

template <typename... Args>
Error FirstError(const Args&... args) {
  Error found;
  auto take = [&found](const auto& a) {
    if constexpr (kIsError<decltype(a)>) {
      if (!found && a) found = a;
    }
  };
  (take(args), ...);
  return found;
}

}  // namespace detail

// Reports whether `target` is `err` or anything `err` wraps.
bool Is(const Error& err, const Error& target);

// The first node in the chain of `err` that is a T, or nullptr.
template <typename T>
const T* As(const Error& err) {
  for (const ErrorNode* n = err.node(); n != nullptr; n = n->Cause()) {
    if (auto* t = dynamic_cast<const T*>(n)) return t;
  }
  return nullptr;
}

// "context: cause". Wrapping success gives success, so `return Wrap(f(), "x")`
// is safe.
Error Wrap(const Error& cause, std::string_view context);

// The "%w: %w" of the message templates: outer's text, ": " and inner's
// text, in one error that is both. Is finds outer, inner and everything
// either wraps; As walks inner's chain.
Error WrapBoth(const Error& outer, const Error& inner);

// Formats like fmt::format; the first Error among the arguments is recorded as
// the cause (the "%w" of the message templates), and its text is substituted.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Error cause = detail::FirstError(args...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  return Error::Make<detail::TextError>(std::move(text), std::move(cause));
}

// Sentinels shared across the code base.
extern const Error kEOF;            // "EOF": the stream ended cleanly
extern const Error kUnexpectedEOF;  // "unexpected EOF": the stream ended inside a record
extern const Error kCanceled;       // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const corvane::Error& e, FormatContext& ctx) const {
    std::string s = e.Message();
    if (!e) s = "<nil>";
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
