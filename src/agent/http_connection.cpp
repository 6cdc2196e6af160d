#include "agent/http_connection.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <limits>
#include <string_view>
#include <utility>

#include "agent/http_request.hpp"
#include "agent/reply.hpp"
#include "platform/net.hpp"

namespace orv::agent::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Room in the read buffer beyond a whole head: what the parser has not yet
// taken of a body, or the next request's first bytes. A chunk-size line or a
// trailer that outgrows it ends the request; the buffer never grows past it.
constexpr size_t kReadSlack = 16 * 1024;
}  // namespace

Connection::Connection(const ServeContext& ctx, tcp::socket sock, uint64_t id)
    : ctx_(ctx), stream_(std::move(sock)), buf_(ctx.limits.maxHeaderBytes + kReadSlack), id_(id) {}

void Connection::start() {
  boost::system::error_code ec;
  const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
  if (!ec) {
    peerAddr_ = peer.address().to_string();
    peerPort_ = peer.port();
  }
  readHeader();
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
  ctx_.connections.remove(id_);
}

void Connection::enter(Stage s) {
  stage_ = s;
  since_ = Clock::now();
}

void Connection::readHeader() {
  enter(Stage::waiting);
  head_ = false;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(ctx_.limits.maxHeaderBytes));
  // The body limit is set once the guard has seen the header: a refusal by
  // origin or token comes before one by size. (Unset, the parser would
  // refuse every body.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  stream_.expires_after(ctx_.limits.idleTimeout);
  bhttp::async_read_header(stream_, buf_, *parser_,
                           [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                             self->onHeader(ec);
                           });
}

void Connection::onHeader(const boost::system::error_code& ec) {
  if (closed_) return;
  if (ec) return readFailed(ec);
  enter(Stage::reading);
  auto& msg = parser_->get();
  RequestHead head{msg.method_string(), msg.target(), msg.version(), {}};
  for (const auto& f : msg) head.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  BuiltRequest built = buildRequest(std::move(head));
  req_ = std::make_shared<Request>(std::move(built.request));
  Request& req = *req_;
  req.remoteAddr = peerAddr_;
  req.remotePort = peerPort_;
  keepAlive_ = msg.keep_alive();
  version_ = msg.version();
  head_ = req.method == "HEAD";
  if (built.refusal) return refuse(built.refusal.status, built.refusal.message);

  auto res = std::make_shared<Response>();
  if (ctx_.preRouting && ctx_.preRouting(req, *res) == Verdict::handled) {
    // The body was never read: on this connection it would be taken for the
    // next request.
    if (!parser_->is_done()) keepAlive_ = false;
    return write(std::move(res));
  }
  if (!Router::knownMethod(req.method)) {
    if (!parser_->is_done()) keepAlive_ = false;
    writeError(*res, 405, "method not allowed");
    return write(std::move(res));
  }
  if (req.path.size() > ctx_.limits.maxPathBytes) return refuse(414, "request path too long");
  route_ = ctx_.router.find(req.method, req.path);
  if (route_.route == nullptr) {
    // 404 or 405, known before any body is read.
    if (!parser_->is_done()) keepAlive_ = false;
    ctx_.router.dispatch(std::move(route_), req, *res);
    return write(std::move(res));
  }
  if (parser_->is_done()) return handle(std::move(res));
  const size_t bodyLimit = ctx_.limits.bodyLimitFor(req.path);
  if (parser_->content_length().value_or(0) > bodyLimit) return refuse(413, "request body too large");
  parser_->body_limit(bodyLimit);
  res_ = std::move(res);
  if (beast::iequals(req.header("Expect"), "100-continue")) {
    stream_.expires_after(ctx_.limits.ioTimeout);
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](const boost::system::error_code& wec, std::size_t) {
                        if (self->closed_) return;
                        if (wec) return self->close();
                        self->readBody();
                      });
    return;
  }
  // The head came without all of its body: a client that wrote the body
  // separately may hold it until the head is acknowledged, and this side,
  // with nothing to send yet, would delay that acknowledgement.
  platform::acknowledgeNow(static_cast<platform::NativeSocket>(stream_.socket().native_handle()));
  readBody();
}

void Connection::readBody() {
  stream_.expires_after(ctx_.limits.ioTimeout);
  bhttp::async_read(stream_, buf_, *parser_,
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      if (self->closed_) return;
                      if (ec) return self->readFailed(ec);
                      self->req_->body = std::move(self->parser_->get().body());
                      self->handle(std::move(self->res_));
                    });
}

// A read that ended without a request: answer what can be answered, close
// quietly when the peer left or stalled.
void Connection::readFailed(const boost::system::error_code& ec) {
  if (ec == bhttp::error::header_limit) return refuse(431, "request header fields too large");
  if (ec == bhttp::error::buffer_overflow) {
    // A head, a chunk-size line or a trailer longer than the buffer.
    if (!parser_->is_header_done()) return refuse(431, "request header fields too large");
    return refuse(400, "chunk line or trailer too long");
  }
  if (ec == bhttp::error::body_limit) return refuse(413, "request body too large");
  if (ec == bhttp::error::bad_content_length) return refuse(400, "invalid content length");
  if (ec == bhttp::error::bad_value) return refuse(400, "invalid header value");
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return refuse(400, "bad request");
  }
  close();
}

// Answers with the JSON error reply and closes.
void Connection::refuse(int status, const std::string& message) {
  keepAlive_ = false;
  if (version_ == 0) version_ = 11;
  auto res = std::make_shared<Response>();
  writeError(*res, status, message);
  write(std::move(res));
}

// Runs the route on the pool; `res` holds what the guard has set.
void Connection::handle(std::shared_ptr<Response> res) {
  enter(Stage::handling);
  const bool slow = route_.cost == Cost::slow;
  const bool taken = ctx_.pool.post(
      [self = shared_from_this(), req = req_, res = std::move(res), route = std::move(route_)]() mutable {
        self->ctx_.router.dispatch(std::move(route), *req, *res);
        asio::post(self->ctx_.ioc, [self, res]() mutable {
          if (!self->closed_) self->write(std::move(res));
        });
      },
      slow);
  if (!taken) refuse(503, "server busy");
}

void Connection::write(std::shared_ptr<Response> res) {
  enter(Stage::writing);
  if (beast::iequals(res->header("Connection"), "close")) keepAlive_ = false;
  auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
  msg->version(version_);
  msg->result(static_cast<unsigned>(res->status));
  for (const auto& [name, value] : res->headers) {
    if (beast::iequals(name, "Connection") || beast::iequals(name, "Content-Length")) continue;
    msg->insert(name, value);
  }
  const bool bodyless = (res->status >= 100 && res->status < 200) || res->status == 204 || res->status == 304;
  if (!bodyless && (res->lengthKnown || !head_)) {
    msg->content_length(res->body.size());
    if (!head_) msg->body() = std::move(res->body);
  }
  msg->keep_alive(keepAlive_);
  stream_.expires_after(ctx_.limits.ioTimeout);
  bhttp::async_write(stream_, *msg, [self = shared_from_this(), msg](const boost::system::error_code& ec, std::size_t) {
    if (self->closed_) return;
    if (ec) return self->close();
    if (self->keepAlive_) return self->readHeader();
    self->lingerClose();
  });
}

// After the last reply: stop sending, then read and drop what the client
// still sends for a short while, so closing with unread bytes does not
// reset the connection before the client has read the reply.
void Connection::lingerClose() {
  enter(Stage::closing);
  boost::system::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(std::chrono::seconds(2));
  drainBuf_.resize(16 * 1024);
  drain();
}

void Connection::drain() {
  stream_.async_read_some(asio::buffer(drainBuf_),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                            if (self->closed_) return;
                            self->drained_ += n;
                            constexpr size_t kMaxDrain = 8 << 20;
                            if (ec || self->drained_ > kMaxDrain) return self->close();
                            self->drain();
                          });
}

void Connections::open(const ServeContext& ctx, tcp::socket sock) {
  const uint64_t id = nextID_++;
  auto conn = std::make_shared<Connection>(ctx, std::move(sock), id);
  conns_.emplace(id, conn);
  count_.fetch_add(1);
  conn->start();
}

void Connections::remove(uint64_t id) {
  if (conns_.erase(id) > 0) count_.fetch_sub(1);
}

bool Connections::makeRoom() {
  // A connection sending its request slowly holds a descriptor as long as an
  // idle one; unless it can be closed too, enough of them shut every new
  // client out.
  std::shared_ptr<Connection> idle, sending;
  for (const auto& [id, weak] : conns_) {
    auto c = weak.lock();
    if (!c) continue;
    const Connection::Stage st = c->stage();
    std::shared_ptr<Connection>* pick = st == Connection::Stage::waiting || st == Connection::Stage::closing ? &idle
                                        : st == Connection::Stage::reading                                   ? &sending
                                                                                                             : nullptr;
    if (pick == nullptr) continue;
    if (!*pick || c->since() < (*pick)->since()) *pick = std::move(c);
  }
  auto& victim = idle ? idle : sending;
  if (!victim) return false;
  victim->close();
  return true;
}

}  // namespace orv::agent::http
