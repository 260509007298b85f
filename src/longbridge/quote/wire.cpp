/*
 * Builds and parses the broker's binary packets. Encoding writes the header fields in order and
 * appends the body uncompressed, with no flag set. Decoding walks the frame with a cursor, checks
 * sizes before it reads, and inflates a gzip-flagged body before handing it on.
 */
#include "longbridge/quote/wire.hpp"

#include <zlib.h>

namespace longbridge::quote::wire {
namespace {

// Bodies are at most 16 MiB on the wire; an inflated body far beyond that is not a quote reply.
constexpr std::size_t MAX_INFLATED = 64u << 20;
// Counted in the length check only; the bytes themselves are left unread.
constexpr std::size_t NONCE_AND_SIGNATURE = 8 + 16;

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// Three bytes, high one first: 300 is written 00 01 2c.
void put_length(std::string& out, std::size_t n) {
  for (int shift = 16; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
}

struct Cursor {
  std::string_view data;
  std::size_t at = 0;
  // `at` never passes the end as long as each take follows a has, so the subtraction can't wrap.
  bool has(std::size_t n) const { return data.size() - at >= n; }
  std::uint32_t take(std::size_t n) {
    std::uint32_t v = 0;
    // Without the unsigned cast a byte such as 0xff could sign-extend and overwrite the higher
    // bytes already read.
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(data[at++]);
    return v;
  }
};

}  // namespace

std::string encode_request(std::uint8_t command, std::uint32_t request_id, std::uint16_t timeout_ms,
                           std::string_view body) {
  std::string out;
  out.reserve(11 + body.size());
  out += static_cast<char>(static_cast<std::uint8_t>(PacketType::request));
  out += static_cast<char>(command);
  put_u32(out, request_id);
  // High byte first: 10000 goes out as 27 10.
  out += static_cast<char>(timeout_ms >> 8);
  out += static_cast<char>(timeout_ms & 0xff);
  put_length(out, body.size());
  out += body;
  return out;
}

// Laid out like a request, but one status byte stands where the two time-out bytes would be.
std::string encode_response(std::uint8_t command, std::uint32_t request_id, std::uint8_t status,
                            std::string_view body) {
  std::string out;
  out.reserve(10 + body.size());
  out += static_cast<char>(static_cast<std::uint8_t>(PacketType::response));
  out += static_cast<char>(command);
  put_u32(out, request_id);
  out += static_cast<char>(status);
  put_length(out, body.size());
  out += body;
  return out;
}

std::expected<Packet, std::string> decode_packet(std::string_view frame) {
  Cursor c{frame};
  if (!c.has(1)) return std::unexpected("empty quote packet");
  const auto first = static_cast<std::uint8_t>(c.take(1));
  const std::uint8_t type = first & 0x0f;
  const bool verify = (first >> 4) & 1;
  const bool gzip = (first >> 5) & 1;
  if (type < 1 || type > 3) return std::unexpected("unknown quote packet type " + std::to_string(type));
  Packet p;
  p.type = static_cast<PacketType>(type);
  // Header bytes after the first: command 1 and length 3 for a push, plus request id 4 and status
  // 1 for a response (9), or id 4 and time-out 2 for a request (10). This one check covers the
  // takes below.
  const std::size_t head = p.type == PacketType::request ? 10 : p.type == PacketType::response ? 9 : 4;
  if (!c.has(head)) return std::unexpected("truncated quote packet header");
  p.command = static_cast<std::uint8_t>(c.take(1));
  if (p.type != PacketType::push) p.request_id = c.take(4);
  if (p.type == PacketType::request) p.timeout_ms = static_cast<std::uint16_t>(c.take(2));
  if (p.type == PacketType::response) p.status = static_cast<std::uint8_t>(c.take(1));
  const std::size_t length = c.take(3);
  const std::size_t trailer = verify ? NONCE_AND_SIGNATURE : 0;
  // Exact on purpose: missing and surplus bytes are both refused. An unverified response with a
  // 5-byte body is 1 + 9 + 5 = 15 bytes.
  if (frame.size() - c.at != length + trailer) return std::unexpected("quote packet length does not match its body");
  const std::string_view body = frame.substr(c.at, length);
  if (!gzip) {
    p.body = std::string(body);
    return p;
  }
  auto inflated = gunzip(body);
  if (!inflated) return std::unexpected(inflated.error());
  p.body = std::move(*inflated);
  return p;
}

std::expected<std::string, std::string> gunzip(std::string_view data) {
  z_stream z{};
  // 16 + MAX_WBITS: a gzip wrapper, not raw deflate or zlib.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::unexpected("gzip decoder unavailable");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char chunk[16384];
  int rc = Z_OK;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(chunk, sizeof chunk - z.avail_out);
    // Checked after each chunk, so the output passes the bound by at most one chunk before the
    // loop stops.
    if (out.size() > MAX_INFLATED) {
      rc = Z_MEM_ERROR;
      break;
    }
    if (rc == Z_STREAM_END) {
      // The one successful way out: a member has ended and no input is left.
      if (z.avail_in == 0) break;
      // Another gzip member follows: gzip allows several in a row.
      if (inflateReset(&z) != Z_OK) {
        rc = Z_DATA_ERROR;
        break;
      }
      continue;
    }
    // With the chunk full, zlib may still hold output, so the loop goes round again; room left
    // over means it has nothing more to give.
    if (z.avail_in == 0 && z.avail_out != 0) {
      rc = Z_BUF_ERROR;  // input ended inside a member
      break;
    }
  }
  // Every exit from the loop comes through here, so zlib's state is released on failure too.
  // Partial output is then discarded.
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::unexpected("quote packet body is not valid gzip");
  return out;
}

}  // namespace longbridge::quote::wire
