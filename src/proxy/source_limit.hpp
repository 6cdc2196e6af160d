#pragma once
// Handshakes not yet authenticated, counted per client address, so that one
// address cannot take the relay's descriptors with connections that never
// finish their handshake.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "proxy/asio.hpp"

namespace orv::proxy {

// Handshakes one client address may hold before authenticating (or, without
// authentication, before its request is complete); further connections from
// it are closed at once.
inline constexpr size_t kHandshakesPerSource = 256;

class SourceLimit;

// One counted handshake: given back when authentication succeeded, when the
// handshake ended, or when the ticket goes.
class HandshakeTicket {
 public:
  HandshakeTicket() = default;
  HandshakeTicket(HandshakeTicket&& other) noexcept;
  HandshakeTicket& operator=(HandshakeTicket&& other) noexcept;
  HandshakeTicket(const HandshakeTicket&) = delete;
  HandshakeTicket& operator=(const HandshakeTicket&) = delete;
  ~HandshakeTicket() { release(); }
  void release();

 private:
  friend class SourceLimit;
  HandshakeTicket(SourceLimit* owner, uint32_t slot) : owner_(owner), slot_(slot) {}
  SourceLimit* owner_ = nullptr;
  uint32_t slot_ = 0;
};

// The counts live in a fixed table indexed by a keyed hash of the address
// (a key of this process's own, so nobody can choose addresses that meet in
// one count): counting takes no lock and allocates nothing per connection.
// Two addresses that meet in one count share its limit; the limit of each
// address always holds.
class SourceLimit {
 public:
  explicit SourceLimit(size_t perSource);
  SourceLimit(const SourceLimit&) = delete;
  SourceLimit& operator=(const SourceLimit&) = delete;

  // A ticket for a new handshake from `addr`; false when that address holds
  // its share already (the ticket stays empty).
  bool admit(const asio::ip::address& addr, HandshakeTicket& ticket);

 private:
  friend class HandshakeTicket;
  static constexpr uint32_t kSlots = 8192;
  size_t perSource_;
  unsigned char key_[16];
  std::unique_ptr<std::atomic<uint32_t>[]> counts_;
};

}  // namespace orv::proxy
