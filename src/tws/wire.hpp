// TWS API wire format: the greeting, length-prefixed frames of NUL-terminated text fields, the
// protocol's "unset" sentinels, and a framed TCP connection whose every wait has a deadline.
//
// Only the classic text protocol of server version 176 is spoken. From server version 201 the
// gateway switches to binary message ids and protobuf bodies, so the client never offers more.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net.hpp"

namespace tws {

using Clock = net::Clock;

inline constexpr int SERVER_VERSION = 176;
inline constexpr std::string_view CLIENT_VERSION_RANGE = "v100..176";
inline constexpr std::size_t MAX_FRAME_LENGTH = 16u * 1024u * 1024u;

// The protocol's "no value" markers. They are read as absent, never as numbers.
inline constexpr std::int64_t UNSET_INTEGER = 2147483647;
inline constexpr double UNSET_DOUBLE = 1.7976931348623157E308;
inline constexpr std::string_view UNSET_DECIMAL_TEXT = "170141183460469231731687303715884105727";
inline constexpr std::string_view UNSET_LONG_TEXT = "9223372036854775807";
// The gateway also marks a missing decimal with the smallest long.
inline constexpr std::string_view UNSET_LONG_MIN_TEXT = "-9223372036854775808";

// The greeting the client sends before any frame: "API\0", then the version range as one
// length-prefixed string.
std::string greeting();

// One frame: 4-byte big-endian length, then the body.
std::string frame(std::string_view body);

inline constexpr std::size_t LENGTH_PREFIX_BYTES = 4;
// The body length that a frame's first LENGTH_PREFIX_BYTES bytes give.
[[nodiscard]] std::uint32_t frame_length(std::string_view prefix);

// Every piece of a body between zero bytes, the empty one after the last included.
[[nodiscard]] std::vector<std::string_view> split_fields(std::string_view body);

// Builds a message body field by field. Text fields refuse NUL and every other control
// character, so no value can end its field early and smuggle in fields of its own.
class FieldWriter {
 public:
  FieldWriter& text(std::string_view value);
  FieldWriter& integer(std::int64_t value);
  // Doubles in the shortest form that reads back exactly, "." as separator whatever the locale.
  FieldWriter& number(double value);
  // Empty field for an absent value (the protocol's "unset").
  FieldWriter& number(std::optional<double> value);
  FieldWriter& integer(std::optional<std::int64_t> value);
  FieldWriter& boolean(bool value);
  FieldWriter& empty();

  [[nodiscard]] std::expected<std::string, std::string> finish() &&;

 private:
  std::string body_;
  std::string error_;
};

// Whether a text may travel as one field.
[[nodiscard]] bool is_field_safe(std::string_view value);

// Locale-free number parsing of a whole field (no blanks, no trailing characters).
[[nodiscard]] std::optional<std::int64_t> parse_integer(std::string_view text);
[[nodiscard]] std::optional<double> parse_double(std::string_view text);
// The shortest decimal text that reads back as `value`, never in exponent form.
std::string format_double(double value);

// Reads the fields of one message body in wire order. The first problem is kept and every later
// read returns a neutral value, so a decoder reads straight through and checks `ok()` once.
class FieldCursor {
 public:
  explicit FieldCursor(std::string_view body) : rest_(body) {}

  std::string_view text();
  std::string owned_text() { return std::string(text()); }
  // Required whole number; empty or malformed is an error.
  std::int64_t integer();
  // Absent when empty or the unset integer.
  std::optional<std::int64_t> optional_integer() {
    std::int64_t value = 0;
    if (present_integer(value)) return value;
    return std::nullopt;
  }
  // Absent when empty or the unset double.
  std::optional<double> optional_double() {
    double value = 0;
    if (present_double(value)) return value;
    return std::nullopt;
  }
  // Quantities: absent when empty or one of the unset markers.
  std::optional<double> optional_decimal() {
    double value = 0;
    if (present_decimal(value)) return value;
    return std::nullopt;
  }
  // "1" or "0"; empty reads as false.
  bool boolean();
  void skip(std::size_t count = 1);
  // Marks the message as undecodable (a nonsense count, an unknown variant).
  void invalidate(std::string_view why) { fail(why, {}); }

  [[nodiscard]] bool ok() const { return error_.empty(); }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::size_t fields_read() const { return index_; }
  [[nodiscard]] bool at_end() const { return rest_.empty(); }

 private:
  // The optional numbers' readers: true with the value when the field holds one, false when it
  // is absent or unreadable (which `ok()` tells apart). The optional is built inline, in the
  // decoder: GCC returns one through memory, and its narrow store and wide load cost more than
  // reading the digits.
  bool present_integer(std::int64_t& value);
  bool present_double(double& value);
  bool present_decimal(double& value);
  void fail(std::string_view what, std::string_view field);
  std::string_view rest_;
  std::size_t index_ = 0;
  std::string error_;
};

// Result of a failed write: whether the frame left nothing on the wire (the request was never
// seen by the gateway) or only part of it.
struct WriteFailure {
  std::string text;
  bool nothing_written = true;
};

// A TCP connection with a buffered frame reader. Every connect, read and write waits at most
// until its deadline, and a partial frame stays buffered across timeouts so a late remainder keeps
// the stream in sync.
class Socket {
 public:
  Socket() = default;
  // Frames an open connection; no frame read from it may be longer than `max_frame_length`.
  explicit Socket(net::Stream stream, std::size_t max_frame_length = MAX_FRAME_LENGTH)
      : stream_(std::move(stream)), max_frame_length_(max_frame_length) {}
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;

  // Connects to "host:port" before the deadline.
  [[nodiscard]] static std::expected<Socket, std::string> connect(std::string_view address,
                                                                  Clock::time_point deadline);

  [[nodiscard]] std::expected<void, WriteFailure> write_all(std::string_view bytes,
                                                            Clock::time_point deadline);

  // `invalid`: a frame's length is 0 or above the limit; the rest of the stream cannot be read.
  enum class ReadStatus { frame, timeout, closed, error, invalid };
  struct ReadResult {
    ReadStatus status = ReadStatus::timeout;
    std::string body;   // the frame body when status is frame
    std::string error;  // why, when status is closed, error or invalid
  };
  // Reads the next complete frame, waiting at most until the deadline; with `each_read`, also at
  // most that long for each piece, so a peer that goes quiet mid-frame times out early.
  ReadResult read_frame(Clock::time_point deadline, std::optional<Clock::duration> each_read = std::nullopt);

  [[nodiscard]] bool is_open() const { return stream_.is_open(); }
  void close();

 private:
  // A complete frame in the buffer, if any; sets `invalid` on a bad length.
  std::optional<std::string> take_buffered_frame(std::string& invalid);
  net::Stream stream_;
  std::size_t max_frame_length_ = MAX_FRAME_LENGTH;
  std::string buffer_;
  std::size_t consumed_ = 0;
};

}  // namespace tws
