/*
 * Converts between the client's quote types and the protobuf bodies carried inside packets. The
 * encoders return serialized bytes ready for a packet; the decoders parse a body and report
 * malformed input through their return value, as false, an empty optional or an error text.
 */
#include "longbridge/quote/messages.hpp"

#include "longbridge/quote/wire_messages.pb.h"

namespace longbridge::quote {
namespace {

namespace pb = vrl::longbridge::quote::wire;

// The metadata key and value with which the quote service includes the overnight session.
constexpr const char* OVERNIGHT_KEY = "need_over_night_quote";
constexpr const char* OVERNIGHT_ON = "true";

// Protobuf returns a default message for an absent field, so presence is passed separately;
// otherwise a missing session would look like a quote with timestamp 0.
std::optional<PrePostQuote> extended(bool present, const pb::PrePostQuote& q) {
  if (!present) return std::nullopt;
  return PrePostQuote{q.last_done(), q.timestamp()};
}

}  // namespace

std::string encode_auth_request(std::string_view one_time_password, bool overnight) {
  pb::AuthRequest request;
  request.set_token(std::string(one_time_password));
  // When overnight quotes are off, the key is left out, not sent with another value.
  if (overnight) (*request.mutable_metadata())[OVERNIGHT_KEY] = OVERNIGHT_ON;
  return request.SerializeAsString();
}

std::string encode_quote_request(const std::vector<std::string>& broker_symbols) {
  pb::MultiSecurityRequest request;
  request.mutable_symbol()->Reserve(static_cast<int>(broker_symbols.size()));
  for (const auto& symbol : broker_symbols) request.add_symbol(symbol);
  return request.SerializeAsString();
}

bool decode_auth_response(std::string_view body) {
  pb::AuthResponse response;
  return response.ParseFromArray(body.data(), static_cast<int>(body.size()));
}

std::expected<std::vector<SecurityQuote>, std::string> decode_quote_response(std::string_view body) {
  pb::SecurityQuoteResponse response;
  if (!response.ParseFromArray(body.data(), static_cast<int>(body.size())))
    return std::unexpected("quote reply could not be decoded");
  std::vector<SecurityQuote> out;
  out.reserve(static_cast<std::size_t>(response.secu_quote_size()));
  // Records keep the reply's order and are not compared with the symbols asked for, so a missing
  // symbol raises no error.
  for (const auto& q : response.secu_quote())
    out.push_back({q.symbol(), q.last_done(), q.timestamp(), extended(q.has_pre_market_quote(), q.pre_market_quote()),
                   extended(q.has_post_market_quote(), q.post_market_quote()),
                   extended(q.has_over_night_quote(), q.over_night_quote())});
  return out;
}

std::optional<ErrorReply> decode_error_reply(std::string_view body) {
  pb::ErrorReply reply;
  // An empty result lets the caller fall back to the packet's status alone.
  if (!reply.ParseFromArray(body.data(), static_cast<int>(body.size()))) return std::nullopt;
  return ErrorReply{reply.code(), reply.msg()};
}

}  // namespace longbridge::quote
