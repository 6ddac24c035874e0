/*
 * Serves HTTP/1.1 over TLS with Boost.Asio and Beast on a small pool of I/O threads. An accept
 * loop admits connections up to a cap, and each session shakes hands, reads requests and passes
 * them to the handler. The handler answers through a Channel, from whatever thread it likes; the
 * answer is posted back to the session's strand and written in the order of the requests. Impl
 * holds what the sessions share: the settings, the atomic counters, and the session and timer
 * tables under one mutex. A server is started once, can go offline and back, and joins its threads
 * when it stops.
 */
#include "local_service/http_server.h"

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "local_service/byte_source.h"
#include "local_service/util.h"

namespace quarn::local_service {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A connection that owes this many answers is not read further, which bounds what a client can
// queue by sending requests ahead.
constexpr std::size_t kMaxQueuedRequests = 16;
constexpr auto kShutdownTimeout = std::chrono::seconds(2);
// After a refusal the connection reads (and drops) what the client still sends for a moment, so
// that the client reads the answer before the connection is reset.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
// 64 shifted left by 20 is 67108864 bytes, or 64 MiB. The drain ends at this amount or at
// kLingerTimeout, whichever comes first.
constexpr std::uint64_t kLingerBytes = 64u << 20;
constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::size_t kWriteChunk = 256 * 1024;
// Beast keeps a header field's size in 16 bits and throws beyond it: the head stays below.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kMaxDerivedConnections = 4096;
// Descriptors kept for everything but connections (database, contents, logs).
constexpr std::size_t kReservedDescriptors = 64;

class Session;

// A scheduled task: the timer and the flag that keeps a cancelled task from running.
struct TimerEntry {
  // Each timer has a strand of its own, so that a cancel posted from another thread cannot run at
  // the same time as its completion.
  explicit TimerEntry(net::io_context& io) : timer(net::make_strand(io)) {}
  net::steady_timer timer;
  std::atomic<bool> cancelled{false};
};

// Turns the process's descriptor limit into a number of connections: 1024 gives 960, 65536 is held
// to 4096, 100 gives 50, and 6 gives the minimum of 4. Small limits are halved because taking off
// the full reserve would leave little or nothing.
std::size_t derived_connection_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxDerivedConnections;
  auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  if (descriptors <= 2 * kReservedDescriptors) return std::max<std::size_t>(descriptors / 2, 4);
  return std::min(descriptors - kReservedDescriptors, kMaxDerivedConnections);
}

// Errors of accept are the system's: their numbers alone tell them apart.
bool out_of_descriptors(const error_code& ec) {
  const int value = ec.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

// A malformed request (as opposed to a client that went away in the middle of one).
bool is_protocol_error(const error_code& ec) {
  // Beast's HTTP errors share one category, so comparing with one member's category recognises
  // them all. The four codes excluded here mean that input ended or more is needed, not that it
  // was malformed.
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more &&
         ec != http::error::need_buffer;
}

// Steady clock ticks, compared with each other to find the connection that has been idle longest.
// The value 0 is kept to mean busy.
std::int64_t now_ticks() { return Clock::now().time_since_epoch().count(); }

// Given as body_sha1 when a request arrives without body bytes, in place of running the digest.
const std::string kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

}  // namespace

struct HttpServer::Impl {
  Impl(const TlsIdentity& identity, RequestHandler h, BodyPlanner p, int threads, ConnectionLimits l)
      : handler(std::move(h)), planner(std::move(p)), limits(l), thread_count(threads < 1 ? 1 : threads),
        acceptor_strand(net::make_strand(io)), acceptor(acceptor_strand), accept_timer(acceptor_strand) {
    limits.max_header_bytes = std::min(limits.max_header_bytes, kMaxHeaderBytes);
    // A max_connections of 0 means that the cap is worked out from the descriptor limit.
    cap = limits.max_connections ? limits.max_connections : derived_connection_cap();
    SSL_CTX_set_min_proto_version(ssl_context.native_handle(), TLS1_2_VERSION);
    ssl_context.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                            net::ssl::context::no_sslv3 | net::ssl::context::single_dh_use);
    // The server's certificate must come first: OpenSSL takes the first one in the chain as the
    // server's own and the ones after it as its issuers.
    std::string chain = identity.server_certificate_pem + identity.ca_certificate_pem;
    ssl_context.use_certificate_chain(net::buffer(chain));
    ssl_context.use_private_key(net::buffer(identity.server_key_pem), net::ssl::context::pem);
  }

  void open_acceptor();
  void do_accept();
  void on_accept(error_code ec, tcp::socket socket);
  void admit(tcp::socket socket);
  void close_acceptor();
  void close_sessions();

  // Declared ahead of the strand, the acceptor and the timer, which are built from it: members are
  // initialised in the order of declaration, not in that of the initialiser list.
  net::io_context io;
  // Keeps io.run() from returning while no operation is pending; stop() resets it so that the
  // threads can finish.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  net::ssl::context ssl_context{net::ssl::context::tls_server};
  RequestHandler handler;
  BodyPlanner planner;
  ConnectionLimits limits;
  std::size_t cap = 0;
  int thread_count;
  std::vector<std::thread> threads;
  net::strand<net::io_context::executor_type> acceptor_strand;
  // Used on acceptor_strand (and before the threads start).
  tcp::acceptor acceptor;
  net::steady_timer accept_timer;
  bool accepting = false;
  tcp::endpoint endpoint;
  std::atomic<bool> offline{false};
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> handshakes{0};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> evicted{0};
  std::atomic<std::uint64_t> timed_out{0};
  std::atomic<std::uint64_t> accept_pauses{0};

  std::mutex sessions_mutex;  // guards sessions, next_session_id, peak_sessions, timers
  std::condition_variable sessions_cv;
  // Weak, because the table does not own the sessions. Their pending operations keep them alive,
  // and a session whose last operation ends removes itself here in its destructor.
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> sessions;
  std::uint64_t next_session_id = 1;
  std::size_t peak_sessions = 0;
  std::set<std::shared_ptr<TimerEntry>> timers;
};

namespace {

// The answer slot of one request.
class Channel : public ReplyChannel, public std::enable_shared_from_this<Channel> {
 public:
  explicit Channel(std::weak_ptr<Session> session) : session_(std::move(session)) {}
  void send(HttpResponse response) override;
  // A handler set after the connection closed runs at once on the calling thread, unless an answer
  // had already been sent. It runs outside the lock, so it may call back into the channel.
  void set_abandon_handler(std::function<void()> handler) override {
    bool run_now = false;
    {
      std::lock_guard lock(mutex_);
      if (abandoned_) run_now = !sent_;
      else handler_ = std::move(handler);
    }
    if (run_now && handler) handler();
  }
  bool abandoned() const override {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }
  // Called on the session's strand when the connection closes.
  void abandon() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mutex_);
      // Makes a second call do nothing, so the handler runs at most once. It is moved out under
      // the lock and called after it, because it may use this channel itself.
      if (abandoned_) return;
      abandoned_ = true;
      if (!sent_) handler = std::move(handler_);
      handler_ = nullptr;
    }
    if (handler) handler();
  }

 private:
  std::weak_ptr<Session> session_;
  mutable std::mutex mutex_;  // guards sent_, abandoned_, handler_
  bool sent_ = false;
  bool abandoned_ = false;
  std::function<void()> handler_;
};

// One connection. Everything but the constructor, close_from_outside, idle_since and executor runs
// on the connection's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(HttpServer::Impl& server, tcp::socket socket, std::uint64_t id)
      : server_(server), id_(id), stream_(std::move(socket), server.ssl_context),
        read_deadline_(stream_.get_executor()), write_deadline_(stream_.get_executor()),
        delay_timer_(stream_.get_executor()) {
    idle_since_ = now_ticks();  // a connection still in its handshake may make room for another
  }

  // Takes sessions_mutex, so the last reference to a session must not be dropped by a thread that
  // holds it. The notification wakes stop(), which waits for the table to become empty.
  ~Session() {
    std::lock_guard lock(server_.sessions_mutex);
    server_.sessions.erase(id_);
    server_.sessions_cv.notify_all();
  }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->arm_read_timer(self->server_.limits.handshake_timeout);
      self->stream_.async_handshake(net::ssl::stream_base::server,
                                    [self](error_code ec) { self->on_handshake(ec); });
    });
  }

  void close_from_outside() {
    // Posted rather than called, since the caller may be on another thread and the session's state
    // is touched on its strand alone.
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close_abruptly(); });
  }

  // When the connection became idle (waiting for a request with no answer owed), 0 while busy.
  std::int64_t idle_since() const { return idle_since_; }

  void on_reply(const std::shared_ptr<Channel>& channel, HttpResponse response) {
    // Answers may come in a different order from the requests, so the slot is found by its
    // channel. If the connection has closed its slots are gone, nothing matches and the answer is
    // dropped.
    for (auto& slot : slots_) {
      if (slot.channel == channel) {
        slot.response = std::move(response);
        break;
      }
    }
    maybe_write();
  }

  net::any_io_executor executor() { return stream_.get_executor(); }

 private:
  // One request whose answer is still owed. The slots stand in the order the requests were read,
  // which is also the order in which their answers are written.
  struct Slot {
    std::shared_ptr<Channel> channel;
    std::optional<HttpResponse> response;
    bool head = false;
    bool keep_alive = true;
    bool linger = false;  // a refusal: the client may still be sending a body
  };
  enum class ReadPhase { none, waiting, header, body };

  // ---- timers. A deadline moves with every phase of a request, but its timer is set again only
  // when the deadline comes sooner than the wait in progress: a wait that ends early looks at the
  // deadline then and waits again, so a request costs no timer operations.

  struct Deadline {
    explicit Deadline(const net::any_io_executor& executor) : timer(executor) {}
    net::steady_timer timer;
    Clock::time_point at = Clock::time_point::max();         // none
    Clock::time_point scheduled = Clock::time_point::max();  // when the wait in progress ends
    bool waiting = false;
    std::uint64_t generation = 0;  // tells a superseded wait from the current one
  };

  // Say a wait ends at 60 s. A new deadline of 90 s leaves it alone, and on waking at 60 s it
  // waits again until 90 s; a new deadline of 30 s would be missed, so the timer is set again.
  void set_deadline(Deadline& d, std::chrono::milliseconds delay) {
    d.at = Clock::now() + delay;
    if (d.waiting && d.scheduled <= d.at) return;
    schedule(d);
  }
  static void clear_deadline(Deadline& d) { d.at = Clock::time_point::max(); }

  void schedule(Deadline& d) {
    d.scheduled = d.at;
    d.waiting = true;
    // Setting a timer's expiry again cancels its old wait, whose completion still arrives. Without
    // the number, that late completion would clear `waiting` for the new wait.
    const auto generation = ++d.generation;
    d.timer.expires_at(d.at);
    d.timer.async_wait([self = shared_from_this(), &d, generation](error_code ec) {
      if (generation != d.generation) return;  // set again meanwhile
      d.waiting = false;
      if (ec || self->closed_ || d.at == Clock::time_point::max()) return;
      if (Clock::now() >= d.at) return self->on_timeout();
      self->schedule(d);
    });
  }

  void arm_read_timer(std::chrono::milliseconds delay) { set_deadline(read_deadline_, delay); }
  void disarm_read_timer() { clear_deadline(read_deadline_); }
  void arm_write_timer() { set_deadline(write_deadline_, server_.limits.body_timeout); }
  void disarm_write_timer() { clear_deadline(write_deadline_); }

  void on_timeout() {
    if (closed_) return;
    ++server_.timed_out;
    close_abruptly();
  }

  // ---- reading

  void on_handshake(error_code ec) {
    disarm_read_timer();
    if (ec) return close_abruptly();
    ++server_.handshakes;
    idle_since_ = 0;
    do_read();
  }

  void do_read() {
    // reading_ stays true from here until the request is complete or refused, so a call from
    // on_write cannot start a second read on the stream.
    if (closed_ || reading_ || read_closed_) return;
    if (slots_.size() >= kMaxQueuedRequests) return;  // resumed when an answer is written
    reading_ = true;
    if (buffer_.size() > 0) return read_header();  // the next request came with the last one
    phase_ = ReadPhase::waiting;
    update_idle_state();
    // Waiting for the first bytes is a read of its own, so that a quiet connection falls under the
    // idle timeout and a request that has begun under the header timeout.
    auto space = buffer_.prepare(4096);
    stream_.async_read_some(space, [self = shared_from_this()](error_code ec, std::size_t n) {
      self->buffer_.commit(n);
      self->on_first_bytes(ec);
    });
  }

  // While waiting for a request, the connection is idle when it owes no answer; only then does
  // the idle timeout run.
  void update_idle_state() {
    if (closed_ || phase_ != ReadPhase::waiting) return;
    // Called both when a wait begins and after each answer: a client that waits for a slow answer
    // is not idle, and its idle timeout starts once that answer is out.
    const bool idle = slots_.empty() && !writing_;
    if (idle && idle_since_ == 0) {
      idle_since_ = now_ticks();
      arm_read_timer(server_.limits.idle_timeout);
    } else if (!idle && idle_since_ != 0) {
      idle_since_ = 0;
      disarm_read_timer();
    }
  }

  void on_first_bytes(error_code ec) {
    if (idle_since_ != 0) disarm_read_timer();
    idle_since_ = 0;
    if (ec) return on_read_error(ec);
    read_header();
  }

  void read_header() {
    phase_ = ReadPhase::header;
    parser_.emplace();
    // Boost 1.74 treats an unset limit (boost::none) as smaller than any length: use a huge one.
    // The planner's limit is applied by this class, with the planner's answer.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits.max_header_bytes));
    arm_read_timer(server_.limits.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
  }

  // Copies the head into request_, asks the planner how to take the body, and then either refuses,
  // completes the request at once or starts reading the body.
  void on_header(error_code ec) {
    disarm_read_timer();
    if (ec) return on_read_error(ec);
    const auto& header = parser_->get();
    request_ = HttpRequest{};
    request_.method = std::string(header.method_string());
    request_.target = std::string(header.target());
    std::string_view target = request_.target;
    auto q = target.find('?');
    // For "/a?b=c" the path is "/a" and the query string "b=c". Without a '?' the position is npos
    // and substr takes the whole target.
    request_.path = url_decode(target.substr(0, q), false);
    if (q != std::string_view::npos) {
      request_.query_string = std::string(target.substr(q + 1));
      request_.query = parse_query(request_.query_string);
    }
    for (const auto& field : header) {
      request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request_.connection_id = id_;
    body_size_ = 0;
    try {
      plan_ = server_.planner ? server_.planner(request_) : BodyPlan{};
    } catch (const std::exception& e) {
      std::cerr << "quarn-local-service: planning the body failed: " << e.what() << "\n";
      return refuse(HttpResponse::text(500, "text/plain", "internal error"));
    }
    auto length = parser_->content_length();
    // Catches an announced body before a byte of it is read. A chunked body announces no length,
    // so on_body checks the running count as well.
    if (length && *length > plan_.limit) return refuse(std::move(plan_.too_large));

    auto expect = header[http::field::expect];
    // The interim answer goes out only when no earlier answer is owed or being written, or it
    // would land ahead of one. Setting writing_ holds back maybe_write until it is out, while the
    // body is already being read.
    if (iequals(std::string_view(expect.data(), expect.size()), "100-continue") && !parser_->is_done() &&
        !writing_ && slots_.empty()) {
      writing_ = true;
      write_buffer_ = "HTTP/1.1 100 Continue\r\n\r\n";
      arm_write_timer();
      net::async_write(stream_, net::buffer(write_buffer_), [self = shared_from_this()](error_code wec, std::size_t) {
        self->disarm_write_timer();
        self->writing_ = false;
        if (wec) return self->close_abruptly();
        self->maybe_write();
      });
    }
    if (parser_->is_done()) return complete_request();
    phase_ = ReadPhase::body;
    body_chunk_.reset(new char[kBodyChunk]);
    read_body();
  }

  void read_body() {
    // The parser holds no body itself: before each read it is given a buffer and its size, and it
    // lowers the size by what it stores.
    auto& body = parser_->get().body();
    body.data = body_chunk_.get();
    body.size = kBodyChunk;
    arm_read_timer(server_.limits.body_timeout);
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](error_code ec, std::size_t) { self->on_body(ec); });
  }

  void on_body(error_code ec) {
    disarm_read_timer();
    // need_buffer says that the chunk is full and the parser wants another, which is the normal
    // course for a large body.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return on_read_error(ec);
    // The size now tells the room left over: with 65036 of 65536 bytes free, 500 bytes came in.
    std::size_t got = kBodyChunk - parser_->get().body().size;
    if (got > 0) {
      body_size_ += got;
      if (body_size_ > plan_.limit) return refuse(std::move(plan_.too_large));
      std::string_view bytes(body_chunk_.get(), got);
      body_digest_.update(bytes);
      try {
        if (!plan_.sink) {
          request_.body.append(bytes);
        } else {
          plan_.sink->write(bytes);
          // With a copy limit of 65536 and two pieces of 40000 bytes, the first is copied, and the
          // second brings the count to 80000 and discards the copy. The swap frees the memory, and
          // as the count only grows the body stays empty from then on.
          if (body_size_ <= plan_.copy_up_to) request_.body.append(bytes);
          else if (!request_.body.empty()) std::string().swap(request_.body);
        }
      } catch (const std::exception& e) {
        std::cerr << "quarn-local-service: taking a request body failed: " << e.what() << "\n";
        return refuse(HttpResponse::text(500, "text/plain", "internal error"));
      }
    }
    if (parser_->is_done()) return complete_request();
    read_body();
  }

  // Ends the reading of one request: finishes the sink, queues a slot for the answer and calls the
  // handler on this thread. A handler that blocks therefore holds up an I/O thread.
  void complete_request() {
    reading_ = false;
    phase_ = ReadPhase::none;
    body_chunk_.reset();
    ++server_.requests;
    if (plan_.sink) {
      // The sink finishes before the handler sees the request, so the handler can rely on a
      // complete body; a sink that throws here turns the request into a 500.
      try {
        plan_.sink->finish();
      } catch (const std::exception& e) {
        std::cerr << "quarn-local-service: taking a request body failed: " << e.what() << "\n";
        return refuse(HttpResponse::text(500, "text/plain", "internal error"));
      }
    }
    HttpRequest request = std::move(request_);
    request.body_sink = std::move(plan_.sink);
    request.body_size = body_size_;
    request.body_sha1 = body_size_ > 0 ? body_digest_.finish_hex() : kEmptySha1;
    plan_ = BodyPlan{};

    Slot slot;
    slot.channel = std::make_shared<Channel>(weak_from_this());
    slot.head = parser_->get().method() == http::verb::head;
    slot.keep_alive = parser_->keep_alive();
    parser_.reset();
    auto channel = slot.channel;
    // Queued before the handler runs, so that an answer sent from inside the handler finds its
    // slot.
    slots_.push_back(std::move(slot));
    try {
      server_.handler(std::move(request), channel);
    } catch (const std::exception& e) {
      std::cerr << "quarn-local-service: handler failed: " << e.what() << "\n";
      // If the handler had already answered before it threw, the channel ignores this second
      // answer.
      channel->send(HttpResponse::text(500, "text/plain", "internal error"));
    } catch (...) {
      channel->send(HttpResponse::text(500, "text/plain", "internal error"));
    }
    // The last slot is still this request's: an answer is posted to the strand and not handled
    // inside the call. After a request that does not keep the connection alive nothing more is
    // read.
    if (slots_.back().keep_alive) do_read();
  }

  // Answers the request being read with `answer` (after the answers still owed) and reads no more
  // from the connection, which closes once the answer is out.
  void refuse(HttpResponse answer) {
    reading_ = false;
    read_closed_ = true;
    phase_ = ReadPhase::none;
    parser_.reset();
    plan_ = BodyPlan{};  // a sink goes, and with it whatever it had stored
    body_chunk_.reset();
    request_ = HttpRequest{};
    Slot slot;
    slot.channel = std::make_shared<Channel>(weak_from_this());
    // Placed in the slot directly, without going through the channel. maybe_write looks at the
    // front slot, so answers owed to earlier requests still go out first.
    slot.response = std::move(answer);
    slot.keep_alive = false;
    slot.linger = true;
    slots_.push_back(std::move(slot));
    maybe_write();
  }

  void on_read_error(error_code ec) {
    if (closed_) return;  // closed meanwhile (a timeout, stop, offline)
    // This code belongs to the same category as the malformed requests, so it must be tested
    // before them or it would be answered with 400 instead of 431.
    if (ec == http::error::header_limit) {
      return refuse(HttpResponse::text(431, "text/plain", "Request Header Fields Too Large"));
    }
    if (is_protocol_error(ec)) return refuse(HttpResponse::text(400, "text/plain", "Bad Request: " + ec.message()));
    reading_ = false;
    // Stops do_read for good. If an answer is being written, the close is left to on_write, which
    // ends the connection once no more answers are owed.
    read_closed_ = true;
    phase_ = ReadPhase::none;
    plan_ = BodyPlan{};
    // The client went away: nobody waits for the answers still owed.
    if (!writing_) close_abruptly();
  }

  // ---- writing

  void maybe_write() {
    // Writes the front answer when it is ready and no write is running. If the second of two
    // requests is answered first, its answer waits in its slot until the first has been sent.
    if (closed_ || writing_ || slots_.empty() || !slots_.front().response) return;
    Slot& slot = slots_.front();
    HttpResponse& response = *slot.response;
    if (response.transport.delay.count() > 0) {
      auto delay = response.transport.delay;
      // Cleared so that the second pass, after the timer, goes on to write. writing_ stays set
      // during the wait and keeps other calls from starting this answer early.
      response.transport.delay = std::chrono::milliseconds(0);
      writing_ = true;
      delay_timer_.expires_after(delay);
      delay_timer_.async_wait([self = shared_from_this()](error_code ec) {
        self->writing_ = false;
        if (ec) return;
        self->maybe_write();
      });
      return;
    }
    if (response.transport.drop == TransportFault::Drop::before_response) return close_abruptly();

    // Trickling and stalling are done by the piecewise loop, which reads from a content source, so
    // a plain body is wrapped as one.
    if ((response.transport.trickle_bytes || response.transport.stall_after) && !response.content) {
      response.content = text_source(std::make_shared<const std::string>(std::move(response.body)));
    }
    pace_ = response.transport;
    std::uint64_t length = response.content ? response.content->size() : response.body.size();
    // The shortened length is also the one announced, so the client receives a well-formed answer
    // with part of the body missing.
    if (response.transport.truncate_body) length = std::min<std::uint64_t>(length, *response.transport.truncate_body);
    // A connection that reads no more closes after the last answer it owes.
    const bool close_after = response.close_connection || !slot.keep_alive || (read_closed_ && slots_.size() == 1);
    write_buffer_ = serialize_head(response, length, close_after);
    std::uint64_t sent = length;
    drop_after_write_ = false;
    if (response.transport.drop == TransportFault::Drop::mid_body) {
      // For a body of 1000 bytes the head announces 1000, 500 are sent, and on_write then cuts the
      // connection.
      sent = length / 2;
      drop_after_write_ = true;
    }
    // An answer to HEAD announces the length its body would have but carries none of it.
    if (slot.head) sent = 0;
    if (response.content) {
      write_source_ = std::move(response.content);
      write_offset_ = 0;
      write_end_ = sent;
    } else {
      write_buffer_.append(response.body, 0, static_cast<std::size_t>(sent));
    }
    response.body.clear();
    close_after_write_ = close_after;
    linger_after_write_ = slot.linger;
    writing_ = true;
    write_piece();
  }

  void write_piece() {
    arm_write_timer();
    net::async_write(stream_, net::buffer(write_buffer_),
                     [self = shared_from_this()](error_code ec, std::size_t) { self->on_piece_written(ec); });
  }

  void on_piece_written(error_code ec) {
    disarm_write_timer();
    // Runs after the head and after each piece, and reads the next piece until write_end_ is
    // reached. A body kept in memory went out together with the head, so without a source this
    // goes straight to on_write.
    if (!ec && !closed_ && write_source_ && write_offset_ < write_end_) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kWriteChunk, write_end_ - write_offset_));
      if (pace_.trickle_bytes) n = std::min(n, pace_.trickle_bytes);
      // Returning here leaves writing_ set, so no later answer is started on this connection.
      if (pace_.stall_after && write_offset_ >= *pace_.stall_after) return;  // silent; the connection stays
      // With a stall after 1000 bytes and 900 already sent, the next piece is held to 100, so the
      // silence begins at exactly that byte.
      if (pace_.stall_after) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *pace_.stall_after - write_offset_));
      write_buffer_.resize(n);
      std::size_t got = 0;
      try {
        got = write_source_->read_at(write_offset_, write_buffer_.data(), n);
      } catch (const std::exception& e) {
        std::cerr << "quarn-local-service: reading an answer's content failed: " << e.what() << "\n";
      }
      if (got == 0) {  // the announced length can no longer be kept
        writing_ = false;
        write_source_.reset();
        return close_abruptly();
      }
      // The source may give less than was asked. The offset moves by what was read, and the next
      // round asks for the rest.
      write_buffer_.resize(got);
      write_offset_ += got;
      if (pace_.trickle_interval.count() > 0) {
        delay_timer_.expires_after(pace_.trickle_interval);
        return delay_timer_.async_wait([self = shared_from_this()](error_code e) {
          if (!e && !self->closed_) self->write_piece();
        });
      }
      return write_piece();
    }
    write_source_.reset();
    // Frees the large buffer left over from streaming, so that an open connection does not hold on
    // to it between answers.
    if (write_buffer_.capacity() > kBodyChunk) std::string().swap(write_buffer_);
    on_write(ec);
  }

  static std::string serialize_head(const HttpResponse& response, std::uint64_t length, bool close) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " ";
    auto reason = http::obsolete_reason(http::int_to_status(response.status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    bool has_server = false;
    for (const auto& [name, value] : response.headers) {
      // The headers that frame the message are written here alone. A copy from the handler could
      // contradict the length and the closing that maybe_write decided.
      if (iequals(name, "Content-Length") || iequals(name, "Connection") || iequals(name, "Transfer-Encoding")) {
        continue;
      }
      if (iequals(name, "Server")) has_server = true;
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
    if (!has_server) out += "Server: quarn-local-service\r\n";
    // HTTP allows no Content-Length on 1xx and 204 answers. For 304 it is left out too, as such an
    // answer has no body.
    if (response.status >= 200 && response.status != 204 && response.status != 304) {
      out += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    return out;
  }

  void on_write(error_code ec) {
    writing_ = false;
    if (closed_) return;  // closed meanwhile (stop, offline): the answers owed are gone
    if (ec || drop_after_write_) return close_abruptly();
    slots_.pop_front();
    // Must come before the next read or write: after an answer that announced the close, nothing
    // more may follow on this connection.
    if (close_after_write_) return linger_after_write_ ? linger_and_close() : close_gracefully();
    if (read_closed_ && slots_.empty()) return close_abruptly();
    // do_read picks up again if the full queue had stopped it. If a read is already waiting it
    // returns at once, so update_idle_state has to be called here as well to start the idle
    // timeout.
    do_read();
    maybe_write();
    update_idle_state();
  }

  // ---- closing

  void close_gracefully() {
    if (closed_) return;
    // Set before anything else, so that completions and replies arriving from now on find the
    // connection closed and leave it alone.
    closed_ = true;
    abandon_all();
    cancel_timers();
    // Bounds the TLS closing exchange: a client that does not answer it cannot keep the socket
    // open for longer than this.
    beast::get_lowest_layer(stream_).expires_after(kShutdownTimeout);
    stream_.async_shutdown([self = shared_from_this()](error_code) {
      error_code ignored;
      beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->stream_).socket().close(ignored);
    });
  }

  // Ends the sending side and drops what still comes for a moment, then closes.
  void linger_and_close() {
    if (closed_) return;
    closed_ = true;
    abandon_all();
    cancel_timers();
    error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    delay_timer_.expires_after(kLingerTimeout);
    // The timer and the drain both end in close_socket, whichever is first. Closing the socket
    // ends the pending read, and cancelling the timer ends the wait, so both references to the
    // session are released.
    delay_timer_.async_wait([self = shared_from_this()](error_code) { self->close_socket(); });
    body_chunk_.reset(new char[kBodyChunk]);
    drain();
  }

  void drain() {
    auto& socket = beast::get_lowest_layer(stream_).socket();
    if (!socket.is_open()) return;
    socket.async_read_some(net::buffer(body_chunk_.get(), kBodyChunk),
                           [self = shared_from_this()](error_code ec, std::size_t n) {
                             self->drained_ += n;
                             if (ec || self->drained_ > kLingerBytes) return self->close_socket();
                             self->drain();
                           });
  }

  void close_socket() {
    error_code ignored;
    delay_timer_.cancel();
    auto& socket = beast::get_lowest_layer(stream_).socket();
    if (socket.is_open()) socket.close(ignored);
  }

  void close_abruptly() {
    // May also be called while a graceful or lingering close is under way. The answers have been
    // abandoned by then, but the socket may still be open and is closed below.
    if (!closed_) {
      closed_ = true;
      abandon_all();
    }
    cancel_timers();
    error_code ignored;
    // Ends a delayed or trickled answer: its wait completes with an error and writes nothing more.
    delay_timer_.cancel();
    auto& socket = beast::get_lowest_layer(stream_).socket();
    if (socket.is_open()) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
  }

  void cancel_timers() {
    idle_since_ = 0;
    disarm_read_timer();
    disarm_write_timer();
    // A cancelled wait completes with an error and lets go of its reference to the session.
    // Otherwise a closed session would stay in the table until its deadline, and stop() would wait
    // for it.
    read_deadline_.timer.cancel();
    write_deadline_.timer.cancel();
  }

  void abandon_all() {
    // The slots are moved out first, because abandoning a channel runs the handler's own code,
    // which should find no slots left here. Resetting the plan releases the sink of a half-read
    // body.
    auto slots = std::move(slots_);
    slots_.clear();
    plan_ = BodyPlan{};
    for (auto& slot : slots) slot.channel->abandon();
  }

  HttpServer::Impl& server_;
  std::uint64_t id_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  HttpRequest request_;  // the one being read
  BodyPlan plan_;        // its body's
  std::uint64_t body_size_ = 0;
  Sha1 body_digest_;
  std::unique_ptr<char[]> body_chunk_;  // while a body comes in (or is drained)
  std::deque<Slot> slots_;
  std::string write_buffer_;
  std::shared_ptr<const ByteSource> write_source_;  // the content of the answer being written
  std::uint64_t write_offset_ = 0;
  std::uint64_t write_end_ = 0;
  Deadline read_deadline_;
  Deadline write_deadline_;
  net::steady_timer delay_timer_;
  // Atomic because admit reads it from the accept strand while the session changes it on its own.
  std::atomic<std::int64_t> idle_since_{0};
  std::uint64_t drained_ = 0;
  ReadPhase phase_ = ReadPhase::none;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool read_closed_ = false;
  bool close_after_write_ = false;
  bool drop_after_write_ = false;
  TransportFault pace_;  // the trickle or stall of the body being written
  bool linger_after_write_ = false;
};

void Channel::send(HttpResponse response) {
  {
    std::lock_guard lock(mutex_);
    // The first answer wins: a later one, or one after the connection closed, is dropped without
    // an error.
    if (sent_ || abandoned_) return;
    sent_ = true;
  }
  auto session = session_.lock();
  if (!session) return;
  // The answer moves to the session's strand even if the caller is already on it, so no write
  // begins inside send. The captured session stays alive until the answer is handed over.
  net::post(session->executor(), [session, self = shared_from_this(), r = std::move(response)]() mutable {
    session->on_reply(self, std::move(r));
  });
}

}  // namespace

void HttpServer::Impl::open_acceptor() {
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(net::socket_base::max_listen_connections);
  // Keeps the port really bound. After a start with port 0 this is the one the system chose, and
  // coming back online binds the same one again.
  endpoint = acceptor.local_endpoint();
  do_accept();
}

void HttpServer::Impl::do_accept() {
  accepting = true;
  // The new socket gets a strand of its own, which becomes the session's: the handlers of one
  // connection run one at a time, while different connections run in parallel.
  acceptor.async_accept(net::make_strand(io), [this](error_code ec, tcp::socket socket) {
    on_accept(ec, std::move(socket));
  });
}

void HttpServer::Impl::on_accept(error_code ec, tcp::socket socket) {
  accepting = false;
  if (ec) {
    // Without this return, closing the acceptor would start another accept on it; here the loop
    // ends.
    if (!acceptor.is_open() || ec.value() == ECANCELED) return;
    if (out_of_descriptors(ec)) {
      // The waiting connection stays in the backlog; trying again at once would only spin.
      ++accept_pauses;
      accept_timer.expires_after(limits.accept_pause);
      accept_timer.async_wait([this](error_code wait_ec) {
        // accepting tells whether a loop is already running again, for instance after going
        // offline and back during the pause, so that two never run side by side.
        if (!wait_ec && !accepting && acceptor.is_open()) do_accept();
      });
      return;
    }
    do_accept();
    return;
  }
  ++connections;
  // A connection accepted just as the server goes offline or stops is counted but gets no session.
  if (offline || !running) {
    error_code ignored;
    socket.close(ignored);
  } else {
    admit(std::move(socket));
  }
  if (acceptor.is_open()) do_accept();
}

// Makes a session for a new connection. At the cap it closes the one idle longest to make room,
// and if none is idle it refuses the newcomer instead of cutting off a request in progress.
void HttpServer::Impl::admit(tcp::socket socket) {
  std::shared_ptr<Session> session;
  std::shared_ptr<Session> make_room;
  std::vector<std::shared_ptr<Session>> live;  // released after the lock: a session's end takes it
  {
    std::lock_guard lock(sessions_mutex);
    if (sessions.size() >= cap) {
      std::int64_t oldest = 0;
      for (auto& [id, weak] : sessions) {
        auto s = weak.lock();
        if (!s) continue;
        std::int64_t since = s->idle_since();
        // The smallest non-zero time wins: among 300, 0 and 200, the session with 200 is closed,
        // as 0 means busy.
        if (since != 0 && (oldest == 0 || since < oldest)) {
          oldest = since;
          make_room = s;
        }
        live.push_back(std::move(s));
      }
      if (!make_room) {
        ++refused;
        error_code ignored;
        socket.close(ignored);
        return;
      }
      ++evicted;
    }
    std::uint64_t id = next_session_id++;
    session = std::make_shared<Session>(*this, std::move(socket), id);
    // The session being closed stays in the table until it is destroyed, so the number of entries
    // can pass the cap for a moment.
    sessions.emplace(id, session);
    peak_sessions = std::max(peak_sessions, sessions.size());
  }
  if (make_room) make_room->close_from_outside();
  session->start();
}

void HttpServer::Impl::close_acceptor() {
  error_code ignored;
  accept_timer.cancel();
  acceptor.close(ignored);
}

void HttpServer::Impl::close_sessions() {
  // Declared outside the locked block: dropping the last reference to a session runs its
  // destructor, which takes the same mutex.
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lock(sessions_mutex);
    for (auto& [id, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->close_from_outside();
}

HttpServer::HttpServer(const TlsIdentity& identity, RequestHandler handler, BodyPlanner planner, int io_threads,
                       ConnectionLimits limits)
    : impl_(std::make_shared<Impl>(identity, std::move(handler), std::move(planner), io_threads, limits)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start(const std::string& host, std::uint16_t port) {
  // Only the call that sets the flag goes on, so starting a running server does nothing.
  if (impl_->running.exchange(true)) return;
  impl_->endpoint = tcp::endpoint(net::ip::make_address(host), port);
  impl_->open_acceptor();
  impl_->work.emplace(impl_->io.get_executor());
  for (int i = 0; i < impl_->thread_count; ++i) {
    // The threads use a plain pointer to the shared state, which works because stop() joins them
    // before that state goes away.
    impl_->threads.emplace_back([impl = impl_.get()] {
      for (;;) {
        try {
          // An exception from a completion handler leaves run(), so the loop enters it again; a
          // normal return means that the work has run out.
          impl->io.run();
          return;
        } catch (const std::exception& e) {
          std::cerr << "quarn-local-service: I/O thread caught: " << e.what() << "\n";
        } catch (...) {
          std::cerr << "quarn-local-service: I/O thread caught an unknown exception\n";
        }
      }
    });
  }
}

// Closes the listener, the sessions and the timers, then lets the threads run out of work and
// joins them. It must not be called on an I/O thread, which would have to join itself. A second
// call, such as the destructor's, returns at once.
void HttpServer::stop() {
  if (!impl_->running.exchange(false)) return;
  net::post(impl_->acceptor_strand, [impl = impl_.get()] { impl->close_acceptor(); });
  impl_->close_sessions();
  {
    std::vector<std::shared_ptr<TimerEntry>> timers;
    {
      std::lock_guard lock(impl_->sessions_mutex);
      timers.assign(impl_->timers.begin(), impl_->timers.end());
    }
    for (auto& t : timers) {
      // The flag covers a timer that has already expired with its completion queued: cancelling no
      // longer reaches that one, so the completion checks the flag before running the task.
      t->cancelled = true;
      net::post(t->timer.get_executor(), [t] { t->timer.cancel(); });
    }
  }
  {
    std::unique_lock lock(impl_->sessions_mutex);
    // The threads must still be running here, as they carry out the closes posted above and
    // destroy the sessions. The wait gives up after five seconds.
    impl_->sessions_cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->sessions.empty(); });
  }
  impl_->work.reset();
  // Every socket and timer is closed, so the I/O threads run out of work; the stop is a backstop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!impl_->io.stopped() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

std::uint16_t HttpServer::port() const { return impl_->endpoint.port(); }

void HttpServer::set_offline(bool offline) {
  // Asking for the state the server is already in changes nothing and returns at once.
  if (impl_->offline.exchange(offline) == offline) return;
  // Called from an I/O thread (the control API), the change is made without waiting for it.
  const bool wait = !impl_->io.get_executor().running_in_this_thread();
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  net::post(impl_->acceptor_strand, [impl = impl_.get(), offline, done] {
    try {
      if (offline) {
        impl->close_acceptor();
      } else {
        // Coming back online needs a fresh acceptor, as the old one was closed. The remembered
        // endpoint gives it the same address and port.
        impl->acceptor = tcp::acceptor(impl->acceptor_strand);
        impl->open_acceptor();
      }
      done->set_value();
    } catch (const std::exception& e) {
      std::cerr << "quarn-local-service: cannot listen again: " << e.what() << "\n";
      done->set_exception(std::current_exception());
    }
  });
  if (offline) impl_->close_sessions();
  // Passes on an exception from opening the listener, such as a port taken meanwhile. A caller on
  // an I/O thread does not wait, so for it the failure is just logged.
  if (wait) future.get();
}

bool HttpServer::offline() const { return impl_->offline; }

ServerCounters HttpServer::counters() const {
  ServerCounters c;
  c.connections = impl_->connections.load();
  c.tls_handshakes = impl_->handshakes.load();
  c.requests = impl_->requests.load();
  c.refused_connections = impl_->refused.load();
  c.evicted_connections = impl_->evicted.load();
  c.timed_out_connections = impl_->timed_out.load();
  c.accept_pauses = impl_->accept_pauses.load();
  // The counters above are read one by one while the server runs, so they need not belong to the
  // same instant; the two below are read together under the lock.
  std::lock_guard lock(impl_->sessions_mutex);
  c.open_connections = impl_->sessions.size();
  c.peak_connections = impl_->peak_sessions;
  return c;
}

std::size_t HttpServer::connection_cap() const { return impl_->cap; }

// Runs the task once on an I/O thread after the delay and returns a function that cancels it. The
// entry stays in the timer table until its wait completes, so that stop() can find and cancel it.
std::function<void()> HttpServer::schedule(std::chrono::milliseconds delay, std::function<void()> task) {
  auto entry = std::make_shared<TimerEntry>(impl_->io);
  {
    std::lock_guard lock(impl_->sessions_mutex);
    impl_->timers.insert(entry);
  }
  entry->timer.expires_after(delay);
  entry->timer.async_wait([impl = impl_.get(), entry, task = std::move(task)](error_code ec) {
    {
      std::lock_guard lock(impl->sessions_mutex);
      impl->timers.erase(entry);
    }
    // The error shows a wait that was cancelled in time, the flag one cancelled after it had
    // expired. In both cases the task is skipped.
    if (ec || entry->cancelled) return;
    try {
      task();
    } catch (const std::exception& e) {
      std::cerr << "quarn-local-service: scheduled task failed: " << e.what() << "\n";
    }
  });
  // The canceller holds a weak reference, so keeping it does not keep the timer, and calling it
  // after the task has run and the entry is gone does nothing.
  std::weak_ptr<TimerEntry> weak = entry;
  return [weak] {
    if (auto e = weak.lock()) {
      e->cancelled = true;
      net::post(e->timer.get_executor(), [e] { e->timer.cancel(); });
    }
  };
}

}  // namespace quarn::local_service
