// The coroutines of a quote connection, included only by the files that compile one kind of
// stream each.
#pragma once

#include <openssl/ssl.h>

#include <type_traits>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "longbridge/quote/stream.hpp"
#include "longbridge/quote/wire.hpp"

namespace longbridge::quote::detail {

using asio::use_awaitable;
using asio::awaitable;

// The time the quote service may take over one request, written into its header.
constexpr std::uint16_t REQUEST_TIMEOUT_MS = 10'000;

// The text of a response whose status is not 0. The service's own words may quote what it was
// sent, so the one-time password is taken out of them here.
inline std::string status_text(std::string_view step, const wire::Packet& packet, std::string_view otp) {
  std::string text = std::string(step) + " answered status " + std::to_string(packet.status);
  if (const auto reply = decode_error_reply(packet.body))
    text += ": code " + std::to_string(reply->code) + ": " + reply->message;
  return redacted(std::move(text), otp);
}

// How a connection that ended under a request is reported. The stream's own idle time-out (the
// keep-alive found the service silent) closes it too, but that is a silent service, which a
// fresh connection would most likely meet again.
inline std::string ended(const beast::error_code& ec) {
  return std::string(ec == beast::error::timeout ? SERVICE_SILENT : CLIENT_CLOSED);
}

template <class Ws>
awaitable<Done> send_frame(Ws& ws, const std::string& frame) {
  beast::error_code ec;
  co_await ws.async_write(asio::buffer(frame), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return std::unexpected(ended(ec));
  co_return Done{};
}

// Reads until the response to `request_id` arrives, answering the service's heartbeats on the
// way. A connection that ends here loses the request with it.
template <class Ws>
awaitable<std::expected<wire::Packet, std::string>> await_response(Ws& ws, std::uint32_t request_id) {
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    beast::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::unexpected(ended(ec));
    const auto data = buffer.cdata();
    auto packet = wire::decode_packet(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (!packet) co_return std::unexpected("quote service sent a broken packet: " + packet.error());
    if (packet->type == wire::PacketType::response && packet->request_id == request_id) co_return std::move(*packet);
    if (packet->type == wire::PacketType::request && packet->command == wire::CMD_HEARTBEAT) {
      auto sent = co_await send_frame(
          ws, wire::encode_response(wire::CMD_HEARTBEAT, packet->request_id, wire::STATUS_SUCCESS, packet->body));
      if (!sent) co_return std::unexpected(sent.error());
    }
    // Pushes (nothing is subscribed) and answers to nothing asked for are not this request's.
  }
}

inline bool is_ip_address(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <class Ws>
asio::awaitable<Done> open(Ws& ws, Connection& connection, const Endpoint& endpoint,
                           const tcp::resolver::results_type& addresses) {
  beast::error_code ec;
  auto& socket = beast::get_lowest_layer(ws);
  co_await socket.async_connect(addresses, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return std::unexpected("unable to connect to the quote service: " + ec.message());
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto& stream = ws.next_layer();
    // A name is sent for the server to pick its certificate; an address may not be (RFC 6066).
    if (!is_ip_address(endpoint.host) && !SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str()))
      co_return std::unexpected(std::string("unable to set up TLS for the quote service"));
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return std::unexpected("TLS with the quote service failed: " + ec.message());
  }
  // From here the WebSocket's own timeouts apply; the caller's deadline bounds everything.
  socket.expires_never();
  websocket::stream_base::timeout timeouts{std::chrono::seconds(30), websocket::stream_base::none(), false};
  if (connection.config.keep_alive.count() > 0) {
    timeouts.idle_timeout = connection.config.keep_alive;
    timeouts.keep_alive_pings = true;
  }
  ws.set_option(timeouts);
  ws.binary(true);
  websocket::response_type response;
  co_await ws.async_handshake(response, endpoint.host_header, endpoint.target, asio::redirect_error(use_awaitable, ec));
  if (ec == websocket::error::upgrade_declined)
    co_return std::unexpected("quote service declined the WebSocket with HTTP " + std::to_string(response.result_int()));
  if (ec) co_return std::unexpected("quote service WebSocket handshake failed: " + ec.message());

  const std::uint32_t id = connection.next_request_id++;
  auto sent = co_await send_frame(
      ws, wire::encode_request(wire::CMD_AUTH, id, REQUEST_TIMEOUT_MS, encode_auth_request(connection.otp, connection.config.overnight)));
  if (!sent) co_return std::unexpected(sent.error());
  auto answer = co_await await_response(ws, id);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status != wire::STATUS_SUCCESS) co_return std::unexpected(status_text("authentication", *answer, connection.otp));
  if (!decode_auth_response(answer->body)) co_return std::unexpected(std::string("authentication reply could not be decoded"));
  co_return Done{};
}

template <class Ws>
asio::awaitable<Reply> request_quotes(Ws& ws, Connection& connection, const std::vector<std::string>& broker_symbols) {
  const std::uint32_t id = connection.next_request_id++;
  auto sent = co_await send_frame(ws, wire::encode_request(wire::CMD_QUERY_SECURITY_QUOTE, id, REQUEST_TIMEOUT_MS,
                                                           encode_quote_request(broker_symbols)));
  if (!sent) co_return std::unexpected(sent.error());
  auto answer = co_await await_response(ws, id);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status != wire::STATUS_SUCCESS) co_return std::unexpected(status_text("quote request", *answer, connection.otp));
  co_return decode_quote_response(answer->body);
}

}  // namespace longbridge::quote::detail
