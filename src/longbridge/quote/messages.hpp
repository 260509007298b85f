// The bodies of the quote protocol this client sends and reads, as plain records. Protobuf stays
// inside messages.cpp: nothing else includes the generated code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace longbridge::quote {

// A last done price as the broker writes it (decimal text) and its time in Unix seconds.
struct PrePostQuote {
  std::string last_done;
  std::int64_t timestamp = 0;
};

// One security of a quote reply, as far as the program reads it.
struct SecurityQuote {
  std::string symbol;  // broker form, "SPY.US"
  std::string last_done;
  std::int64_t timestamp = 0;
  std::optional<PrePostQuote> pre_market;
  std::optional<PrePostQuote> post_market;
  std::optional<PrePostQuote> overnight;
};

struct ErrorReply {
  std::uint64_t code = 0;
  std::string message;
};

// The authentication with a one-time password; `overnight` asks for the overnight quotes.
[[nodiscard]] std::string encode_auth_request(std::string_view one_time_password, bool overnight);
[[nodiscard]] std::string encode_quote_request(const std::vector<std::string>& broker_symbols);

[[nodiscard]] bool decode_auth_response(std::string_view body);
[[nodiscard]] std::expected<std::vector<SecurityQuote>, std::string> decode_quote_response(std::string_view body);
[[nodiscard]] std::optional<ErrorReply> decode_error_reply(std::string_view body);

}  // namespace longbridge::quote
