// Ownership of a splice pipe's two ends, on top of each backend's closeEnds.
#include <utility>

#include "platform/splice.hpp"

namespace orv::platform {

SplicePipe::SplicePipe(SplicePipe&& other) noexcept
    : readEnd_(std::exchange(other.readEnd_, -1)),
      writeEnd_(std::exchange(other.writeEnd_, -1)),
      capacity_(other.capacity_),
      pending_(std::exchange(other.pending_, 0)) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& other) noexcept {
  if (this != &other) {
    closeEnds();
    readEnd_ = std::exchange(other.readEnd_, -1);
    writeEnd_ = std::exchange(other.writeEnd_, -1);
    capacity_ = other.capacity_;
    pending_ = std::exchange(other.pending_, 0);
  }
  return *this;
}

SplicePipe::~SplicePipe() { closeEnds(); }

}  // namespace orv::platform
