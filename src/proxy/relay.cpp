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

// Copies through a user-space buffer until the source ends or either side
// fails. The buffer exists only while data moves.
asio::awaitable<void> bufferCopy(tcp::socket& from, tcp::socket& to) {
  std::unique_ptr<char[]> buf;
  for (;;) {
    if (!buf) {
      error_code waitErr;
      co_await from.async_wait(tcp::socket::wait_read, nothrow(waitErr));
      if (waitErr) co_return;
      buf = std::make_unique<char[]>(kCopyBufferSize);
    }
    error_code rerr;
    const size_t n = co_await from.async_read_some(asio::buffer(buf.get(), kCopyBufferSize), nothrow(rerr));
    if (n > 0) {
      error_code werr;
      co_await asio::async_write(to, asio::buffer(buf.get(), n), nothrow(werr));
      if (werr) co_return;
    }
    if (rerr) co_return;
    error_code ec;
    if (from.available(ec) == 0 && !ec) buf.reset();
  }
}

// Moves bytes through a kernel pipe until the source ends or either side
// fails. Without a pipe to be had (no descriptors left) the direction goes on
// through a buffer instead: a relay is never dropped for lack of a pipe.
asio::awaitable<bool> spliceCopy(tcp::socket& from, tcp::socket& to) {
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
    if (peekErr || peeked == 0) co_return true;
    if (!pipe) {
      pipe = takePipe();
      if (!pipe) co_return false;  // the peeked bytes are still in the socket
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
      if (got.status != platform::SpliceStatus::moved) co_return true;
      while (pipe->pending() > 0) {
        const auto put = pipe->drain(to.native_handle());
        if (put.status == platform::SpliceStatus::wouldBlock) {
          error_code e;
          co_await to.async_wait(tcp::socket::wait_write, nothrow(e));
          if (e) co_return true;
          continue;
        }
        if (put.status != platform::SpliceStatus::moved) co_return true;
      }
    }
  }
}

asio::awaitable<void> copyDirection(tcp::socket& from, tcp::socket& to, bool splice) {
  bool finished = false;
  if (splice) finished = co_await spliceCopy(from, to);
  if (!finished) co_await bufferCopy(from, to);
  // TCP can half-close: the far peer sees the end of stream while the other
  // direction keeps flowing.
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
};

asio::awaitable<void> copyBtoA(std::shared_ptr<RelayPair> pair, bool splice) {
  co_await copyDirection(pair->b, pair->a, splice);
}

}  // namespace

asio::awaitable<void> pipe(tcp::socket a, tcp::socket b, bool splice) {
  splice = splice && platform::spliceSupported();
  auto pair = std::make_shared<RelayPair>(std::move(a), std::move(b));
  // One direction gets a task of its own, the other runs in the caller's.
  asio::co_spawn(co_await asio::this_coro::executor, copyBtoA(pair, splice), asio::detached);
  co_await copyDirection(pair->a, pair->b, splice);
}

}  // namespace orv::proxy
