// The quote connection over its WebSocket, plain (ws://) or with TLS (wss://): the handshake,
// the authentication and the quote request. Each kind of stream is compiled in a file of its own
// (plain_stream.cpp, tls_stream.cpp), since the WebSocket's coroutines are by far the heaviest
// code of the client; this header only declares them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "longbridge/quote/client.hpp"

namespace longbridge::quote::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using Done = std::expected<void, std::string>;

struct Endpoint {
  bool tls = false;
  std::string host;         // for resolving, certificate checks and SNI
  std::string port;
  std::string host_header;  // as the Host header writes it
  std::string target;       // path and the handshake query
};

// What one connection carries from its authentication to its requests.
struct Connection {
  ClientConfig config;
  std::string otp;  // the one-time password it authenticates with
  std::uint32_t next_request_id = 1;
};

// Connects the stream to the resolved addresses (with TLS for a TlsWs), opens the WebSocket and
// authenticates.
template <class Ws>
asio::awaitable<Done> open(Ws& ws, Connection& connection, const Endpoint& endpoint,
                           const tcp::resolver::results_type& addresses);

// One quote request on an authenticated connection.
template <class Ws>
asio::awaitable<Reply> request_quotes(Ws& ws, Connection& connection, const std::vector<std::string>& broker_symbols);

#define VRL_QUOTE_STREAM(EXTERN, Ws)                                                                  \
  EXTERN template asio::awaitable<Done> open<Ws>(Ws&, Connection&, const Endpoint&,                   \
                                                 const tcp::resolver::results_type&);                 \
  EXTERN template asio::awaitable<Reply> request_quotes<Ws>(Ws&, Connection&, const std::vector<std::string>&);
VRL_QUOTE_STREAM(extern, PlainWs)
VRL_QUOTE_STREAM(extern, TlsWs)

}  // namespace longbridge::quote::detail
