#include "platform/splice.hpp"

// Windows has no socket-to-socket splice; the relay copies through a buffer
// (TransmitFile only sends files).
namespace orv::platform {

bool spliceSupported() { return false; }
Result<SplicePipe> SplicePipe::open() { return Error::make("splice: not supported on Windows"); }
SpliceResult SplicePipe::fill(NativeSocket) { return {SpliceStatus::failed, 0}; }
SpliceResult SplicePipe::drain(NativeSocket) { return {SpliceStatus::failed, 0}; }
void SplicePipe::closeEnds() {}

}  // namespace orv::platform
