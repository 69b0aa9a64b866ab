// Error values shared by every module of both programs.
//
// An `Error` is either nil (success) or a shared, immutable error object with a message and an
// optional wrapped cause. Callers inspect a chain the way the rest of the system talks about
// errors: "is the 'already seen' sentinel somewhere underneath?" (`Is`) or "is there a status
// error with code 404 underneath?" (`As<T>`). Errors are cheap to copy and safe to share between
// threads; sentinels (`Error::Sentinel`) are free to copy. Nothing here throws.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tovek {

class Error;

// Base of every concrete error. Subclass it for errors that carry data a caller inspects
// (a status code, a context with fields); plain messages need no subclass.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Message() const = 0;
  // The wrapped cause, or nil.
  virtual Error Unwrap() const;
};

class Error {
 public:
  Error() = default;  // nil: no error
  explicit Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  // A fixed error with this message and no cause.
  static Error New(std::string message);
  // A sentinel: a fixed error that callers compare by identity, defined once at namespace scope
  // (`const Error kErrExpired = Error::Sentinel("certificate is expired");`) or as a function-local
  // static, never per call: it lives for the whole program and no Error owns it, so copying,
  // returning and comparing it touch no reference count: cheap enough for a per-packet drop path.
  static Error Sentinel(std::string_view message);
  // "context: cause" with the cause kept for Is/As. A nil cause yields nil.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error whose whole message is given (for formats where the cause is not at the end, such
  // as "%s (%v): %w"); the cause is kept for Is/As.
  static Error WithCause(std::string message, Error cause);
  // Builds a concrete error of type T.
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  explicit operator bool() const { return impl_ != nullptr; }
  bool IsNil() const { return impl_ == nullptr; }

  // The full message, "" for nil.
  std::string Message() const { return impl_ ? impl_->Message() : std::string(); }
  Error Unwrap() const;

  // True when this error or any error in its chain is `target` itself (identity, not text).
  bool Is(const Error& target) const;
  // The first error in the chain of concrete type T, or nullptr.
  template <class T>
  const T* As() const {
    for (Error e = *this; e; e = e.Unwrap()) {
      if (auto* p = dynamic_cast<const T*>(e.impl_.get())) return p;
    }
    return nullptr;
  }

  const ErrorBase* Get() const { return impl_.get(); }
  // Identity comparison: the same error object.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

// Formats like fmt::format and returns a fixed error: Errorf("bad port {}", p).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Formats a context and wraps `cause`: Wrapf(err, "enroll room {}", code) -> "enroll room X: cause".
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}

// Go's %q: the text in double quotes with backslash escapes for quotes, backslashes and
// non-printable characters (valid UTF-8 passes through; invalid bytes print as \xNN).
std::string Quote(std::string_view s);

// Either a value or a non-nil Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : v_(std::move(err)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error, nil when ok.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tovek

template <>
struct fmt::formatter<tovek::Error> : fmt::formatter<std::string> {
  auto format(const tovek::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Message(), ctx);
  }
};
