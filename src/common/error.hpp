#pragma once
// Errors are values. An Error is either empty (success) or carries a message,
// an optional cause and an identity, so that a sentinel such as a checksum
// mismatch stays recognisable through any number of wrappings.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orv {

class Error {
 public:
  Error() = default;  // no error

  // A new error with its own identity.
  static Error make(std::string message);
  // "prefix: cause" with the cause attached.
  static Error wrap(std::string_view prefix, const Error& cause);
  // A message of its own with the cause attached (the %w form where the
  // message is written by the caller).
  static Error withCause(std::string message, const Error& cause);

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  bool ok() const noexcept { return impl_ == nullptr; }

  // The message, or "<nil>" for no error (the %v form).
  const std::string& message() const noexcept;
  Error cause() const;

  // True when this error or one of its causes is `target` itself.
  bool is(const Error& target) const noexcept;

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : err_(std::move(err)) {     // NOLINT(google-explicit-constructor)
    if (!err_) err_ = Error::make("unknown error");
  }

  bool ok() const noexcept { return value_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const noexcept { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace orv
