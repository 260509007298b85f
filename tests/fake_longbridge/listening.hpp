// How both fake Longbridge servers, the OpenAPI origin and the quote gateway, listen: the same TLS
// server context and the same loopback acceptor, as the real broker's two origins share one
// certificate set-up, and the same way of holding a connection until the end and of stopping.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fake_longbridge/fake_longbridge.hpp"

namespace fake_longbridge {

// The listening half of a fake's state; the fake's own state derives from it.
struct Listening {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::unique_ptr<boost::asio::ssl::context> tls;  // none for plain TCP
  std::thread accept_thread;
  std::vector<std::thread> threads;  // the connections', under the fake's own lock
  std::atomic<bool> stopping{false};
  std::mutex hold_mutex;
  std::condition_variable stop_signal;

  // The TLS server context from the certificate files, or none; then opens, binds and listens on
  // 127.0.0.1 at the port (0 asks the system for one).
  void listen(const std::optional<Tls>& tls_files, std::uint16_t port);

  // The next connection, or none once the fake stops or the acceptor fails.
  [[nodiscard]] std::optional<boost::asio::ip::tcp::socket> accept_next();

  // A connection told to hang waits here until the fake stops.
  void hold();

  // Marks the fake as stopping and lets every held connection go.
  void release_holds();

  // Ends the accept loop, which is blocked in accept, by connecting to it once, then closes the
  // acceptor and joins every connection's thread (taken out from under their lock).
  void stop_listening(std::mutex& threads_mutex);

  // Serves one accepted connection over TLS when the fake has it (a failed handshake serves
  // nothing), else over the plain socket, and closes it after.
  template <class Serve>
  void serve_accepted(boost::asio::ip::tcp::socket& socket, Serve serve) {
    boost::beast::error_code ignored;
    if (tls) {
      boost::beast::ssl_stream<boost::asio::ip::tcp::socket&> stream(socket, *tls);
      stream.handshake(boost::asio::ssl::stream_base::server, ignored);
      if (!ignored) serve(stream);
    } else {
      serve(socket);
    }
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

}  // namespace fake_longbridge
