// Scripted stand-ins for a gateway on loopback: an HTTP server that answers
// each request through a handler, and an SSDP responder that answers a search
// with scripted datagrams. Both run on their own thread and bind port 0.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace lumerk::igd::testing {

namespace net = boost::asio;
namespace http = boost::beast::http;
using net::ip::tcp;
using net::ip::udp;

// Test names shown by CTest: letters, digits and spaces of a case's outcome.
inline std::string case_label(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 48)) out += (std::isalnum(static_cast<unsigned char>(c)) || c == ' ') ? c : '_';
  return out;
}

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string soap_action;
  std::string content_type;
  std::vector<std::string> header_names;  // in the order sent
  std::string body;
};

struct ScriptedReply {
  unsigned status = 200;
  std::string body;
  bool never_answer = false;  // keep the connection open and silent
};

class FakeHttpServer {
 public:
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  explicit FakeHttpServer(Handler handler)
      : handler_(std::move(handler)), acceptor_(ctx_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    net::co_spawn(ctx_, accept_loop(), net::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~FakeHttpServer() {
    ctx_.stop();
    thread_.join();
  }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      net::co_spawn(ctx_, serve(std::move(socket)), net::detached);
    }
  }

  net::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(socket, buffer, req, net::as_tuple(net::use_awaitable));
    (void)n;
    if (ec) co_return;
    RecordedRequest rec{std::string(req.method_string()),
                        std::string(req.target()),
                        std::string(req["SOAPAction"]),
                        std::string(req[http::field::content_type]),
                        {},
                        req.body()};
    for (const auto& f : req) rec.header_names.emplace_back(f.name_string());
    ScriptedReply reply;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(rec);
      reply = handler_(rec);
    }
    if (reply.never_answer) {
      net::steady_timer forever(ctx_, net::steady_timer::time_point::max());
      co_await forever.async_wait(net::as_tuple(net::use_awaitable));
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
    res.body() = std::move(reply.body);
    res.prepare_payload();
    co_await http::async_write(socket, res, net::as_tuple(net::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  Handler handler_;
  net::io_context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

// Answers every search it receives with `answers`, in order; an answer whose
// `from_alternate` is set goes out from a second socket on 127.0.0.2. With
// `repeat_every`, the first answer is then sent again at that pace, up to 100
// times or until the responder is destroyed.
class FakeSsdpResponder {
 public:
  struct Answer {
    std::string text;
    bool from_alternate = false;
  };

  FakeSsdpResponder(std::vector<Answer> answers, std::chrono::milliseconds repeat_every = {})
      : answers_(std::move(answers)),
        repeat_every_(repeat_every),
        socket_(ctx_, udp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
        alternate_(ctx_, udp::endpoint(net::ip::make_address("127.0.0.2"), 0)) {
    net::co_spawn(ctx_, serve(), net::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~FakeSsdpResponder() {
    ctx_.stop();
    thread_.join();
  }
  FakeSsdpResponder(const FakeSsdpResponder&) = delete;
  FakeSsdpResponder& operator=(const FakeSsdpResponder&) = delete;

  udp::endpoint endpoint() const { return socket_.local_endpoint(); }
  std::vector<std::string> searches() const {
    std::lock_guard lock(mutex_);
    return searches_;
  }
  std::size_t repeats_sent() const {
    std::lock_guard lock(mutex_);
    return repeats_;
  }

 private:
  net::awaitable<void> serve() {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(net::buffer(buf), from, net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        searches_.emplace_back(buf.data(), n);
      }
      for (const auto& a : answers_) {
        auto& s = a.from_alternate ? alternate_ : socket_;
        co_await s.async_send_to(net::buffer(a.text), from, net::as_tuple(net::use_awaitable));
      }
      if (repeat_every_.count() > 0 && !answers_.empty()) {
        net::steady_timer pace(ctx_);
        for (int i = 0; i < 100; ++i) {
          pace.expires_after(repeat_every_);
          co_await pace.async_wait(net::as_tuple(net::use_awaitable));
          co_await socket_.async_send_to(net::buffer(answers_.front().text), from, net::as_tuple(net::use_awaitable));
          std::lock_guard lock(mutex_);
          ++repeats_;
        }
      }
    }
  }

  std::vector<Answer> answers_;
  std::chrono::milliseconds repeat_every_;
  net::io_context ctx_;
  udp::socket socket_;
  udp::socket alternate_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> searches_;
  std::size_t repeats_ = 0;
};

}  // namespace lumerk::igd::testing
