#include "kelvo_codex_auth/callback.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <optional>
#include <variant>

#include "kelvo_base/text.hpp"
#include "kelvo_codex_auth/codex_auth.hpp"

namespace kelvo_codex_auth {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kCallbackPath = "/auth/callback";
// A connection that sends nothing is dropped after this, so it cannot hold
// the listener.
constexpr auto kRequestReadLimit = std::chrono::seconds(10);

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The request target of the first line: its second word.
std::string request_target(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < line.size() && is_space(line[i])) ++i;
  };
  auto word = [&] {
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    return line.substr(start, i - start);
  };
  skip_space();
  (void)word();
  skip_space();
  return std::string(word());
}

class Listener final : public CallbackListener {
 public:
  Listener(std::optional<tcp::acceptor> v4, std::optional<tcp::acceptor> v6, std::uint16_t port)
      : v4_(std::move(v4)), v6_(std::move(v6)), port_(port) {}

  std::uint16_t port() const override { return port_; }

  kelvo_base::Task<CallbackResult> wait(std::chrono::steady_clock::duration timeout, std::string state) override {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timeout);
    auto result = co_await (serve(std::move(state)) || timer.async_wait(asio::use_awaitable));
    close();
    if (result.index() == 1) throw kelvo_base::Error("timed out waiting for the sign-in callback");
    CallbackResult& outcome = std::get<0>(result);
    if (outcome.code.empty()) throw kelvo_base::Error("missing authorization code");
    co_return std::move(outcome);
  }

 private:
  void close() {
    boost::system::error_code ignored;
    if (v4_) v4_->close(ignored);
    if (v6_) v6_->close(ignored);
  }

  kelvo_base::Task<tcp::socket> accept() {
    if (v4_ && v6_) {
      auto which = co_await (v4_->async_accept(asio::use_awaitable) || v6_->async_accept(asio::use_awaitable));
      co_return which.index() == 0 ? std::move(std::get<0>(which)) : std::move(std::get<1>(which));
    }
    co_return co_await (v4_ ? *v4_ : *v6_).async_accept(asio::use_awaitable);
  }

  // The request's head, up to its blank line (at most 4096 bytes): a browser
  // may send it in pieces, and one read then held only part of the target,
  // while an answer and close before the rest had come reset the connection
  // and lost the browser its page. What came before the peer stopped, or
  // before the time ran out, is taken as it is.
  static kelvo_base::Task<std::optional<std::string>> read_request(tcp::socket& socket) {
    constexpr std::size_t kHeadLimit = 4096;
    std::string head;
    std::array<char, kHeadLimit> chunk{};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(kRequestReadLimit);
    while (head.size() < kHeadLimit && head.find("\r\n\r\n") == std::string::npos &&
           head.find("\n\n") == std::string::npos) {
      std::variant<std::size_t, std::monostate> read;
      try {
        read = co_await (socket.async_read_some(asio::buffer(chunk.data(), kHeadLimit - head.size()),
                                                asio::use_awaitable) ||
                         timer.async_wait(asio::use_awaitable));
      } catch (const boost::system::system_error&) {
        if (head.empty()) throw;
        break;
      }
      if (read.index() == 1) {
        if (head.empty()) co_return std::nullopt;
        break;
      }
      head.append(chunk.data(), std::get<0>(read));
    }
    co_return kelvo_base::from_utf8_lossy(head);
  }

  static kelvo_base::Task<void> answer(tcp::socket& socket, std::string text) {
    co_await asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  kelvo_base::Task<CallbackResult> serve(std::string state) {
    for (;;) {
      tcp::socket socket = co_await accept();
      std::optional<std::string> request;
      try {
        request = co_await read_request(socket);
      } catch (const boost::system::system_error&) {
        continue;  // the peer went away: wait for the next one
      }
      if (!request) continue;
      const std::string target = request_target(*request);
      const std::size_t question = target.find('?');
      const std::string_view path = std::string_view(target).substr(0, question);
      if (path != kCallbackPath) {
        try {
          co_await answer(socket,
                          "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        } catch (const boost::system::system_error&) {
          // the browser went away; the next connection is served
        }
        continue;
      }
      const std::string_view query =
          question == std::string::npos ? std::string_view() : std::string_view(target).substr(question + 1);
      CallbackResult result;
      result.code = query_param(query, "code").value_or("");
      result.state = query_param(query, "state").value_or("");
      if (result.state.empty() || result.state != state) {
        // Not the redirect of this sign-in: another page's request.
        try {
          co_await answer(socket, foreign_callback_answer());
        } catch (const boost::system::system_error&) {
          // its sender went away; the real redirect is still awaited
        }
        continue;
      }
      co_await answer(socket, callback_answer(result.code.empty() ? "Codex sign-in failed."
                                                                  : "Connected to Codex. You can close this tab."));
      co_return result;
    }
  }

  std::optional<tcp::acceptor> v4_;
  std::optional<tcp::acceptor> v6_;
  std::uint16_t port_;
};

std::optional<tcp::acceptor> open_acceptor(const asio::any_io_executor& executor, const tcp::endpoint& endpoint,
                                           boost::system::error_code& ec) {
  tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return std::nullopt;
  // The fixed callback port of the last sign-in sits in TIME_WAIT for a
  // minute; a live listener still keeps the port from a second one.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return std::nullopt;
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return std::nullopt;
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  return acceptor;
}

}  // namespace

PortInUse::PortInUse(std::uint16_t port)
    : kelvo_base::Error("port " + std::to_string(port) + " is already in use"), port_(port) {}

std::string callback_answer(std::string_view body) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string foreign_callback_answer() {
  constexpr std::string_view kBody = "This request does not belong to the sign-in waiting here and was ignored.";
  std::string out = "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(kBody.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += kBody;
  return out;
}

std::unique_ptr<CallbackListener> CallbackListener::bind(const kelvo_base::Executor& executor, std::uint16_t port) {
  boost::system::error_code ec;
  std::optional<tcp::acceptor> v4 = open_acceptor(executor, {asio::ip::address_v4::loopback(), port}, ec);
  if (!v4) {
    if (ec == asio::error::address_in_use) throw PortInUse(port);
    throw kelvo_base::Error("bind 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  }
  const std::uint16_t bound = v4->local_endpoint().port();
  // IPv6 loopback is a bonus: a system without it (or with the port taken
  // there by another program) still has the IPv4 listener.
  boost::system::error_code v6_error;
  std::optional<tcp::acceptor> v6 = open_acceptor(executor, {asio::ip::address_v6::loopback(), bound}, v6_error);
  return std::make_unique<Listener>(std::move(v4), std::move(v6), bound);
}

}  // namespace kelvo_codex_auth
