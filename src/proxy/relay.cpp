#include "proxy/relay.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "platform/splice.hpp"

namespace orv::proxy {

namespace {

// Each read takes at most this much; the buffer exists only while a
// direction carries data.
constexpr size_t kCopyBufferSize = 16 * 1024;
constexpr int kFillsPerWakeup = 16;

// Pipes not in use, kept per thread for the next direction that has data:
// a direction holds a pipe only while its data moves, so idle connections
// cost no descriptors beyond their sockets, and a busy one does not pay for
// making a pipe at every burst.
constexpr size_t kSparePipesPerThread = 16;
std::vector<platform::SplicePipe>& sparePipes() {
  thread_local std::vector<platform::SplicePipe> spares;
  return spares;
}

std::optional<platform::SplicePipe> takePipe() {
  auto& spares = sparePipes();
  if (!spares.empty()) {
    std::optional<platform::SplicePipe> p(std::move(spares.back()));
    spares.pop_back();
    return p;
  }
  auto opened = platform::SplicePipe::open();
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

// Only an empty pipe can serve another direction; one holding bytes closes.
void givePipeBack(std::optional<platform::SplicePipe>& pipe) {
  if (pipe && pipe->pending() == 0 && sparePipes().size() < kSparePipesPerThread) {
    sparePipes().push_back(std::move(*pipe));
  }
  pipe.reset();
}

// How a direction ended: the source's stream ended (or the destination
// failed), the source itself failed (reset: nothing can be sent to it any
// more either), or no pipe was to be had and the bytes must go on another way.
enum class CopyEnd { ended, sourceFailed, noPipe };

CopyEnd readEnd(const error_code& ec) {
  return !ec || ec == asio::error::eof ? CopyEnd::ended : CopyEnd::sourceFailed;
}

// Copies through a user-space buffer until the source ends or either side
// fails. The buffer exists only while data moves.
asio::awaitable<CopyEnd> bufferCopy(tcp::socket& from, tcp::socket& to) {
  std::unique_ptr<char[]> buf;
  for (;;) {
    if (!buf) {
      error_code waitErr;
      co_await from.async_wait(tcp::socket::wait_read, nothrow(waitErr));
      if (waitErr) co_return readEnd(waitErr);
      buf = std::make_unique<char[]>(kCopyBufferSize);
    }
    error_code rerr;
    const size_t n = co_await from.async_read_some(asio::buffer(buf.get(), kCopyBufferSize), nothrow(rerr));
    if (n > 0) {
      error_code werr;
      co_await asio::async_write(to, asio::buffer(buf.get(), n), nothrow(werr));
      if (werr) co_return CopyEnd::ended;
    }
    if (rerr) co_return readEnd(rerr);
    error_code ec;
    if (from.available(ec) == 0 && !ec) buf.reset();
  }
}

// Moves bytes through a kernel pipe until the source ends or either side
// fails. Without a pipe to be had (no descriptors left) the direction goes on
// through a buffer instead: a relay is never dropped for lack of a pipe.
asio::awaitable<CopyEnd> spliceCopy(tcp::socket& from, tcp::socket& to) {
  std::optional<platform::SplicePipe> pipe;
  struct Return {
    std::optional<platform::SplicePipe>& p;
    ~Return() { givePipeBack(p); }
  } giveBack{pipe};
  // splice(2) needs both descriptors non-blocking; sockets that already ran
  // an asynchronous operation are, which saves the system calls.
  error_code ec;
  if (!from.native_non_blocking()) from.native_non_blocking(true, ec);
  if (!to.native_non_blocking()) to.native_non_blocking(true, ec);
  for (;;) {
    // Wait for data before anything else, so an idle direction costs no
    // pipe. Peeking at one byte, unlike a plain readiness wait, is tried at
    // once and needs no change of the event registration, and it tells the
    // end of the stream or a reset apart from data without making a pipe.
    char first = 0;
    error_code peekErr;
    const size_t peeked =
        co_await from.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek, nothrow(peekErr));
    if (peekErr || peeked == 0) co_return readEnd(peekErr);
    if (!pipe) {
      pipe = takePipe();
      if (!pipe) co_return CopyEnd::noPipe;  // the peeked bytes are still in the socket
    }
    // A bounded number of pipe loads per wake-up, so one fast stream cannot
    // keep the other connections of its thread waiting.
    for (int turn = 0; turn < kFillsPerWakeup; ++turn) {
      const auto got = pipe->fill(from.native_handle());
      if (got.status == platform::SpliceStatus::wouldBlock) {
        // Drained and nothing more for now: the pipe goes back until the
        // next data.
        givePipeBack(pipe);
        break;
      }
      if (got.status == platform::SpliceStatus::endOfStream) co_return CopyEnd::ended;
      if (got.status != platform::SpliceStatus::moved) co_return CopyEnd::sourceFailed;
      while (pipe->pending() > 0) {
        const auto put = pipe->drain(to.native_handle());
        if (put.status == platform::SpliceStatus::wouldBlock) {
          error_code e;
          co_await to.async_wait(tcp::socket::wait_write, nothrow(e));
          if (e) co_return CopyEnd::ended;
          continue;
        }
        if (put.status != platform::SpliceStatus::moved) co_return CopyEnd::ended;
      }
    }
  }
}

// After a direction: `fromFailed` records that its source failed. TCP can
// half-close: the far peer sees the end of stream while the other direction
// keeps flowing; a destination that the other direction saw fail takes
// nothing more.
void endDirection(CopyEnd end, bool& fromFailed, bool toFailed, tcp::socket& to) {
  if (end == CopyEnd::sourceFailed) fromFailed = true;
  if (toFailed) return;
  error_code ec;
  to.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

namespace {

// The two connections of one relay, shared by its two copy tasks: whichever
// task ends last lets go of the pair, and that closes both connections.
struct RelayPair {
  RelayPair(tcp::socket first, tcp::socket second) : a(std::move(first)), b(std::move(second)) {}
  tcp::socket a;
  tcp::socket b;
  // Set by the direction that reads the connection when reading it failed.
  bool aFailed = false;
  bool bFailed = false;
};

// One direction of the pair, the source `a` or `b`, until it ends. Both
// directions of a relay are tasks of this kind and nothing else waits
// between them, so an idle relay holds no more coroutine frames than these
// two and their copy loops.
asio::awaitable<void> relayDirection(std::shared_ptr<RelayPair> pair, bool fromA, bool splice) {
  tcp::socket& from = fromA ? pair->a : pair->b;
  tcp::socket& to = fromA ? pair->b : pair->a;
  CopyEnd end = CopyEnd::noPipe;
  if (splice) end = co_await spliceCopy(from, to);
  if (end == CopyEnd::noPipe) end = co_await bufferCopy(from, to);
  endDirection(end, fromA ? pair->aFailed : pair->bFailed, fromA ? pair->bFailed : pair->aFailed, to);
}

}  // namespace

// Not a coroutine itself: the caller's task waits for one direction
// directly, with no frame of this function in between.
asio::awaitable<void> pipe(tcp::socket a, tcp::socket b, bool splice) {
  splice = splice && platform::spliceSupported();
  const auto ex = a.get_executor();
  auto pair = std::make_shared<RelayPair>(std::move(a), std::move(b));
  // One direction gets a task of its own, the other runs in the caller's.
  asio::co_spawn(ex, relayDirection(pair, false, splice), asio::detached);
  return relayDirection(std::move(pair), true, splice);
}

}  // namespace orv::proxy
