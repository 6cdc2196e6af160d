#include "platform/splice.hpp"

#include <utility>

// Windows has no socket-to-socket splice; the relay copies through a buffer
// (TransmitFile only sends files).
namespace orv::platform {

bool spliceSupported() { return false; }
Result<SplicePipe> SplicePipe::open() { return Error::make("splice: not supported on Windows"); }
SpliceResult SplicePipe::fill(NativeSocket) { return {SpliceStatus::failed, 0}; }
SpliceResult SplicePipe::drain(NativeSocket) { return {SpliceStatus::failed, 0}; }
void SplicePipe::closeEnds() {}

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : readEnd_(std::exchange(other.readEnd_, -1)),
      writeEnd_(std::exchange(other.writeEnd_, -1)),
      capacity_(other.capacity_),
      pending_(std::exchange(other.pending_, 0)) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
  readEnd_ = std::exchange(other.readEnd_, -1);
  writeEnd_ = std::exchange(other.writeEnd_, -1);
  capacity_ = other.capacity_;
  pending_ = std::exchange(other.pending_, 0);
  return *this;
}

SplicePipe::~SplicePipe() = default;

}  // namespace orv::platform
