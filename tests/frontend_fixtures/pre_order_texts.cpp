/*
 * Builds the list of refusal texts as JSON and tests whether a given text matches an entry of such
 * a list. There are two separate paths. text() starts from the core's constants, through entries()
 * and nothing_sent(), and yields what the file should hold. committed() reads the file as it
 * stands, and its result can be handed to listed(), which turns each entry into a regular
 * expression. A changed constant therefore reaches the second path only once the file is
 * rewritten.
 */
#include "pre_order_texts.hpp"

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/records.hpp"
#include "ibkr/account.hpp"
#include "ibkr/account_lock.hpp"
#include "ibkr/connection.hpp"
#include "ibkr/execution.hpp"
#include "ibkr/fresh_snapshot.hpp"
#include "longbridge/commands.hpp"
#include "longbridge/oauth/oauth_settings.hpp"
#include "longbridge/oauth/session.hpp"
#include "longbridge/oauth/token.hpp"
#include "planning/execution_request.hpp"
#include "planning/external_plan.hpp"
#include "planning/signed_envelope.hpp"
#include "planning/sizing.hpp"
#include "tws/session.hpp"

namespace pre_order_texts {
namespace {

using records::OrderedJson;

// One refusal text, the brokers it applies to and a short reason. The text is an owned string
// because many are put together at run time; the other fields view string literals. Only the text
// takes part in matching: committed() drops the brokers and the reason.
struct Entry {
  std::string_view why;
  std::vector<std::string_view> brokers;
  std::string text;
};

// The constants need an explicit conversion to std::string, and a string_view cannot be joined to
// a literal with +, as some entries require.
std::string s(std::string_view text) { return std::string(text); }

// Adds the seven texts of one message set. Signals and authorizations share this structure, so
// entries() calls it once for each.
void envelope(std::vector<Entry>& out, const planning::EnvelopeMessages& m) {
  for (std::string_view text : {m.unsupported_algorithm, m.hash_mismatch, m.unknown_key, m.invalid_key,
                                m.invalid_key_length, m.invalid_signature, m.invalid_signature_length})
    out.push_back({"verification", {"ibkr", "longbridge"}, s(text)});
}

// The order here is the order in the file, so moving an entry changes the generated text. Entries
// that start with {context} match anywhere in a message, while those that only end with {detail}
// must match from its first character. Functions that build a text are called with a placeholder
// as the argument, which lands where the real value would stand.
std::vector<Entry> entries() {
  const std::vector<std::string_view> IBKR{"ibkr"};
  const std::vector<std::string_view> LONGBRIDGE{"longbridge"};
  const std::vector<std::string_view> BOTH{"ibkr", "longbridge"};
  std::vector<Entry> out{
      // A snapshot stage that failed, and a gateway that did not answer: found anywhere in the text.
      {"snapshot", IBKR, "{context}IBKR execution snapshot{detail}"},
      {"gateway timeout", IBKR, "{context}" + s(tws::TIMEOUT_TEXT) + "{detail}"},
      {"read-only guard", IBKR, s(ibkr::MANAGED_GATEWAY_READ_ONLY)},
      {"account lock", IBKR, s(ibkr::OPERATION_LOCK_UNAVAILABLE)},
      {"account lock", IBKR, s(ibkr::MUTEX_REGISTRY_UNAVAILABLE)},
      {"account lock", IBKR, s(ibkr::ACCOUNT_LOCK_UNAVAILABLE)},
      {"account lock", IBKR, s(ibkr::LEASE_REGISTRY_UNAVAILABLE)},
      {"account lock", IBKR, s(ibkr::HOME_UNAVAILABLE)},
      {"account lock", IBKR, "Unable to create local execution lock directory: {detail}"},
      {"account lock", IBKR, "Unable to open local account execution lock: {detail}"},
      {"account lock", IBKR, s(ibkr::ACCOUNT_OWNED_ELSEWHERE)},
      {"connection", IBKR, s(ibkr::CONNECTION_FAILED) + "{detail}"},
      {"connection", IBKR, s(ibkr::ACCOUNTS_REQUEST_FAILED) + "{detail}"},
      {"connection", IBKR, s(ibkr::ACCOUNT_NOT_MANAGED)},
      {"connection", IBKR, s(ibkr::NO_MANAGED_ACCOUNTS)},
      {"account hash", IBKR, s(ibkr::ACCOUNT_CHANGED_AFTER_PLAN)},
      {"account hash", LONGBRIDGE, s(planning::LONGBRIDGE_ACCOUNT_CHANGED)},
      {"authorization", LONGBRIDGE, s(longbridge::AUTHORIZATION_REQUIRED)},
      {"authorization", LONGBRIDGE, s(longbridge::REAUTHORIZATION_REQUIRED)},
      {"authorization", LONGBRIDGE, s(longbridge::SESSION_UNAVAILABLE)},
      {"authorization", LONGBRIDGE, s(longbridge::NOT_CONFIGURED)},
      // Every refusal of the signed signals and authorizations; their texts begin so.
      {"verification", BOTH, "Execution signal {detail}"},
      {"verification", BOTH, "Execution authorization {detail}"},
      {"verification", BOTH, "Execution requires {detail}"},
      {"verification", BOTH, "Execution strategy IDs are invalid"},
      {"verification", BOTH, "A strategy allocation is invalid"},
      {"verification", BOTH, "Strategy allocations exceed 100%"},
      {"verification", BOTH, "Every due strategy must use the frozen execution session"},
      {"verification", BOTH, "Execution request contains a duplicate signed strategy"},
      {"verification", BOTH, "A due strategy is missing from the signed execution request"},
      {"verification", BOTH, "Unsupported execution authorization version"},
      {"verification", BOTH, "Desktop client is below the authorization minimum version"},
  };
  envelope(out, planning::SIGNAL_ENVELOPE_MESSAGES);
  envelope(out, planning::AUTHORIZATION_ENVELOPE_MESSAGES);
  // Kept apart from the first list so that the envelope texts stay between the two.
  const std::vector<Entry> rest{
      {"request", BOTH, s(planning::EXECUTION_SYMBOLS_INVALID)},
      {"request", BOTH, planning::outside_allowlist("{symbol}")},
      {"request", BOTH, s(planning::EXECUTION_RISK_SETTINGS_INVALID)},
      {"request", BOTH, planning::invalid_share_target("{symbol}")},
      {"request", BOTH, s(planning::EXECUTION_TARGETS_DUPLICATE)},
      {"request", BOTH, s(planning::EXIT_SIGNALS_OUTNUMBER_EXITS)},
      {"session", IBKR, "IBKR {clock} session does not match the requested {requested} session"},
      {"session", LONGBRIDGE, "Longbridge {clock} session does not match the requested {requested} session"},
      {"session", BOTH, s(planning::US_SESSION_CLOSED)},
      {"working order", IBKR, s(ibkr::UNFINISHED_ORDER_OVERLAPS)},
      {"working order", LONGBRIDGE, s(planning::LONGBRIDGE_ORDER_OVERLAPS)},
      {"account values", IBKR, s(planning::IBKR_NET_LIQUIDATION_UNAVAILABLE)},
      {"account values", LONGBRIDGE, s(planning::LONGBRIDGE_NET_LIQUIDATION_UNAVAILABLE)},
      {"account values", IBKR, "IBKR account values are incomplete; missing {keys}"},
      {"base currency", IBKR, s(ibkr::BASE_CURRENCY_UNSHOWN)},
      {"base currency", IBKR, ibkr::base_currency_not_usd("{currency}")},
      {"batch does not fit", BOTH, planning::batch_does_not_fit("{session}")},
      {"batch does not fit", BOTH, s(planning::SESSION_CLOSE_UNAVAILABLE)},
      {"batch does not fit", BOTH, s(planning::SERVER_TIME_UNAVAILABLE)},
  };
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// "{name}" stands for any text; everything else is literal.
std::regex pattern_of(const std::string& text) {
  // Only lower-case letters between braces make a placeholder; any other braces are matched
  // literally.
  static const std::regex placeholder(R"(\{[a-z]+\})");
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  std::string out;
  std::sregex_iterator it(text.begin(), text.end(), placeholder), end;
  // End of the last placeholder handled, and so the start of the literal text still to be copied.
  std::size_t at = 0;
  for (; it != end; ++it) {
    // Escapes the literal stretch before the placeholder: $& is the character found, so "a.b"
    // becomes "a\.b" and its dot matches only a dot.
    out += std::regex_replace(text.substr(at, it->position() - at), special, R"(\$&)");
    // A plain dot would stop at a line break, and the text filled in may span several lines.
    out += "[\\s\\S]*";
    at = it->position() + it->length();
  }
  // The rest after the last placeholder, or the whole text when there was none.
  out += std::regex_replace(text.substr(at), special, R"(\$&)");
  return std::regex(out);
}

OrderedJson nothing_sent() {
  OrderedJson list = OrderedJson::array();
  for (const auto& e : entries()) list.push_back({{"text", e.text}, {"brokers", e.brokers}, {"why", e.why}});
  return {{"rule", "an execution command that fails, or a failed receipt without orders, whose text is one of "
                   "these before any child has a broker order id, sent nothing; {name} stands for any text"},
          {"texts", list}};
}

}  // namespace

std::string text() { return nothing_sent().dump(2) + "\n"; }

std::vector<std::string> committed() {
  std::ifstream in(VRL_NOTHING_SENT_TEXTS, std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  // An unreadable file leaves an empty string, on which parse() throws, so the caller never gets
  // an empty list for that reason. The document is a named variable because the loop below refers
  // into it.
  const auto document = OrderedJson::parse(file.str());
  std::vector<std::string> out;
  for (const auto& entry : document.at("texts")) out.push_back(entry.at("text").get<std::string>());
  return out;
}

// Tries the entries in order, building each pattern anew, and stops at the first match. "Execution
// signal {detail}" accepts "Execution signal " with nothing after the space, but not the text
// without that space. An empty list matches nothing.
bool listed(const std::vector<std::string>& texts, std::string_view text) {
  const std::string subject(text);
  for (const auto& entry : texts)
    if (std::regex_match(subject, pattern_of(entry))) return true;
  return false;
}

}  // namespace pre_order_texts
