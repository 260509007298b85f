/*
 * Builds one picture of the account from the broker's balances, positions, today's orders and
 * quotes. read_with_session makes the network reads in sequence, since the positions help decide
 * which symbols need quotes; build_read_only_snapshot then checks and combines the results without
 * any request of its own. The field tables of UsdAccount, UsdCash and Holding tie each JSON key to
 * its reader and its error text. A failed balance or position read, or a malformed USD entry, ends
 * the whole snapshot, while a failed order read is flagged and quote problems are listed in the
 * result.
 */
#include "longbridge/rest/snapshot.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "base/crypto.hpp"
#include "base/records.hpp"
#include "longbridge/quote/symbols.hpp"
#include "longbridge/rest/rest.hpp"

namespace longbridge {
namespace {

using records::Json;

// Part of the hashed input: changing one character gives an account a different hash, and hashes
// kept from before no longer match.
constexpr std::string_view ACCOUNT_HASH_PREFIX = "ventorel:longbridge:account:v1:production:";

// reply → "data" → "list" when it is an array.
const Json* data_list(const Json& reply) {
  // The result points into the reply, which must outlive it. Null covers a missing list and one of
  // another type alike, so callers have one case to test.
  const Json* data = member(reply, "data");
  const Json* list = data == nullptr ? nullptr : member(*data, "list");
  return list != nullptr && list->is_array() ? list : nullptr;
}

// A null pointer counts as no match, so the result of member can be passed straight in. The type
// is tested before get_ref, which throws when the value is not a string.
bool is_text(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The first element of an array whose "currency" is exactly USD.
const Json* first_usd(const Json* list) {
  if (list == nullptr || !list->is_array()) return nullptr;
  // The first match wins and later USD items are not looked at. The comparison is exact, so an
  // item marked "usd" is passed over. The pointer returned refers into the list.
  for (const auto& item : *list)
    if (is_text(member(item, "currency"), "USD")) return &item;
  return nullptr;
}

// A symbol the program trades: at least one character before ".US".
std::optional<std::string> us_ticker(const std::string& symbol) {
  // "ABC.US" gives "ABC", and "700.HK" gives nothing.
  if (symbol.size() < 3 || !symbol.ends_with(symbols::US_SUFFIX)) return std::nullopt;
  return symbol.substr(0, symbol.size() - symbols::US_SUFFIX.size());
}

// The last four characters (code points, not bytes) of the id.
std::string last_four_characters(std::string_view id) {
  size_t start = id.size();
  for (int seen = 0; start > 0 && seen < 4;) {
    --start;
    // In UTF-8 a byte of the form 10xxxxxx continues a character, so it is stepped over without
    // being counted and the cut falls on the start of a character. "AB12345" gives "2345"; an id
    // of fewer than four characters comes back whole.
    if ((static_cast<unsigned char>(id[start]) & 0xC0) != 0x80) ++seen;
  }
  return std::string(id.substr(start));
}

// A balance's amount: RESPONSE_MISSING or RESPONSE_INVALID with its key.
std::string amount_error(const records::FieldError& error) {
  return std::string(error.absent ? RESPONSE_MISSING : RESPONSE_INVALID) + std::string(error.field);
}

// A record of its own because the available cash sits one level below the account entry, inside
// its "cash_infos" list.
struct UsdCash {
  double available_cash = 0;
  static constexpr auto fields() {
    return std::tuple{records::field("available_cash", &UsdCash::available_cash, records::via<DecimalText>)};
  }
  static std::string field_error(const records::FieldError& error) { return amount_error(error); }
};

// The first USD item of the entry's "cash_infos".
struct FirstUsdCash {
  // The list is searched again here, so this reader gives a proper error by itself and does not
  // lean on the earlier check in build_read_only_snapshot.
  static std::expected<UsdCash, std::string> read(const Json& infos) {
    const Json* cash = first_usd(&infos);
    if (cash == nullptr) return std::unexpected(std::string(USD_CASH_UNAVAILABLE));
    return records::read<UsdCash>(*cash);
  }
};

// The USD account entry's amounts, in the order they are checked.
struct UsdAccount {
  double net_assets = 0;
  double total_cash = 0;
  UsdCash cash;
  double buy_power = 0;
  double init_margin = 0;
  double maintenance_margin = 0;
  static constexpr auto fields() {
    using S = UsdAccount;
    using records::via;
    return std::tuple{records::field("net_assets", &S::net_assets, via<DecimalText>),
                      records::field("total_cash", &S::total_cash, via<DecimalText>),
                      records::field("cash_infos", &S::cash, via<FirstUsdCash>),
                      records::field("buy_power", &S::buy_power, via<DecimalText>),
                      records::field("init_margin", &S::init_margin, via<DecimalText>),
                      records::field("maintenance_margin", &S::maintenance_margin, via<DecimalText>)};
  }
  // An error from inside "cash_infos" is already a finished text and is passed on as it is. With
  // "available_cash" missing, the message names that key and not "cash_infos".
  static std::string field_error(const records::FieldError& error) {
    if (error.field != "cash_infos") return amount_error(error);
    return error.absent ? std::string(USD_CASH_UNAVAILABLE) : error.message;
  }
};

// A symbol the program trades, held as its ticker; any other text is outside its market.
struct HoldingSymbol {
  static std::expected<std::string, std::string> read(const Json& value) {
    auto ticker = value.is_string() ? us_ticker(value.get<std::string>()) : std::nullopt;
    if (!ticker) return std::unexpected(records::invalid_value(value, "a symbol ending in .US"));
    return std::move(*ticker);
  }
  // Anything but a text counts as absent, which decides the error: the number 700 is reported as a
  // missing symbol, the text "700.HK" as one outside the US market.
  static bool absent(const Json& value) { return !value.is_string(); }
};

// Left out, not a text or the empty text, the available quantity is the whole quantity.
struct AvailableQuantity {
  // Reached with a text that is not empty, so a failure here means an unreadable amount, which is
  // an error and does not fall back to the whole quantity.
  static std::expected<std::optional<double>, std::string> read(const Json& value) {
    auto quantity = DecimalText::read(value);
    if (!quantity) return std::unexpected(quantity.error());
    return *quantity;
  }
  static bool absent(const Json& value) {
    return !value.is_string() || value.get_ref<const std::string&>().empty();
  }
};

struct Holding {
  std::string symbol;
  double quantity = 0;
  // Empty means the broker gave no figure, which differs from 0: for a quantity of 100, a blank is
  // later taken as 100 available, while "0" stays 0.
  std::optional<double> available_quantity;
  double cost_price = 0;
  static constexpr auto fields() {
    using S = Holding;
    using records::via;
    // The quantity is listed before the available quantity, whose check compares the two.
    return std::tuple{records::field("symbol", &S::symbol, via<HoldingSymbol>),
                      records::field("quantity", &S::quantity, via<DecimalText>),
                      records::defaulted("available_quantity", &S::available_quantity, via<AvailableQuantity>),
                      records::field("cost_price", &S::cost_price, via<DecimalText>)};
  }
  static std::string field_error(const records::FieldError& error) {
    if (error.field == "symbol")
      return std::string(error.absent ? POSITION_MISSING_SYMBOL : POSITION_OUTSIDE_US);
    if (error.field == "available_quantity") return std::string(POSITION_INVALID_AVAILABLE);
    return amount_error(error);
  }
  // An empty text means the field is accepted. For a quantity of 10, an available 10 passes and an
  // available 12 is refused.
  static std::string check(std::string_view field, const Holding& holding) {
    if (field != "available_quantity") return {};
    const double available = holding.available_quantity.value_or(holding.quantity);
    // A negative quantity fails here too: left out, the available quantity equals it.
    if (!std::isfinite(available) || available < 0 ||
        available > holding.quantity + std::numeric_limits<double>::epsilon())
      return std::string(POSITION_INVALID_AVAILABLE);
    return {};
  }
};

}  // namespace

// The same id gives the same hash on each call, so hashes can be compared in place of ids. The
// result is "longbridge_" and the SHA-256 in hexadecimal, 11 + 64 = 75 characters.
std::string longbridge_account_hash(std::string_view local_account_id) {
  std::string input(ACCOUNT_HASH_PREFIX);
  input += local_account_id;
  return "longbridge_" + crypto::sha256_hex(input);
}

// Collects the tickers to quote before the positions have been validated, so anything malformed is
// skipped without an error; build_read_only_snapshot reads the same reply strictly later on. A
// symbol held in several entries appears several times, and the caller normalizes the list.
std::vector<std::string> longbridge_position_symbols(const Json& positions_reply) {
  std::vector<std::string> out;
  const Json* list = data_list(positions_reply);
  if (list == nullptr) return out;
  for (const auto& entry : *list) {
    const Json* holdings = member(entry, "stock_info");
    if (holdings == nullptr || !holdings->is_array()) continue;
    for (const auto& holding : *holdings) {
      if (!is_text(member(holding, "currency"), "USD")) continue;
      const Json* symbol = member(holding, "symbol");
      if (symbol == nullptr || !symbol->is_string()) continue;
      if (auto ticker = us_ticker(symbol->get<std::string>())) out.push_back(std::move(*ticker));
    }
  }
  return out;
}

std::expected<LongbridgeSnapshot, std::string> build_read_only_snapshot(const Json& balances_reply,
                                                                        const Json& positions_reply,
                                                                        std::string_view local_account_id,
                                                                        SnapshotParts parts) {
  // Both envelopes are checked before any payload is read, so a refusal by the broker is not
  // reported as missing balances.
  if (!is_accepted(balances_reply) || !is_accepted(positions_reply))
    return std::unexpected(std::string(ACCOUNT_REQUEST_FAILED));
  const Json* balances = data_list(balances_reply);
  if (balances == nullptr) return std::unexpected(std::string(BALANCES_MISSING));
  const Json* account = first_usd(balances);
  if (account == nullptr) return std::unexpected(std::string(USD_BALANCE_UNAVAILABLE));
  // Looked for before any amount is read: an entry without USD cash fails as such.
  if (first_usd(member(*account, "cash_infos")) == nullptr) return std::unexpected(std::string(USD_CASH_UNAVAILABLE));
  // Stops at a bad amount with its error text, so no snapshot is made with a default 0 in place of
  // a figure the broker did not give.
  auto amounts = records::read<UsdAccount>(*account);
  if (!amounts) return std::unexpected(amounts.error());

  LongbridgeSnapshot s;
  s.netLiquidation = amounts->net_assets;
  s.totalCashValue = amounts->total_cash;
  s.availableCash = amounts->cash.available_cash;
  s.buyingPower = amounts->buy_power;
  s.initialMarginRequirement = amounts->init_margin;
  s.maintenanceMarginRequirement = amounts->maintenance_margin;

  // Unlike the balances, a positions reply without a list is no error and leaves the positions
  // empty.
  if (const Json* entries = data_list(positions_reply)) {
    for (const auto& entry : *entries) {
      const Json* holdings = member(entry, "stock_info");
      if (holdings == nullptr || !holdings->is_array()) continue;
      for (const auto& holding : *holdings) {
        // Holdings in other currencies are dropped before they are read, so a malformed one among
        // them cannot fail the snapshot.
        if (!is_text(member(holding, "currency"), "USD")) continue;
        auto read = records::read<Holding>(holding);
        // One bad USD holding fails the whole snapshot, since leaving it out would show an account
        // with a position missing.
        if (!read) return std::unexpected(read.error());
        // Here the blank available quantity becomes the whole quantity, the same fallback that
        // Holding::check tested.
        s.positions.push_back({std::move(read->symbol), read->quantity,
                               read->available_quantity.value_or(read->quantity), read->cost_price});
      }
    }
  }
  // Stable, so that several holdings of one symbol keep the broker's order. They are not merged.
  std::stable_sort(s.positions.begin(), s.positions.end(),
                   [](const LongbridgePosition& a, const LongbridgePosition& b) { return a.symbol < b.symbol; });

  std::map<std::string, double> prices;
  // If a symbol is quoted twice, the later price replaces the earlier one.
  for (const auto& quote : parts.quotes) prices[quote.symbol] = quote.price;
  // From negative zero: with nothing quoted the sum stays -0.0, as an empty sum of doubles is.
  double gross = -0.0;
  // A position without a quote adds nothing, so the sum covers the quoted positions only. With 10
  // at 20.0, 5 at 8.0 and a third unquoted, it is 200 + 40 = 240.
  for (const auto& position : s.positions)
    if (const auto it = prices.find(position.symbol); it != prices.end()) gross += position.quantity * it->second;
  s.grossPositionValue = gross;

  s.localAccountHash = longbridge_account_hash(local_account_id);
  s.accountAlias = std::string(ACCOUNT_ALIAS_PREFIX) + last_four_characters(local_account_id);
  s.excessLiquidity = s.availableCash;
  // Longbridge reports no accrued cash, and a cushion means nothing without a net value above 0:
  // both stay absent rather than a 0 the broker never gave.
  if (s.netLiquidation > 0) s.cushion = s.availableCash / s.netLiquidation;
  for (const auto& order : parts.today_orders) {
    // Today's list also holds orders that have ended; those are left out, so that what remains is
    // still open.
    if (is_terminal(order)) continue;
    s.openOrders.push_back({order.order_id, order.symbol, order.side, order.quantity, order.price,
                            std::string(normalized_status(order))});
  }
  // Tells an empty list of open orders apart from one that could not be read.
  s.openOrdersUnknown = parts.open_orders_unknown;
  s.quotes = std::move(parts.quotes);
  s.quoteIssues = std::move(parts.quote_issues);
  s.marketClock = std::move(parts.market_clock);
  s.fetchedAt = std::move(parts.fetched_at);
  return s;
}

// Either of the first two reads can end the call with its own error text, before any quote is
// asked for. The raw replies are kept until the end, where their envelopes are checked.
std::expected<LongbridgeSnapshot, std::string> read_with_session(const OAuthSettings& settings,
                                                                 const StoredOAuthSession& session,
                                                                 const std::vector<std::string>& quote_symbols,
                                                                 const quotes::Reader& read_quotes,
                                                                 const Clock& clock) {
  auto balances = api_get(session.access_token, settings.api_base_url, ACCOUNT_PATH);
  if (!balances) return std::unexpected(balances.error());
  auto positions = api_get(session.access_token, settings.api_base_url, POSITIONS_PATH);
  if (!positions) return std::unexpected(positions.error());

  std::vector<std::string> wanted = symbols::normalized_symbols(longbridge_position_symbols(*positions));
  wanted.insert(wanted.end(), quote_symbols.begin(), quote_symbols.end());
  // Normalized a second time because the requested symbols may repeat ones already held.
  wanted = symbols::normalized_symbols(wanted);

  SnapshotParts parts;
  // Today's orders are what the page shows beside the account; a failed read is reported as
  // unknown rather than taking the whole snapshot down.
  if (auto orders = read_today_orders(settings, session.access_token)) parts.today_orders = std::move(*orders);
  else parts.open_orders_unknown = true;

  // Taken once the broker's account and order reads are done and before the quotes are read, so it
  // does not include the time the quotes take.
  auto fetched_at = now_rfc3339(clock);
  if (!fetched_at) return std::unexpected(fetched_at.error());
  parts.fetched_at = std::move(*fetched_at);
  // Must be set before the quotes are read, as the reader is given its session. The clock is read
  // again here, so this instant can differ slightly from fetched_at.
  parts.market_clock = planning::us_market_clock(clock());

  QuoteRead read = read_quotes(settings, session, wanted, parts.market_clock.session);
  // The quote read has no failure of its own to return: symbols with problems arrive as issues and
  // the snapshot is still built.
  parts.quotes = std::move(read.quotes);
  parts.quote_issues = std::move(read.issues);
  return build_read_only_snapshot(*balances, *positions, session.local_account_id, std::move(parts));
}

}  // namespace longbridge
