// How both fake Longbridge servers, the OpenAPI origin and the quote gateway, start listening:
// the same TLS server context and the same loopback acceptor, as the real broker's two origins
// share one certificate set-up.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fake_longbridge/fake_longbridge.hpp"

namespace fake_longbridge {

// A TLS server context from the certificate files, or none for plain TCP.
[[nodiscard]] std::unique_ptr<boost::asio::ssl::context> server_tls(const std::optional<Tls>& tls);

// Opens, binds and listens on 127.0.0.1 at the port (0 asks the system for one).
void listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

// Ends the accept loop, which is blocked in accept, by connecting to it once, then closes the
// acceptor and joins every connection's thread (taken out from under their lock).
void stop_listening(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& acceptor, std::thread& accept_thread,
                    std::mutex& threads_mutex, std::vector<std::thread>& threads);

}  // namespace fake_longbridge
