// The broker's binary packet framing, one packet per WebSocket binary message: a first byte with
// the packet type (low four bits), the verify flag (bit 4) and the gzip flag (bit 5), the command,
// then by type the request id, the time-out or the status, and a 24-bit body length, all
// big-endian. A body may be gzip-compressed; a verified packet carries a nonce and a signature
// after its body, which this client neither sends nor checks.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace longbridge::quote::wire {

enum class PacketType : std::uint8_t { request = 1, response = 2, push = 3 };

// Control commands, then the one data command used.
inline constexpr std::uint8_t CMD_CLOSE = 0;
inline constexpr std::uint8_t CMD_HEARTBEAT = 1;
inline constexpr std::uint8_t CMD_AUTH = 2;
inline constexpr std::uint8_t CMD_QUERY_SECURITY_QUOTE = 11;

inline constexpr std::uint8_t STATUS_SUCCESS = 0;
inline constexpr std::uint32_t MAX_BODY_LENGTH = (1u << 24) - 1;

// The handshake the WebSocket carries in its query: protocol version 1, protobuf, OpenAPI.
inline constexpr std::string_view HANDSHAKE_QUERY = "version=1&codec=1&platform=9";

struct Packet {
  PacketType type = PacketType::push;
  std::uint8_t command = 0;
  std::uint32_t request_id = 0;  // requests and responses
  std::uint16_t timeout_ms = 0;  // requests
  std::uint8_t status = 0;       // responses
  std::string body;              // inflated when the packet was gzip-flagged
};

[[nodiscard]] std::string encode_request(std::uint8_t command, std::uint32_t request_id, std::uint16_t timeout_ms,
                                         std::string_view body);
[[nodiscard]] std::string encode_response(std::uint8_t command, std::uint32_t request_id, std::uint8_t status,
                                          std::string_view body);

// One packet from one binary message; a frame that does not hold one whole packet is an error.
[[nodiscard]] std::expected<Packet, std::string> decode_packet(std::string_view frame);

// The gzip member(s) of `data` inflated; bounded so that a small body cannot expand without end.
[[nodiscard]] std::expected<std::string, std::string> gunzip(std::string_view data);

}  // namespace longbridge::quote::wire
