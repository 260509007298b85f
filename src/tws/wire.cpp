#include "tws/wire.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace tws {

namespace {

void append_length(std::string& out, std::size_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
}

}  // namespace

std::string greeting() {
  std::string out = std::string("API") + '\0';
  append_length(out, CLIENT_VERSION_RANGE.size());
  out += CLIENT_VERSION_RANGE;
  return out;
}

std::uint32_t frame_length(std::string_view prefix) {
  const auto* p = reinterpret_cast<const unsigned char*>(prefix.data());
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

std::vector<std::string_view> split_fields(std::string_view body) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto end = body.find('\0');
    fields.push_back(body.substr(0, end));
    if (end == std::string_view::npos) return fields;
    body.remove_prefix(end + 1);
  }
}

std::string frame(std::string_view body) {
  std::string out;
  out.reserve(body.size() + 4);
  append_length(out, body.size());
  out += body;
  return out;
}

bool is_field_safe(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

namespace {

constexpr std::ptrdiff_t MAX_SHORT_UNSIGNED_DIGITS = 18;
constexpr std::ptrdiff_t MAX_SHORT_DECIMAL_DIGITS = 15;
// The longest field each short reader can take, with its sign and point, and the NUL after it:
// the cursor looks no further for a short number's end.
constexpr std::size_t SHORT_UNSIGNED_REACH = MAX_SHORT_UNSIGNED_DIGITS + 1;
constexpr std::size_t SHORT_DECIMAL_REACH = 1 + MAX_SHORT_DECIMAL_DIGITS + 1 + 1;

// The short readers are forced inline: GCC keeps them out of line for their several callers, and
// a call costs as much as the digits it reads.

// The digits from `at` on, up to `end` or the first other byte.
[[gnu::always_inline]] inline const char* skip_digits(const char* at, const char* const end, std::uint64_t& digits) {
  for (; at != end; ++at) {
    const unsigned digit = static_cast<unsigned char>(*at) - unsigned{'0'};
    if (digit > 9) break;
    digits = digits * 10 + digit;
  }
  return at;
}

// Nearly every whole number on the wire is a short run of digits (message ids, request ids, tick
// types, sizes), read here at a fraction of the full reader's cost; eighteen digits cannot
// overflow. It reads from `at` to `end` or a NUL, whichever comes first, and returns where it
// stopped, so the cursor finds a field's end and its value in one pass. Null for anything else (a
// sign, more digits, any other byte, nothing), which the full reader decides. The value comes
// back through a reference: GCC builds an optional through memory, and the narrow store and wide
// load cost more than reading the digits.
[[gnu::always_inline]] inline const char* read_short_unsigned(const char* const at, const char* const end,
                                                              std::int64_t& value) {
  std::uint64_t digits = 0;
  const char* const stop = skip_digits(at, end, digits);
  if (stop == at || stop - at > MAX_SHORT_UNSIGNED_DIGITS || (stop != end && *stop != '\0')) return nullptr;
  value = static_cast<std::int64_t>(digits);
  return stop;
}

// Every power of ten that a double holds exactly.
constexpr double EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Prices and sizes are plain decimals ("189.25", "300", "-0.5"), read here at a fraction of
// from_chars' cost: a minus sign or none, at most 15 digits, a point only between digits. The
// digits make a whole number below 2^53 and the power of ten is exact, so one IEEE division
// rounds once, to the double nearest the text: the one from_chars gives. Like the digits' reader
// it stops at `end` or a NUL and returns where. Null for anything else (an exponent, more
// digits, a bare point, nothing), which from_chars decides.
[[gnu::always_inline]] inline const char* read_short_decimal(const char* at, const char* const end, double& value) {
  const bool negative = at != end && *at == '-';
  if (negative) ++at;
  std::uint64_t mantissa = 0;
  const char* const whole = at;
  at = skip_digits(at, end, mantissa);
  const auto whole_digits = at - whole;
  std::ptrdiff_t fraction_digits = 0;
  if (whole_digits > 0 && at != end && *at == '.') {
    const char* const fraction = ++at;
    at = skip_digits(at, end, mantissa);
    fraction_digits = at - fraction;
    if (fraction_digits == 0) return nullptr;
  }
  if (whole_digits == 0 || whole_digits + fraction_digits > MAX_SHORT_DECIMAL_DIGITS || (at != end && *at != '\0'))
    return nullptr;
  // A whole number needs no division, and most sizes are one.
  const double magnitude = fraction_digits == 0 ? static_cast<double>(mantissa)
                                                : static_cast<double>(mantissa) / EXACT_POWERS_OF_TEN[fraction_digits];
  value = negative ? -magnitude : magnitude;
  return at;
}

// The whole of `text` as a short number, or false; a NUL inside it is not a field's end here.
template <auto read, class Value>
bool read_whole_short(std::string_view text, Value& value) {
  const char* const end = text.data() + text.size();
  return read(text.data(), end, value) == end;
}

// A short number that the head of `rest` holds whole, up to its NUL: `rest` moves past that NUL.
// False, with `rest` as it was, for anything else, which the cursor reads field by field.
template <auto read, class Value>
[[gnu::always_inline]] inline bool take_short(std::string_view& rest, std::size_t reach, Value& value) {
  const char* const end = rest.data() + std::min(rest.size(), reach);
  const char* const stop = read(rest.data(), end, value);
  if (stop == nullptr || stop == end) return false;
  rest.remove_prefix(static_cast<std::size_t>(stop - rest.data()) + 1);
  return true;
}

}  // namespace

std::optional<std::int64_t> parse_integer(std::string_view text) {
  if (std::int64_t value = 0; read_whole_short<read_short_unsigned>(text, value)) return value;
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (*first == '+') return std::nullopt;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

std::optional<double> parse_double(std::string_view text) {
  if (double value = 0; read_whole_short<read_short_decimal>(text, value)) return value;
  if (text.empty()) return std::nullopt;
  double value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec != std::errc() || ptr != last) {
    // from_chars reports out-of-range for values such as 1e-400; those are not quantities we use.
    return std::nullopt;
  }
  // from_chars also reads "nan", "inf" and "infinity": no price, size or quantity is either.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::string format_double(double value) {
  // Plain decimals only: the shortest form would write 100000 as "1e+05", a form the gateway's
  // readers of quantities and prices need not accept. Fixed notation still round-trips.
  char buffer[400];
  const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, ptr);
}

// ---- FieldWriter ----

FieldWriter& FieldWriter::text(std::string_view value) {
  if (error_.empty() && !is_field_safe(value))
    error_ = "Refusing to send a TWS API field that contains a control character";
  body_ += value;
  body_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::integer(std::int64_t value) {
  char buffer[32];
  const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  body_.append(buffer, ptr);
  body_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::integer(std::optional<std::int64_t> value) {
  if (!value) return empty();
  return integer(*value);
}

FieldWriter& FieldWriter::number(double value) {
  if (error_.empty() && !std::isfinite(value))
    error_ = "Refusing to send a TWS API number that is not finite";
  body_ += format_double(value);
  body_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::number(std::optional<double> value) {
  if (!value) return empty();
  return number(*value);
}

FieldWriter& FieldWriter::boolean(bool value) {
  body_.push_back(value ? '1' : '0');
  body_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::empty() {
  body_.push_back('\0');
  return *this;
}

std::expected<std::string, std::string> FieldWriter::finish() && {
  if (!error_.empty()) return std::unexpected(std::move(error_));
  if (body_.size() > MAX_FRAME_LENGTH) return std::unexpected("TWS API message is too long");
  return std::move(body_);
}

// ---- FieldCursor ----

void FieldCursor::fail(std::string_view what, std::string_view field) {
  if (!error_.empty()) return;
  error_ = "field " + std::to_string(index_) + " " + std::string(what);
  if (!field.empty()) error_ += " (\"" + std::string(field.substr(0, 40)) + "\")";
}

std::string_view FieldCursor::text() {
  if (!error_.empty()) return {};
  const auto end = rest_.find('\0');
  if (end == std::string_view::npos) {
    fail("is missing", {});
    rest_ = {};
    return {};
  }
  const auto field = rest_.substr(0, end);
  rest_.remove_prefix(end + 1);
  ++index_;
  return field;
}

std::int64_t FieldCursor::integer() {
  if (std::int64_t value = 0; error_.empty() && take_short<read_short_unsigned>(rest_, SHORT_UNSIGNED_REACH, value)) {
    ++index_;
    return value;
  }
  const auto field = text();
  if (!error_.empty()) return 0;
  const auto value = parse_integer(field);
  if (!value) {
    --index_;
    fail("is not a whole number", field);
    return 0;
  }
  return *value;
}

bool FieldCursor::present_integer(std::int64_t& value) {
  if (error_.empty() && take_short<read_short_unsigned>(rest_, SHORT_UNSIGNED_REACH, value)) {
    ++index_;
    return value != UNSET_INTEGER;
  }
  const auto field = text();
  if (!error_.empty() || field.empty()) return false;
  const auto read = parse_integer(field);
  if (!read) {
    --index_;
    fail("is not a whole number", field);
    return false;
  }
  value = *read;
  return value != UNSET_INTEGER;
}

bool FieldCursor::present_double(double& value) {
  if (error_.empty() && take_short<read_short_decimal>(rest_, SHORT_DECIMAL_REACH, value)) {
    ++index_;
    return value != UNSET_DOUBLE;
  }
  const auto field = text();
  if (!error_.empty() || field.empty()) return false;
  const auto read = parse_double(field);
  if (!read) {
    --index_;
    fail("is not a number", field);
    return false;
  }
  value = *read;
  return value != UNSET_DOUBLE;
}

bool FieldCursor::present_decimal(double& value) {
  // No unset text marker is short enough for the short reader, but the unset integer is.
  if (error_.empty() && take_short<read_short_decimal>(rest_, SHORT_DECIMAL_REACH, value)) {
    ++index_;
    return value != UNSET_DOUBLE && value != static_cast<double>(UNSET_INTEGER);
  }
  const auto field = text();
  if (!error_.empty() || field.empty()) return false;
  if (field == UNSET_DECIMAL_TEXT || field == UNSET_LONG_TEXT || field == UNSET_LONG_MIN_TEXT) return false;
  const auto read = parse_double(field);
  if (!read) {
    --index_;
    fail("is not a decimal number", field);
    return false;
  }
  value = *read;
  return value != UNSET_DOUBLE && value != static_cast<double>(UNSET_INTEGER);
}

bool FieldCursor::boolean() {
  const auto field = text();
  if (!error_.empty() || field.empty()) return false;
  if (field == "1") return true;
  if (field == "0") return false;
  --index_;
  fail("is not a flag", field);
  return false;
}

void FieldCursor::skip(std::size_t count) {
  for (std::size_t i = 0; i < count && error_.empty(); ++i) (void)text();
}

// ---- Socket ----

Socket::Socket(Socket&& other) noexcept
    : stream_(std::move(other.stream_)),
      max_frame_length_(other.max_frame_length_),
      buffer_(std::move(other.buffer_)),
      consumed_(std::exchange(other.consumed_, 0)) {
  other.buffer_.clear();
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    stream_ = std::move(other.stream_);
    max_frame_length_ = other.max_frame_length_;
    buffer_ = std::move(other.buffer_);
    consumed_ = std::exchange(other.consumed_, 0);
    other.buffer_.clear();
  }
  return *this;
}

void Socket::close() {
  stream_.close();
  buffer_.clear();
  consumed_ = 0;
}

std::expected<Socket, std::string> Socket::connect(std::string_view address,
                                                   Clock::time_point deadline) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == address.size())
    return std::unexpected("Invalid IBKR Gateway address " + std::string(address));
  auto stream = net::connect_tcp(address.substr(0, colon), address.substr(colon + 1), deadline);
  if (!stream) {
    if (stream.error().kind == net::ConnectError::Kind::unresolved)
      return std::unexpected("Unable to resolve IBKR Gateway address " + std::string(address) + ": " +
                             stream.error().text);
    return std::unexpected("Unable to connect to IBKR Gateway at " + std::string(address) + ": " +
                           stream.error().text);
  }
  return Socket(std::move(*stream));
}

std::expected<void, WriteFailure> Socket::write_all(std::string_view bytes, Clock::time_point deadline) {
  if (!stream_.is_open()) return std::unexpected(WriteFailure{"IBKR Gateway connection is closed", true});
  auto written = net::write_all(stream_, bytes, deadline);
  if (written) return {};
  const bool nothing_written = written.error().written == 0;
  if (written.error().timed_out) return std::unexpected(WriteFailure{"Timed out writing to IBKR Gateway", nothing_written});
  return std::unexpected(WriteFailure{"Unable to write to IBKR Gateway: " + written.error().text, nothing_written});
}

std::optional<std::string> Socket::take_buffered_frame(std::string& invalid) {
  const std::size_t available = buffer_.size() - consumed_;
  if (available < LENGTH_PREFIX_BYTES) return std::nullopt;
  const std::uint32_t length = frame_length(std::string_view(buffer_).substr(consumed_, LENGTH_PREFIX_BYTES));
  if (length == 0 || length > max_frame_length_) {
    invalid = "IBKR Gateway sent a frame of invalid length " + std::to_string(length);
    return std::nullopt;
  }
  if (available < LENGTH_PREFIX_BYTES + std::size_t(length)) return std::nullopt;
  std::string body = buffer_.substr(consumed_ + LENGTH_PREFIX_BYTES, length);
  consumed_ += LENGTH_PREFIX_BYTES + length;
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  } else if (consumed_ > 1u << 20) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  return body;
}

Socket::ReadResult Socket::read_frame(Clock::time_point deadline, std::optional<Clock::duration> each_read) {
  for (;;) {
    std::string invalid;
    if (auto body = take_buffered_frame(invalid)) return {ReadStatus::frame, std::move(*body), {}};
    if (!invalid.empty()) return {ReadStatus::invalid, {}, invalid};
    if (!stream_.is_open()) return {ReadStatus::closed, {}, "IBKR Gateway connection is closed"};
    char chunk[64 * 1024];
    const auto read = net::read_some(stream_, chunk, each_read ? std::min(deadline, Clock::now() + *each_read) : deadline);
    switch (read.status) {
      case net::ReadResult::Status::data:
        buffer_.append(chunk, read.size);
        continue;
      case net::ReadResult::Status::timeout:
        return {ReadStatus::timeout, {}, {}};
      case net::ReadResult::Status::closed:
        return {ReadStatus::closed, {}, "IBKR Gateway closed the connection"};
      case net::ReadResult::Status::error:
        return {ReadStatus::error, {}, "Unable to read from IBKR Gateway: " + read.error};
    }
  }
}

}  // namespace tws
