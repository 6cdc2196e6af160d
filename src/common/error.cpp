/*
 * Builds errors as immutable, reference-counted nodes, linked from the newest wrapping down to the
 * first cause; copies share a node, and a node's address is its identity.
 */
#include "common/error.hpp"

namespace orv {

Error Error::make(std::string message) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), nullptr}));
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  return withCause(std::move(msg), cause);
}

Error Error::withCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Impl>(Impl{std::move(message), cause.impl_}));
}

const std::string& Error::message() const noexcept {
  static const std::string nil = "<nil>";
  return impl_ ? impl_->message : nil;
}

Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Error::is(const Error& target) const noexcept {
  // An empty target matches just an empty error. Two errors made from equal texts do not match.
  if (!target.impl_) return impl_ == nullptr;
  for (const Impl* p = impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

}  // namespace orv
