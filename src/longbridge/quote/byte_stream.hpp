// The byte stream under the quote WebSocket, and the two helpers it passes its operations through.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace longbridge::quote {
namespace detail {

namespace asio = boost::asio;

// A completion handler of one fixed type, standing for whichever handler the WebSocket passes down:
// the streams' own read, write and shutdown code is then built once for all of the WebSocket's
// operations. The wrapped handler runs on its own executor, as it would have unwrapped.
template <class... Args>
class ErasedHandler {
 public:
  using executor_type = asio::any_io_executor;

  template <class Handler>
  ErasedHandler(Handler&& handler, const executor_type& fallback)
      : executor_(asio::get_associated_executor(handler, fallback)),
        held_(new Holder<std::decay_t<Handler>>(std::forward<Handler>(handler))) {}
  ErasedHandler(ErasedHandler&& other) noexcept
      : executor_(std::move(other.executor_)), held_(std::exchange(other.held_, nullptr)) {}
  ErasedHandler& operator=(ErasedHandler&&) = delete;
  ~ErasedHandler() { delete held_; }

  executor_type get_executor() const noexcept { return executor_; }

  void operator()(Args... args) { std::exchange(held_, nullptr)->call(args...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(Args... args) = 0;
  };
  template <class Handler>
  struct Holder final : Base {
    explicit Holder(Handler&& h) : handler(std::move(h)) {}
    void call(Args... args) override {
      // The handler's memory is given back before it runs, as Asio's handlers expect.
      Handler local(std::move(handler));
      delete this;
      std::move(local)(args...);
    }
    Handler handler;
  };

  executor_type executor_;
  Base* held_;
};

// The non-empty pieces of a buffer sequence, at most eight of them: a read or a write may move
// less than it was given, and the caller goes on with the rest.
template <class Buffer>
struct BufferList {
  using value_type = Buffer;
  using const_iterator = const Buffer*;

  template <class Sequence>
  explicit BufferList(const Sequence& sequence) {
    for (auto it = asio::buffer_sequence_begin(sequence), end = asio::buffer_sequence_end(sequence);
         it != end && count < items.size(); ++it) {
      const Buffer piece(*it);
      if (piece.size() > 0) items[count++] = piece;
    }
  }
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }

  std::array<Buffer, 8> items{};
  std::size_t count = 0;
};

}  // namespace detail

// The byte stream under the WebSocket: plain TCP for ws://, TLS over TCP for wss://. One WebSocket
// type over it serves both schemes.
class ByteStream {
 public:
  using Tls = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using executor_type = boost::beast::tcp_stream::executor_type;

  explicit ByteStream(boost::asio::io_context& io) : tcp_(std::make_unique<boost::beast::tcp_stream>(io)) {}
  ByteStream(boost::asio::io_context& io, boost::asio::ssl::context& tls) : tls_(std::make_unique<Tls>(io, tls)) {}

  boost::beast::tcp_stream& tcp() { return tls_ ? boost::beast::get_lowest_layer(*tls_) : *tcp_; }
  Tls* tls() { return tls_.get(); }
  executor_type get_executor() { return tcp().get_executor(); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
        [this](auto&& h, const Buffers& b) {
          read_some(detail::BufferList<boost::asio::mutable_buffer>(b), Transfer(std::move(h), get_executor()));
        },
        handler, buffers);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::beast::error_code, std::size_t)>(
        [this](auto&& h, const Buffers& b) {
          write_some(detail::BufferList<boost::asio::const_buffer>(b), Transfer(std::move(h), get_executor()));
        },
        handler, buffers);
  }

  // The WebSocket's closing handshake ends with these; a timed-out WebSocket closes the socket.
  friend void teardown(boost::beast::role_type role, ByteStream& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    if (stream.tls_) teardown(role, *stream.tls_, ec);
    else teardown(role, *stream.tcp_, ec);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, ByteStream& stream, Handler&& handler) {
    stream.shut_down(role, Shutdown(std::forward<Handler>(handler), stream.get_executor()));
  }
  friend void beast_close_socket(ByteStream& stream) { boost::beast::close_socket(stream.tcp()); }

 private:
  using Transfer = detail::ErasedHandler<boost::beast::error_code, std::size_t>;
  using Shutdown = detail::ErasedHandler<boost::beast::error_code>;

  void read_some(const detail::BufferList<boost::asio::mutable_buffer>& buffers, Transfer handler) {
    if (tls_) tls_->async_read_some(buffers, std::move(handler));
    else tcp_->async_read_some(buffers, std::move(handler));
  }
  void write_some(const detail::BufferList<boost::asio::const_buffer>& buffers, Transfer handler) {
    if (tls_) tls_->async_write_some(buffers, std::move(handler));
    else tcp_->async_write_some(buffers, std::move(handler));
  }
  void shut_down(boost::beast::role_type role, Shutdown handler) {
    using boost::beast::websocket::async_teardown;
    if (tls_) async_teardown(role, *tls_, std::move(handler));
    else async_teardown(role, *tcp_, std::move(handler));
  }

  std::unique_ptr<boost::beast::tcp_stream> tcp_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace longbridge::quote
