/*
 * Reads an account's state from the gateway over one connection and assembles it into a snapshot:
 * values, stock positions with their valuations, working orders and quotes. Each stream reader
 * sends a request, collects until the end marker or a deadline, and reports a deadline as an error
 * instead of returning part of the data. Account values and positions are required, while failed
 * valuations, open orders or quotes are recorded in the snapshot and do not stop it. The outer
 * entry point holds the gateway claim and repeats a failed attempt once on a new connection.
 */
#include "ibkr/snapshot.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "base/wall_clock.hpp"
#include "ibkr/connection.hpp"
#include "ibkr/list_reading.hpp"
#include "ibkr/quotes.hpp"
#include "ibkr/timing_profile.hpp"
#include "managed_gateway/managed_gateway.hpp"
#include "planning/signed_envelope.hpp"
#include "base/text.hpp"

namespace ibkr {

namespace {

using planning::BrokerOpenOrder;
using planning::BrokerPosition;

constexpr double EPSILON = std::numeric_limits<double>::epsilon();
// Ledger rows may carry their key behind this prefix; it is cut off before the rules are searched,
// so "$LEDGER-AccruedCash" and "AccruedCash" fill the same value.
constexpr std::string_view LEDGER_PREFIX = "$LEDGER-";
constexpr std::string_view PORTFOLIO_SOURCE = "ibkr_portfolio";

constexpr std::string_view NET_LIQUIDATION = "NetLiquidation";
constexpr std::string_view TOTAL_CASH_VALUE = "TotalCashValue";
constexpr std::string_view ACCRUED_CASH = "AccruedCash";
constexpr std::string_view GROSS_POSITION_VALUE = "GrossPositionValue";

// The account-value keys read, and the canonical key each one fills.
struct KeyRule {
  std::string_view received;
  std::string_view canonical;
  bool only_while_unset;  // CashBalance stands in only until a TotalCashBalance is stored
};
// Two received keys fill TotalCashValue, so their flags settle which one stays: CashBalance 80,
// then TotalCashBalance 100, gives 100, and the reverse order gives 100 as well.
constexpr std::array<KeyRule, 5> KEY_RULES = {{
    {"NetLiquidationByCurrency", NET_LIQUIDATION, false},
    {"TotalCashBalance", TOTAL_CASH_VALUE, false},
    {"CashBalance", TOTAL_CASH_VALUE, true},
    {"AccruedCash", ACCRUED_CASH, false},
    {"StockMarketValue", GROSS_POSITION_VALUE, false},
}};
// Without these two the account reading is an error; other values may be absent.
constexpr std::array<std::string_view, 2> REQUIRED_KEYS = {NET_LIQUIDATION, TOTAL_CASH_VALUE};

// Account-level values the snapshot shows and never sizes against. The gateway writes amounts in
// the code of the account's base currency (only dollars are taken), and the cushion, a ratio, and
// the two texts with no currency. Each is kept under its own key, the last one received winning.
constexpr std::array<std::string_view, 5> SHOWN_AMOUNT_KEYS = {"AvailableFunds", "BuyingPower", "InitMarginReq",
                                                               "MaintMarginReq", "ExcessLiquidity"};
constexpr std::array<std::string_view, 3> SHOWN_PLAIN_KEYS = {"Cushion", "DayTradesRemaining", "AccountType"};

bool is_shown_value(const tws::AccountUpdateMulti& m) {
  const auto listed = [&](const auto& keys) { return std::find(keys.begin(), keys.end(), m.key) != keys.end(); };
  // The currency decides which list applies: an amount key with no currency, or a plain key marked
  // USD, is not a shown value.
  return m.currency == "USD" ? listed(SHOWN_AMOUNT_KEYS) : m.currency.empty() && listed(SHOWN_PLAIN_KEYS);
}

// Order states that still work at the broker.
constexpr std::array<std::string_view, 5> WORKING_STATUSES = {"ApiPending", "PendingSubmit", "PendingCancel",
                                                              "PreSubmitted", "Submitted"};

// Orders in a state outside the list, such as filled or cancelled ones, are left out of the
// snapshot's open orders.
bool is_working(std::string_view status) {
  return std::find(WORKING_STATUSES.begin(), WORKING_STATUSES.end(), status) != WORKING_STATUSES.end();
}

// The absolute value lets short positions, which are negative, count as held. A missing, zero or
// not-a-number quantity does not.
bool held(std::optional<double> position) { return position && std::fabs(*position) > EPSILON; }

std::string deadline_text() { return std::string(tws::TIMEOUT_TEXT); }

// Computed anew for each stream, so a slow one does not use up the time of the next.
tws::Clock::time_point stream_deadline() { return tws::Clock::now() + timing().snapshot_stream; }

void settle_after_cancel() { std::this_thread::sleep_for(timing().subscription_settle); }

// Reads a whole text as a number, or gives none. Trailing characters make it fail, so "12.5 USD"
// and "1,000" are refused instead of being read as 12.5 and 1.
std::optional<double> parse_money(std::string_view text) {
  // A leading plus sign is a plain decimal number too; from_chars alone refuses it.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  double value = 0;
  // from_chars does not depend on the locale, so the decimal point stays a point. It also accepts
  // texts for infinity and not-a-number, which is why money_number tests for finite values
  // afterwards.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Files one row, or ignores it, by key and currency. A plain NetLiquidation or TotalCashValue row
// adds only its currency code: no rule receives those keys, so the stored amounts come from the
// ledger keys.
void store_account_value(StoredAccountValues& stored, const tws::AccountUpdateMulti& m) {
  // Account-level values arrive in the code of the account's base currency; ledger rows carry
  // BASE or a currency of their own.
  if ((m.key == "NetLiquidation" || m.key == "TotalCashValue") && !m.currency.empty() && m.currency != "BASE")
    stored.base_currencies.insert(m.currency);
  if (is_shown_value(m)) {
    stored.values[m.key] = m.value;
    return;
  }
  const bool base = m.currency == "BASE";
  // Rows in currencies other than USD and BASE stop here, so a holding in another currency cannot
  // overwrite a total.
  if (!base && m.currency != "USD") return;
  std::string_view key = m.key;
  if (key.size() >= LEDGER_PREFIX.size() && key.starts_with(LEDGER_PREFIX)) key.remove_prefix(LEDGER_PREFIX.size());
  const auto rule = std::find_if(KEY_RULES.begin(), KEY_RULES.end(), [&](const KeyRule& r) { return r.received == key; });
  if (rule == KEY_RULES.end()) return;
  const std::string canonical(rule->canonical);
  // An earlier CashBalance blocks a later one too, since the test asks only whether the canonical
  // key has a value.
  if (rule->only_while_unset && stored.values.contains(canonical)) return;
  // A BASE row outranks a USD row for the same key, whichever comes first. USD 100, BASE 250, USD
  // 90 ends at 250: the second row replaces the first and marks the key, and the mark turns the
  // third away.
  if (base) {
    stored.from_base.insert(canonical);
  } else if (stored.from_base.contains(canonical)) {
    return;
  }
  stored.values[canonical] = m.value;
}

planning::Instant from_unix_seconds(std::int64_t seconds) {
  return planning::Instant(std::chrono::seconds(seconds));
}

}  // namespace

// Collects rows until the end marker and returns the raw texts; turning them into numbers is left
// to money_value and money_number, so an unreadable amount does not fail here.
std::expected<StoredAccountValues, std::string> read_account_summary(tws::Client& client, const std::string& account) {
  auto stream = client.request_account_updates_multi(account, "");
  if (!stream) return std::unexpected("IBKR account values request failed: " + stream.error().text);
  StoredAccountValues stored;
  const auto read = detail::read_to_end(client, *stream, stream_deadline(), [&](const tws::Message& message) {
    if (const auto* value = std::get_if<tws::AccountUpdateMulti>(&message))
      if (value->account == account) store_account_value(stored, *value);
  });
  if (!read) return std::unexpected("IBKR account values stream failed: " + read.error());
  // Values that arrived before the deadline are discarded, because a later row could still have
  // replaced them.
  if (*read == detail::ListEnd::deadline) {
    (void)client.cancel_account_updates_multi(*stream);
    return std::unexpected(deadline_text());
  }
  (void)client.cancel_account_updates_multi(*stream);
  settle_after_cancel();
  // Gathers the missing keys first so that one error names them together, for example "missing
  // NetLiquidation, TotalCashValue".
  std::vector<std::string> missing;
  for (auto key : REQUIRED_KEYS)
    if (!stored.values.contains(std::string(key))) missing.emplace_back(key);
  if (!missing.empty()) return std::unexpected("IBKR account values are incomplete; missing " + text::join(missing, ", "));
  return stored;
}

// Returns the stock positions of the account sorted by symbol, without market values;
// merge_position_valuations adds those later.
std::expected<std::vector<BrokerPosition>, std::string> read_positions(tws::Client& client,
                                                                       const std::string& account) {
  auto stream = client.request_positions_multi(account, "");
  if (!stream) return std::unexpected("IBKR positions request failed: " + stream.error().text);
  std::vector<BrokerPosition> positions;
  const auto read = detail::read_to_end(client, *stream, stream_deadline(), [&](const tws::Message& message) {
    const auto* p = std::get_if<tws::PositionMulti>(&message);
    // Options, futures and other contracts on the same symbol are not shares of it.
    if (p == nullptr || p->account != account || p->contract.sec_type != "STK" || !held(p->position)) return;
    BrokerPosition position;
    position.symbol = p->contract.symbol;
    // The sign is kept, so a short position of 5 shares is -5. The dereference relies on held
    // having rejected an empty quantity above.
    position.quantity = *p->position;
    position.averageCost = p->average_cost.value_or(0);
    positions.push_back(std::move(position));
  });
  if (!read) return std::unexpected("IBKR positions stream failed: " + read.error());
  if (*read == detail::ListEnd::deadline) {
    (void)client.cancel_positions_multi(*stream);
    return std::unexpected(deadline_text());
  }
  // The gateway keeps a positions subscription open until it is cancelled, and it limits how
  // many may be open at once.
  (void)client.cancel_positions_multi(*stream);
  // Sorting does not merge anything: two stock contracts with one symbol stay two positions, in
  // the order received.
  std::stable_sort(positions.begin(), positions.end(),
                   [](const BrokerPosition& a, const BrokerPosition& b) { return a.symbol < b.symbol; });
  return positions;
}

// Lists the account's orders that are still working, sorted by order id. An empty list means there
// are none; a list that could not be read in full is an error.
std::expected<std::vector<BrokerOpenOrder>, std::string> read_open_orders(tws::Client& client,
                                                                          const std::string& account) {
  auto stream = client.request_all_open_orders();
  if (!stream) return std::unexpected("IBKR open-order request failed: " + stream.error().text);
  std::vector<BrokerOpenOrder> orders;
  const auto read = detail::read_to_end(client, *stream, stream_deadline(), [&](const tws::Message& message) {
    const auto* o = std::get_if<tws::OpenOrder>(&message);
    // The request covers orders beyond this account, so the account is checked per order. One that
    // names no account is kept.
    if (o == nullptr || !(o->order.account.empty() || o->order.account == account) || !is_working(o->state.status))
      return;
    BrokerOpenOrder order;
    order.orderId = static_cast<std::int32_t>(o->order_id);
    order.symbol = o->contract.symbol;
    // An action other than BUY, in whatever letter case, is filed as a sell, which covers short
    // sales too.
    order.side = text::ascii_upper(o->order.action) == "BUY" ? "buy" : "sell";
    // A quantity or limit price the message lacks becomes 0, so a limitPrice of 0 can stand for an
    // order without a limit.
    order.quantity = o->order.total_quantity.value_or(0);
    order.limitPrice = o->order.limit_price.value_or(0);
    order.status = o->state.status;
    order.orderRef = o->order.order_ref;
    orders.push_back(std::move(order));
  });
  // Also a connection that closed before the end marker: the orders sent so far may be only part
  // of the list, so they are not a list at all.
  if (!read) return std::unexpected("IBKR open-order stream failed: " + read.error());
  if (*read == detail::ListEnd::deadline) {
    client.release(*stream);
    return std::unexpected(deadline_text());
  }
  // Ids can repeat between clients; the stable sort keeps such orders in the order received.
  std::stable_sort(orders.begin(), orders.end(),
                   [](const BrokerOpenOrder& a, const BrokerOpenOrder& b) { return a.orderId < b.orderId; });
  return orders;
}

// Reads the gateway's own market price and value of each stock held. All results carry the
// caller's as_of text, not a time of their own.
std::expected<std::vector<PortfolioValuation>, std::string> read_portfolio_valuations(tws::Client& client,
                                                                                      const std::string& account,
                                                                                      const std::string& as_of) {
  auto stream = client.request_account_updates(account);
  if (!stream) return std::unexpected("IBKR portfolio valuation request failed: " + stream.error().text);
  std::vector<PortfolioValuation> valuations;
  const auto read = detail::read_to_end(client, *stream, stream_deadline(), [&](const tws::Message& message) {
    const auto* v = std::get_if<tws::PortfolioValue>(&message);
    if (v == nullptr) return;
    // The price must be above 0, while the market value need only be finite, since a short
    // position has a negative one.
    const bool usable = (v->account.empty() || v->account == account) && v->contract.sec_type == "STK" &&
                        held(v->position) && v->market_price && std::isfinite(*v->market_price) &&
                        *v->market_price > 0 && v->market_value && std::isfinite(*v->market_value);
    if (usable)
      valuations.push_back({text::ascii_upper(text::trim_white_space(v->contract.symbol)), *v->market_price,
                            *v->market_value, as_of});
  });
  if (!read) return std::unexpected("IBKR portfolio valuation stream failed: " + read.error());
  if (*read == detail::ListEnd::deadline) {
    (void)client.cancel_account_updates(account);
    return std::unexpected(deadline_text());
  }
  (void)client.cancel_account_updates(account);
  settle_after_cancel();
  std::stable_sort(valuations.begin(), valuations.end(),
                   [](const PortfolioValuation& a, const PortfolioValuation& b) { return a.symbol < b.symbol; });
  // unique removes only neighbours, so it depends on the sort above. As that sort is stable, the
  // first valuation received for a symbol is the one kept: prices 10 then 11 leave 10.
  valuations.erase(std::unique(valuations.begin(), valuations.end(),
                               [](const PortfolioValuation& a, const PortfolioValuation& b) {
                                 return a.symbol == b.symbol;
                               }),
                   valuations.end());
  return valuations;
}

// Writes market price, value, time and source into the positions whose symbol has a valuation. The
// rest are left as they were, and read_snapshot_once relies on their marketValue staying empty.
void merge_position_valuations(std::vector<BrokerPosition>& positions,
                               const std::vector<PortfolioValuation>& valuations) {
  std::map<std::string, const PortfolioValuation*> by_symbol;
  // Holds pointers into valuations, so that vector must not change during the merge. If a symbol
  // occurs twice, the later entry wins.
  for (const auto& v : valuations) by_symbol[v.symbol] = &v;
  for (auto& position : positions) {
    // The valuations were stored in upper case, so the position's symbol has to be raised to
    // match; the position keeps its own spelling.
    const auto it = by_symbol.find(text::ascii_upper(position.symbol));
    if (it == by_symbol.end()) continue;
    const PortfolioValuation& v = *it->second;
    // Checked again so that the merge does not depend on where its input came from.
    if (!(std::isfinite(v.market_price) && v.market_price > 0 && std::isfinite(v.market_value))) continue;
    position.marketPrice = v.market_price;
    position.marketValue = v.market_value;
    position.marketValueAsOf = v.as_of;
    position.marketValueSource = std::string(PORTFOLIO_SOURCE);
  }
}

// For figures that must be a number: a missing or unreadable value counts as 0. Use money_number
// where absent and zero must stay apart.
double money_value(const StoredAccountValues& stored, std::string_view key) {
  const auto it = stored.values.find(std::string(key));
  if (it == stored.values.end()) return 0;
  return parse_money(it->second).value_or(0);
}

std::optional<double> money_number(const StoredAccountValues& stored, std::string_view key) {
  const auto it = stored.values.find(std::string(key));
  if (it == stored.values.end()) return std::nullopt;
  const auto value = parse_money(it->second);
  // The largest double is what the TWS API sends for a value that is not set; let through, it
  // would show as a real amount of about 1.8e308.
  if (!value || !std::isfinite(*value) || *value == std::numeric_limits<double>::max()) return std::nullopt;
  return value;
}

// Symbols are normalised before sorting, so two spellings that normalise alike become neighbours
// and collapse into one. The sorted result also sets the order of the quotes, since read_quotes
// keeps its input order.
std::vector<std::string> normalize_quote_symbols(const std::vector<std::string>& symbols) {
  std::vector<std::string> out;
  for (const auto& s : symbols) {
    auto normal = text::normalize_symbol(s);
    if (!normal.empty()) out.push_back(std::move(normal));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Makes one complete attempt on a connection of its own. The readers run one after another over
// that connection, and the snapshot's account figures are filled in after it is closed.
std::expected<IbkrSnapshot, std::string> read_snapshot_once(const std::string& host, std::uint16_t port,
                                                            std::int32_t client_id,
                                                            const std::optional<std::string>& configured_account,
                                                            const std::vector<std::string>& quote_symbols) {
  // A snapshot is read before any plan exists, so there is no hash to hold the account to.
  auto connected = connect_account(host, port, client_id, configured_account, std::nullopt,
                                   {CONNECTION_FAILED, ACCOUNTS_REQUEST_FAILED, ""});
  if (!connected) return std::unexpected(connected.error());
  auto* client = &connected->client;
  const auto* account = &connected->account;

  auto server_time = client->server_time(tws::Clock::now() + timing().request_timeout);
  // This one instant dates the whole snapshot: fetchedAt, the valuations, the market session and
  // the quotes. If the gateway does not give its time, the local clock serves instead and the
  // attempt goes on.
  const planning::Instant now = server_time ? from_unix_seconds(*server_time) : wall_clock::now();
  const std::string fetched_at = planning::format_time(now);

  auto values = read_account_summary(*client, *account);
  if (!values) return std::unexpected("IBKR account values snapshot failed: " + values.error());
  auto positions = read_positions(*client, *account);
  if (!positions) return std::unexpected("IBKR positions snapshot failed: " + positions.error());

  // Held back until the quotes are read, because taking over the quote issues assigns the whole
  // list and would wipe out entries added earlier.
  std::optional<std::string> valuation_error;
  if (auto valuations = read_portfolio_valuations(*client, *account, fetched_at))
    merge_position_valuations(*positions, *valuations);
  else
    valuation_error = valuations.error();

  IbkrSnapshot snapshot;
  if (auto orders = read_open_orders(*client, *account)) {
    snapshot.openOrders = std::move(*orders);
  } else {
    // Keeps a failed reading apart from an account without open orders; in both cases the list
    // itself is empty.
    snapshot.openOrdersUnknown = true;
  }

  const auto symbols = normalize_quote_symbols(quote_symbols);
  snapshot.marketClock = planning::us_market_clock(now);
  // Gets the session worked out from the same instant; in the closed session it requests nothing,
  // so quotes and issues come back empty.
  auto quotes = read_quotes(*client, symbols, now, snapshot.marketClock.session);
  snapshot.quotes = std::move(quotes.quotes);
  snapshot.quoteIssues = std::move(quotes.issues);
  // After a failed valuation each position without a market value gets an issue naming the cause.
  // When the valuation succeeded, a position it did not cover gets none.
  if (valuation_error)
    for (const auto& position : *positions)
      if (!position.marketValue)
        snapshot.quoteIssues.push_back({position.symbol, "IBKR portfolio valuation failed: " + *valuation_error});
  client->disconnect();

  snapshot.accountAlias = account_alias(*account);
  snapshot.localAccountHash = account_hash(*account);
  snapshot.accountEnvironment = is_paper_account(*account) ? "paper" : "live";
  // Gives an empty text for a key that never arrived, so a missing account type or day trade count
  // does not fail the snapshot.
  const auto text_value = [&](const char* key) {
    const auto it = values->values.find(key);
    return it == values->values.end() ? std::string() : it->second;
  };
  snapshot.accountType = text_value("AccountType");
  snapshot.netLiquidation = money_value(*values, NET_LIQUIDATION);
  snapshot.totalCashValue = money_value(*values, TOTAL_CASH_VALUE);
  const double available_funds = money_value(*values, "AvailableFunds");
  // Available funds count only when above 0. Missing, unreadable, zero or negative funds fall back
  // to total cash: with funds 0 and cash 200 the result is 200.
  snapshot.availableCash = available_funds > 0 ? available_funds : snapshot.totalCashValue;
  // A value the gateway did not send stays absent: the page shows it as unknown, never as 0.
  snapshot.accruedCash = money_number(*values, ACCRUED_CASH);
  snapshot.grossPositionValue = money_number(*values, GROSS_POSITION_VALUE);
  snapshot.buyingPower = money_number(*values, "BuyingPower");
  snapshot.initialMarginRequirement = money_number(*values, "InitMarginReq");
  snapshot.maintenanceMarginRequirement = money_number(*values, "MaintMarginReq");
  snapshot.excessLiquidity = money_number(*values, "ExcessLiquidity");
  snapshot.cushion = money_number(*values, "Cushion");
  snapshot.dayTradesRemaining = text_value("DayTradesRemaining");
  // Moved last because the valuation issues above still read the positions.
  snapshot.positions = std::move(*positions);
  snapshot.fetchedAt = fetched_at;
  return snapshot;
}

// Entry point around read_snapshot_once: checks the gateway, claims it, then makes at most two
// attempts.
std::expected<IbkrSnapshot, std::string> read_snapshot(const std::string& host, std::uint16_t port,
                                                               std::int32_t client_id,
                                                               const std::optional<std::string>& account,
                                                               const std::vector<std::string>& quote_symbols) {
  if (auto ready = managed_gateway::check_connection(host, port); !ready) return std::unexpected(ready.error());
  // The guard covers both attempts and the pause between them, so another operation that claims
  // the gateway cannot slip in before the retry.
  auto guard = claim_gateway_operation();
  if (!guard) return std::unexpected(guard.error());
  auto first = read_snapshot_once(host, port, client_id, account, quote_symbols);
  if (first) return first;
  // Any error of the first attempt leads here, whatever its cause. Failed open orders, valuations
  // or quotes do not, because an attempt with those gaps still returns a snapshot.
  std::this_thread::sleep_for(timing().snapshot_retry_pause);
  auto second = read_snapshot_once(host, port, client_id, account, quote_symbols);
  if (second) return second;
  // Both texts are reported, since the second attempt may fail for a different reason than the
  // first.
  return std::unexpected("IBKR snapshot failed after reconnect retry; first attempt: " + first.error() +
                         "; second attempt: " + second.error());
}

}  // namespace ibkr
