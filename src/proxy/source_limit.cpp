#include "proxy/source_limit.hpp"

#include <sodium.h>

#include <cstdlib>

#include <utility>

namespace orv::proxy {

HandshakeTicket::HandshakeTicket(HandshakeTicket&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), slot_(other.slot_) {}

HandshakeTicket& HandshakeTicket::operator=(HandshakeTicket&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    slot_ = other.slot_;
  }
  return *this;
}

void HandshakeTicket::release() {
  if (owner_ == nullptr) return;
  owner_->counts_[slot_].fetch_sub(1, std::memory_order_relaxed);
  owner_ = nullptr;
}

SourceLimit::SourceLimit(size_t perSource)
    : perSource_(perSource), counts_(std::make_unique<std::atomic<uint32_t>[]>(kSlots)) {
  static_assert(sizeof(key_) == crypto_shorthash_KEYBYTES);
  if (sodium_init() < 0) std::abort();
  randombytes_buf(key_, sizeof key_);
}

bool SourceLimit::admit(const asio::ip::address& addr, HandshakeTicket& ticket) {
  unsigned char hash[crypto_shorthash_BYTES];
  if (addr.is_v4()) {
    const auto b = addr.to_v4().to_bytes();
    crypto_shorthash(hash, b.data(), b.size(), key_);
  } else {
    const auto b = addr.to_v6().to_bytes();
    crypto_shorthash(hash, b.data(), b.size(), key_);
  }
  const uint32_t slot = (static_cast<uint32_t>(hash[0]) | static_cast<uint32_t>(hash[1]) << 8) % kSlots;
  if (counts_[slot].fetch_add(1, std::memory_order_relaxed) >= perSource_) {
    counts_[slot].fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  ticket = HandshakeTicket(this, slot);
  return true;
}

}  // namespace orv::proxy
