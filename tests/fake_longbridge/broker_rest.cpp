/*
 * Plays a broker's account and order routes in memory, answering REST requests with JSON. A
 * request enters through answer(), which holds the mutex throughout, expires orders past their
 * close, then serves a queued raw reply or runs the route's handler. Orders move along their
 * scripts mainly when their detail is read, and a step that executes more shares appends a signed
 * fill. Fills never rewrite the starting cash and holdings: the asset handlers replay the visible
 * ones over them on each read. The private helpers take no lock themselves and rely on the caller
 * holding it.
 */
#include "fake_longbridge/broker_rest.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <set>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <nlohmann/json.hpp>

namespace fake_longbridge {
namespace {

using nlohmann::ordered_json;

// The broker writes every decimal as text.
std::string decimal(double value) {
  // Negative zero compares equal to zero, so it is written as "0" too and never as "-0".
  if (value == 0) return "0";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  // to_chars writes no terminating null, so the length has to come from the end pointer it
  // returns.
  return std::string(buffer, result.ptr);
}

// Returns the value of the first pair with this key, without percent-decoding. A missing key and
// an empty value both give an empty string, so callers cannot tell them apart.
std::string query_value(std::string_view query, std::string_view key) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    // The character after the prefix must be '=', or a longer key that begins with this one would
    // match: "side" must not pick up "sidebar=1".
    if (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '=')
      return std::string(pair.substr(key.size() + 1));
    start = end + 1;
  }
  return {};
}

// An order in one of these states is finished: take_step leaves it alone, it does not expire, it
// cannot be cancelled and it holds back no cash or shares.
bool is_terminal_word(std::string_view status) {
  static const std::set<std::string_view> words{"FilledStatus", "CanceledStatus", "RejectedStatus", "ExpiredStatus",
                                                "PartialWithdrawal"};
  return words.contains(status);
}

// Accepts digits only, with no sign, point or leading zero: "10" passes, while "0", "010", "+10"
// and "1.5" do not.
bool is_whole_positive(std::string_view text) {
  if (text.empty() || text[0] == '0') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The whole text must be one number, so "12.5x" gives none. from_chars also reads "inf" and "nan":
// the finite check stops the first, and !(value > 0) stops the second because it is true for NaN.
std::optional<double> positive_decimal(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !(value > 0) || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// The zone is loaded on first use and then shared. If loading throws, the static stays
// uninitialized and the next call tries again.
const cctz::time_zone& new_york() {
  static const cctz::time_zone zone = [] {
    cctz::time_zone loaded;
    if (!cctz::load_time_zone("America/New_York", &loaded))
      throw std::runtime_error("fake Longbridge: the America/New_York zone is missing");
    return loaded;
  }();
  return zone;
}

cctz::civil_second new_york_time(std::int64_t unix_seconds) {
  return cctz::convert(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(unix_seconds)), new_york());
}

// The broker's day of an instant: its New York calendar date.
cctz::civil_day day_of(std::int64_t unix_seconds) { return cctz::civil_day(new_york_time(unix_seconds)); }

// Text that is empty, not wholly a number or out of range gives 0, which callers then treat as an
// instant in 1970.
std::int64_t unix_seconds_of(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// When a day order submitted then expires: 20:00 New York time on the date it trades for, which
// is the next date from 20:00 on (the overnight session).
std::int64_t close_for(std::int64_t submitted_at) {
  // The cutoff is judged on the New York wall clock. Submitted at 19:59:59 on 3 March, an order
  // closes at 20:00 that evening; submitted at 20:00:00, it closes at 20:00 on 4 March.
  const cctz::civil_second local = new_york_time(submitted_at);
  cctz::civil_day trades_for(local);
  if (local.hour() >= 20) trades_for += 1;
  // The close is built as a civil time and converted through the zone, so it stays at 20:00 local
  // time across a daylight saving change, which adding a fixed number of seconds would not do.
  const cctz::civil_second close(trades_for.year(), trades_for.month(), trades_for.day(), 20, 0, 0);
  return std::chrono::system_clock::to_time_t(cctz::convert(close, new_york()));
}

// How long the broker answers a repeated client request id with the order it made.
constexpr std::int64_t CLIENT_REQUEST_ID_KEPT_SECONDS = 600;

// A refusal travels with HTTP status 200 and a non-zero code in the body, so a client has to read
// the code and not just the status. Malformed requests get a 400 instead.
RestAnswer refused(std::int64_t code, std::string_view message) {
  return {200, ordered_json{{"code", code}, {"message", message}}.dump()};
}

RestAnswer ok(ordered_json data) { return {200, ordered_json{{"code", 0}, {"message", "success"}, {"data", data}}.dump()}; }

ordered_json seeded_json(const SeededOrder& s) {
  // The raw text must still be valid JSON, since parse throws otherwise, but it may be something
  // other than an object.
  if (s.raw_object) return ordered_json::parse(*s.raw_object);
  return ordered_json{{"order_id", s.order_id},
                      {"status", s.status},
                      {"stock_name", s.symbol},
                      {"quantity", s.quantity},
                      {"executed_quantity", s.executed_quantity},
                      {"price", s.price},
                      {"executed_price", s.executed_price},
                      {"submitted_at", s.submitted_at},
                      {"side", s.side},
                      {"symbol", s.symbol},
                      {"order_type", "LO"},
                      {"msg", ""},
                      {"tag", "Normal"},
                      {"time_in_force", "Day"},
                      {"updated_at", s.updated_at},
                      {"remark", s.remark},
                      {"currency", "USD"}};
}

}  // namespace

void BrokerRest::set_cash(double usd) {
  std::lock_guard lock(mutex_);
  cash_ = usd;
}

void BrokerRest::add_holding(Holding holding) {
  std::lock_guard lock(mutex_);
  holdings_.push_back(std::move(holding));
}

void BrokerRest::set_mark(std::string symbol, double price) {
  std::lock_guard lock(mutex_);
  marks_[std::move(symbol)] = price;
}

void BrokerRest::add_foreign_balance(std::string currency, double net_assets) {
  std::lock_guard lock(mutex_);
  foreign_balances_.emplace_back(std::move(currency), net_assets);
}

// The lag is copied into a fill when it is recorded, so a change here affects later fills and not
// those already waiting.
void BrokerRest::set_lag(int positions_reads, int balances_reads) {
  std::lock_guard lock(mutex_);
  positions_lag_ = positions_reads;
  balances_lag_ = balances_reads;
}

void BrokerRest::set_lag_seconds(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  lag_seconds_ = seconds;
}

void BrokerRest::script(std::string symbol, OrderScript script) {
  std::lock_guard lock(mutex_);
  scripts_[std::move(symbol)].push_back(std::move(script));
}

void BrokerRest::script_next_order(OrderScript script) {
  std::lock_guard lock(mutex_);
  next_order_script_ = std::move(script);
}

void BrokerRest::seed(SeededOrder order) {
  std::lock_guard lock(mutex_);
  seeded_.push_back(std::move(order));
}

// The key is the method, a space and the path without its query. Bodies queue behind earlier ones
// for the same route and are served in order.
void BrokerRest::raw_reply(std::string route, std::string body, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) raw_replies_[route].push_back(body);
}

void BrokerRest::refuse_submissions(std::int64_t code, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) submission_refusals_.push_back(code);
}

void BrokerRest::set_time(std::int64_t unix_seconds) {
  std::lock_guard lock(mutex_);
  time_ = unix_seconds;
}

// A fixed time takes precedence over a clock, so it is cleared here for the clock to have effect.
// The clock is called while the mutex is held, so it must not call back into this object's public
// methods.
void BrokerRest::set_clock(std::function<std::int64_t()> clock) {
  std::lock_guard lock(mutex_);
  time_.reset();
  clock_ = std::move(clock);
}

void BrokerRest::fill_working() {
  std::lock_guard lock(mutex_);
  // Expiry runs first, so that an order already past its close ends as expired and is not filled
  // late.
  expire_closed_days();
  for (auto& order : orders_) {
    if (is_terminal_word(order.view.status)) continue;
    // The script is replaced by a single complete fill, and the pace and any pending cancel are
    // cleared so that advance takes exactly that step. An order with 4 of 10 shares executed gets
    // a fill for the remaining 6.
    order.script.steps = {{"FilledStatus", order.view.quantity, std::nullopt}};
    order.script.seconds_per_step = 0;
    order.view.cancel_requested = false;
    order.step = 0;
    advance(order);
  }
}

void BrokerRest::set_history_page_size(std::size_t orders) {
  std::lock_guard lock(mutex_);
  history_page_size_ = orders;
}

// Returns copies as of the last change. Reading them neither advances a script nor expires an
// order.
std::vector<OrderView> BrokerRest::orders() const {
  std::lock_guard lock(mutex_);
  std::vector<OrderView> out;
  for (const auto& order : orders_) out.push_back(order.view);
  return out;
}

int BrokerRest::repeated_submissions() const {
  std::lock_guard lock(mutex_);
  return repeated_submissions_;
}

// The sources are tried in order: the fixed time, then the supplied clock, then the system clock.
std::int64_t BrokerRest::now() const {
  if (time_) return *time_;
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

RestAnswer BrokerRest::answer(std::string_view method, std::string_view target, std::string_view body) {
  std::lock_guard lock(mutex_);
  const size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  const std::string route = std::string(method) + " " + std::string(path);
  expire_closed_days();
  // A raw reply stands in for the handler entirely: a raw answer to a submission makes no order,
  // and one to an asset route does not count as a read for the lag.
  if (auto raw = raw_replies_.find(route); raw != raw_replies_.end() && !raw->second.empty()) {
    RestAnswer a{200, raw->second.front()};
    raw->second.pop_front();
    return a;
  }
  if (route == "GET /v1/asset/account") return balances();
  if (route == "GET /v1/asset/stock") return positions();
  if (route == "GET /v1/trade/order/today") return today_orders(query);
  if (route == "GET /v1/trade/order/history") return history_orders(query);
  if (route == "GET /v1/trade/order") return order_detail(query);
  if (route == "POST /v1/trade/order") return submit(body);
  if (route == "DELETE /v1/trade/order") return cancel(query);
  return {404, "{\"code\":404001,\"message\":\"not found\"}"};
}

// Counts the unexecuted shares of working orders, including those whose cancel was accepted but
// has not yet taken effect.
double BrokerRest::working_remainder(std::string_view symbol, std::string_view side) const {
  double held = 0;
  for (const auto& order : orders_)
    if (order.view.symbol == symbol && order.view.side == side && !is_terminal_word(order.view.status))
      held += order.view.quantity - order.view.executed_quantity;
  return held;
}

RestAnswer BrokerRest::balances() {
  double cash = cash_;
  std::map<std::string, double> held;
  for (const auto& h : holdings_)
    if (h.currency == "USD") held[h.symbol] += h.quantity;
  for (auto& fill : fills_) {
    // Each balances read uses up one count and skips the fill: with a lag of 2, two reads leave it
    // out and the third can show it. The positions route keeps its own count, so the two replies
    // can disagree for a while.
    if (fill.balances_reads_left > 0) {
      --fill.balances_reads_left;
      continue;
    }
    if (now() < fill.visible_at) continue;
    // A sale has a negative quantity, so the same subtraction adds its proceeds: -5 shares at 20
    // raise cash by 100.
    cash -= fill.quantity * fill.price;
    held[fill.symbol] += fill.quantity;
  }
  // Cash that working buy orders hold back is not available.
  double reserved = 0;
  // Only the unexecuted part is held back, at the order's submitted price: a buy of 10 at 100 with
  // 4 executed reserves 600. This follows the order at once, even while its fill is still hidden
  // from the cash.
  for (const auto& order : orders_)
    if (order.view.side == "Buy" && !is_terminal_word(order.view.status))
      reserved += (order.view.quantity - order.view.executed_quantity) * order.price;
  double net = cash;
  for (const auto& [symbol, quantity] : held) {
    double price = 0;
    if (auto m = marks_.find(symbol); m != marks_.end()) price = m->second;
    else
      for (const auto& h : holdings_)
        if (h.symbol == symbol) price = h.cost_price;
    net += quantity * price;
  }
  ordered_json list = ordered_json::array();
  for (const auto& [currency, assets] : foreign_balances_)
    list.push_back({{"total_cash", decimal(assets)},
                    {"currency", currency},
                    {"cash_infos", {{{"available_cash", decimal(assets)}, {"currency", currency}}}},
                    {"net_assets", decimal(assets)},
                    {"init_margin", "0"},
                    {"maintenance_margin", "0"},
                    {"buy_power", decimal(assets)}});
  list.push_back({{"total_cash", decimal(cash)},
                  {"max_finance_amount", "0"},
                  {"remaining_finance_amount", "0"},
                  {"risk_level", 1},
                  {"margin_call", "0"},
                  {"currency", "USD"},
                  {"cash_infos",
                   {{{"withdraw_cash", decimal(cash - reserved)},
                     {"available_cash", decimal(cash - reserved)},
                     {"frozen_cash", decimal(reserved)},
                     {"settling_cash", "0"},
                     {"currency", "USD"}}}},
                  {"net_assets", decimal(net)},
                  {"init_margin", "0"},
                  {"maintenance_margin", "0"},
                  {"buy_power", decimal(cash - reserved)}});
  return ok({{"list", list}});
}

RestAnswer BrokerRest::positions() {
  // Works on a copy, because the fills are replayed on every read and changing holdings_ would
  // count them again.
  std::vector<Holding> now_held = holdings_;
  std::map<std::string, double> moved;  // by fills now visible
  for (auto& fill : fills_) {
    if (fill.positions_reads_left > 0) {
      --fill.positions_reads_left;
      continue;
    }
    if (now() < fill.visible_at) continue;
    moved[fill.symbol] += fill.quantity;
    const bool held = std::any_of(now_held.begin(), now_held.end(),
                                  [&](const Holding& h) { return h.symbol == fill.symbol && h.currency == "USD"; });
    // A symbol first acquired through a fill starts at quantity 0, with that fill's price as its
    // cost; the loop below adds the shares moved.
    if (!held) now_held.push_back({fill.symbol, 0, std::nullopt, fill.price});
  }
  std::map<std::string, ordered_json> channels;
  std::vector<std::string> channel_order;
  std::set<std::string> moved_once;
  for (const auto& h : now_held) {
    double quantity = h.quantity;
    double available = h.available_quantity.value_or(h.quantity);
    // A symbol can be listed under several channels, so its net movement goes to the first USD
    // entry alone; adding it to each would multiply the shares.
    if (h.currency == "USD" && moved.contains(h.symbol) && !moved_once.contains(h.symbol)) {
      moved_once.insert(h.symbol);
      quantity += moved[h.symbol];
      available += moved[h.symbol];
      // A holding sold down to nothing is no longer listed.
      if (std::abs(quantity) < 1e-9 && h.quantity != 0) continue;
    }
    // Shares in working sell orders are not available. With 10 held and a sell of 4 that has 1
    // executed and visible, the quantity is 9, the unexecuted remainder 3 and the available
    // quantity 6.
    if (h.currency == "USD") available = std::max(0.0, available - working_remainder(h.symbol, "Sell"));
    ordered_json item{{"symbol", h.symbol},
                      {"symbol_name", h.symbol},
                      {"currency", h.currency},
                      {"quantity", decimal(quantity)}};
    // A USD entry carries this key even when the holding gave no available quantity, because the
    // full quantity was used in its place. Other currencies leave it out in that case.
    if (h.available_quantity || h.currency == "USD") item["available_quantity"] = decimal(available);
    item["market"] = h.symbol.ends_with(".US") ? "US" : "HK";
    item["cost_price"] = decimal(h.cost_price);
    // The map sorts by name, so a separate list keeps the channels in the order they were first
    // seen.
    if (!channels.contains(h.channel)) {
      channel_order.push_back(h.channel);
      channels[h.channel] = ordered_json::array();
    }
    channels[h.channel].push_back(item);
  }
  ordered_json list = ordered_json::array();
  for (const auto& channel : channel_order)
    list.push_back({{"account_channel", channel}, {"stock_info", channels[channel]}});
  return ok({{"list", list}});
}

void BrokerRest::expire_closed_days() {
  const std::int64_t at = now();
  for (auto& order : orders_) {
    if (is_terminal_word(order.view.status)) continue;
    const std::int64_t close = close_for(unix_seconds_of(order.submitted_at));
    // An order expires at the very second of its close, not one second later.
    if (close > at) continue;
    order.view.status = "ExpiredStatus";
    order.view.cancel_requested = false;
    // The update time is the close itself, even if the expiry is noticed by a much later request.
    // The executed quantity is left as it was.
    order.updated_at = std::to_string(close);
  }
}

RestAnswer BrokerRest::today_orders(std::string_view query) {
  const bool us_only = query_value(query, "market") == "US";
  const cctz::civil_day today = day_of(now());
  ordered_json list = ordered_json::array();
  // For a seeded order the flag decides whether it belongs to today, not its submitted_at. Raw
  // objects pass the market filter, as their symbol field need not match their content.
  for (const auto& s : seeded_)
    if (!s.earlier_day && (s.raw_object || !us_only || s.symbol.ends_with(".US"))) list.push_back(seeded_json(s));
  // No market filter is needed here, since submit accepts only ".US" symbols. Listing does not
  // advance an order, so it shows the state the last detail read left.
  for (const auto& order : orders_)
    if (day_of(unix_seconds_of(order.submitted_at)) == today) list.push_back(seeded_json(texts_of(order)));
  return ok({{"orders", list}});
}

// The orders of the days before today submitted within the asked time, newest first, a page at
// a time. Without a start the time is the 90 days before its end; without an end, up to now.
RestAnswer BrokerRest::history_orders(std::string_view query) {
  // A missing or empty bound gives none and so falls to a default, while text that is not a whole
  // positive number gives -1, which is answered with a 400.
  const auto bound = [&](std::string_view key) -> std::optional<std::int64_t> {
    const std::string text = query_value(query, key);
    if (text.empty()) return std::nullopt;
    return is_whole_positive(text) ? unix_seconds_of(text) : -1;
  };
  constexpr std::int64_t NINETY_DAYS = 90 * 86'400;
  const auto start_at = bound("start_at");
  const auto end_at = bound("end_at");
  if (start_at == -1 || end_at == -1) return {400, "{\"code\":400000,\"message\":\"invalid time\"}"};
  // With only a start of 1,000, the end becomes 1,000 + 7,776,000 = 7,777,000. With neither bound,
  // the range is the 90 days up to now.
  const std::int64_t end = end_at ? *end_at : start_at ? *start_at + NINETY_DAYS : now();
  const std::int64_t start = start_at ? *start_at : end - NINETY_DAYS;
  const std::string market = query_value(query, "market");
  const std::string symbol = query_value(query, "symbol");
  const std::string side = query_value(query, "side");
  const cctz::civil_day today = day_of(now());
  std::vector<std::pair<std::int64_t, SeededOrder>> found;
  // Both bounds are inclusive. A raw order is still placed by its submitted_at field but skips the
  // market, symbol and side filters.
  const auto consider = [&](SeededOrder order, bool earlier) {
    const std::int64_t submitted = unix_seconds_of(order.submitted_at);
    if (!earlier || submitted < start || submitted > end) return;
    if (!order.raw_object && ((market == "US" && !order.symbol.ends_with(".US")) ||
                              (!symbol.empty() && order.symbol != symbol) || (!side.empty() && order.side != side)))
      return;
    found.emplace_back(submitted, std::move(order));
  };
  for (const auto& s : seeded_) consider(s, s.earlier_day);
  for (const auto& order : orders_) consider(texts_of(order), day_of(unix_seconds_of(order.submitted_at)) < today);
  // The stable sort keeps orders of the same second in the order they were collected, seeded ones
  // first, so repeated reads agree.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  ordered_json list = ordered_json::array();
  // No offset or cursor is read: with a page size of 2 and 3 matches, the newest 2 are sent with
  // has_more true, and the third is reached only by asking for a different time or narrower
  // filters.
  for (std::size_t i = 0; i < found.size() && i < history_page_size_; ++i) list.push_back(seeded_json(found[i].second));
  return ok({{"has_more", found.size() > history_page_size_}, {"orders", list}});
}

// A submitted order in the texts the broker writes.
SeededOrder BrokerRest::texts_of(const Order& order) {
  const auto& v = order.view;
  // The values are positional and must follow the field order of SeededOrder. The executed price
  // is the average over the fills: 4 shares at 100 and 6 at 101 give 1,006 / 10 = 100.6, and with
  // nothing executed it is "0".
  return {v.order_id,
          v.symbol,
          v.side,
          v.status,
          decimal(v.quantity),
          decimal(v.executed_quantity),
          v.price,
          decimal(v.executed_quantity > 0 ? order.executed_value / v.executed_quantity : 0),
          v.remark,
          order.submitted_at,
          order.updated_at,
          std::nullopt,
          false};
}

void BrokerRest::advance(Order& order) {
  const std::int64_t span = order.script.seconds_per_step;
  // Without a span each call takes one step. A requested cancel also moves one step per call,
  // whatever the clock says.
  if (span <= 0 || order.view.cancel_requested) {
    take_step(order);
    return;
  }
  const std::int64_t elapsed = now() - unix_seconds_of(order.submitted_at);
  // The first step is due at submission, hence the + 1: with a span of 30 and 65 seconds elapsed,
  // 65 / 30 + 1 = 3 steps are due. A clock set back before the submission counts as 0 elapsed.
  const auto due = static_cast<std::size_t>(std::max<std::int64_t>(elapsed, 0) / span) + 1;
  while (order.step < std::min(due, order.script.steps.size())) take_step(order);
}

void BrokerRest::take_step(Order& order) {
  const auto& steps = order.view.cancel_requested && !order.script.on_cancel.empty() ? order.script.on_cancel
                                                                                      : order.script.steps;
  // The cancel script has its own position, so it starts from its first step however far the
  // normal script had come. The choice must match the one made for steps above.
  std::size_t& index = order.view.cancel_requested && !order.script.on_cancel.empty() ? order.cancel_step : order.step;
  // An empty step list leaves the order as submitted, which lets a script keep it working until
  // something else ends it.
  if (steps.empty() || is_terminal_word(order.view.status)) return;
  // Once past the end, the last step is applied again. It executes nothing more, because its
  // quantity has already been reached.
  const OrderStep& step = steps[std::min(index, steps.size() - 1)];
  if (index < steps.size()) ++index;
  // A step's quantity is cumulative and capped at the order's size: steps of 4 and then 10 record
  // fills of 4 and 6. A lower figure gives a negative delta and is ignored.
  const double executed = std::min(step.executed_quantity, order.view.quantity);
  const double delta = executed - order.view.executed_quantity;
  if (delta > 0) {
    const double price = step.executed_price.value_or(order.price);
    // The fill is stamped with the lags in force now, and its sign carries the side, so the asset
    // replies need not look back at the order.
    fills_.push_back({order.view.symbol, order.view.side == "Buy" ? delta : -delta, price, positions_lag_,
                      balances_lag_, now() + lag_seconds_});
    order.view.executed_quantity = executed;
    order.executed_value += delta * price;
  }
  // An order the broker rejects at once carries no update time: it writes "0".
  if (step.status == "RejectedStatus") order.updated_at = "0";
  else if (step.status != order.view.status) order.updated_at = std::to_string(now());
  order.view.status = step.status;
}

RestAnswer BrokerRest::order_detail(std::string_view query) {
  const std::string id = query_value(query, "order_id");
  // Seeded orders are matched first, by their order_id field even when a raw object is sent, and
  // they never advance.
  for (const auto& s : seeded_)
    if (s.order_id == id) {
      ordered_json data = seeded_json(s);
      // Assigning a key to JSON that is an array or plain value would throw, so only objects get a
      // history.
      if (data.is_object()) data["history"] = ordered_json::array();
      return ok(data);
    }
  for (auto& order : orders_) {
    if (order.view.order_id != id) continue;
    // The step is taken before the reply is written, so an order with one step per read already
    // shows its first step on the first read.
    advance(order);
    ordered_json data = seeded_json(texts_of(order));
    data["history"] = ordered_json::array();
    data["charge_detail"] = {{"total_amount", "0"}, {"currency", "USD"}, {"items", ordered_json::array()}};
    return ok(data);
  }
  return refused(603001, "order not found");
}

RestAnswer BrokerRest::submit(std::string_view body) {
  nlohmann::json request;
  try {
    request = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    return {400, "{\"code\":400000,\"message\":\"invalid body\"}"};
  }
  if (!request.is_object()) return {400, "{\"code\":400000,\"message\":\"invalid body\"}"};
  // A field of the wrong type counts as missing, so a quantity sent as a JSON number is refused
  // just like an absent one.
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = request.find(key);
    if (it == request.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // The repeat check comes before the queued refusals, so a retry gets its first order back
  // without using one up. The other fields are not compared. An id used 599 seconds ago still
  // matches; at 600 it makes a new order.
  const auto client_request_id = text("client_request_id");
  if (client_request_id && !client_request_id->empty())
    for (const auto& order : orders_)
      if (order.view.client_request_id == *client_request_id &&
          now() - unix_seconds_of(order.submitted_at) < CLIENT_REQUEST_ID_KEPT_SECONDS) {
        ++repeated_submissions_;
        return ok({{"order_id", order.view.order_id}});
      }
  // A queued refusal is spent before the fields are checked, so even an invalid request uses one
  // up.
  if (!submission_refusals_.empty()) {
    const std::int64_t code = submission_refusals_.front();
    submission_refusals_.pop_front();
    return refused(code, "order refused");
  }
  const auto symbol = text("symbol");
  const auto side = text("side");
  const auto order_type = text("order_type");
  const auto quantity = text("submitted_quantity");
  const auto tif = text("time_in_force");
  const auto price_it = request.find("submitted_price");
  const bool price_ok = price_it != request.end() && price_it->is_string() &&
                        positive_decimal(price_it->get<std::string>()).has_value();
  // Comparing an empty optional with text is unequal, so a missing order type or time in force is
  // refused too. outside_rth only has to be present as a string; its value is not examined.
  if (!symbol || !symbol->ends_with(".US") || !side || (*side != "Buy" && *side != "Sell") || order_type != "LO" ||
      !quantity || !is_whole_positive(*quantity) || tif != "Day" || !price_ok || !text("outside_rth"))
    return refused(602001, "invalid order parameters");
  Order order;
  // Ids are handed out in sequence and sent as text; numbers this large exceed 2^53, so a client
  // reading them as doubles would lose digits.
  order.view.order_id = std::to_string(next_order_id_++);
  order.view.symbol = *symbol;
  order.view.side = *side;
  order.view.status = "NewStatus";
  order.view.quantity = std::stod(*quantity);
  order.view.price = price_it->get<std::string>();
  order.view.remark = text("remark").value_or("");
  order.view.client_request_id = client_request_id.value_or("");
  order.price = *positive_decimal(order.view.price);
  order.submitted_at = order.updated_at = std::to_string(now());
  // A script is consumed by one accepted order. Refused and repeated submissions return earlier
  // and leave it for the next.
  if (next_order_script_) {
    order.script = std::move(*next_order_script_);
    next_order_script_.reset();
  } else if (auto s = scripts_.find(*symbol); s != scripts_.end() && !s->second.empty()) {
    order.script = std::move(s->second.front());
    s->second.pop_front();
  } else {
    order.script.steps = {{"FilledStatus", order.view.quantity, std::nullopt}};
  }
  // Executed quantities never go down, so a cancellation keeps what had filled.
  if (order.script.on_cancel.empty()) order.script.on_cancel = {{"CanceledStatus", 0, std::nullopt}};
  orders_.push_back(std::move(order));
  // The order was moved into the list, so its id has to be read from the stored copy. Its status
  // is still "NewStatus", as submission takes no step.
  return ok({{"order_id", orders_.back().view.order_id}});
}

// The broker takes the id from the query; a body is not read, so a DELETE that carries the id
// only there cancels nothing.
RestAnswer BrokerRest::cancel(std::string_view query) {
  const std::string id = query_value(query, "order_id");
  if (id.empty()) return {400, "{\"code\":400000,\"message\":\"order_id is required\"}"};
  // Only submitted orders are searched, so the id of a seeded order is answered as not found.
  for (auto& order : orders_) {
    if (order.view.order_id != id) continue;
    // The fill is applied first and leaves the order in a final state, so the check below refuses
    // the cancel by itself. The script is cut to one step, so advance takes it whatever the pace.
    if (order.script.fill_at_cancel && !is_terminal_word(order.view.status)) {
      order.script.steps = {{"FilledStatus", order.view.quantity, std::nullopt}};
      order.step = 0;
      advance(order);
    }
    if (order.script.refuse_cancel || is_terminal_word(order.view.status))
      return refused(602023, "order cannot be cancelled");
    // Accepting only marks the order. It stays working, with its cash or shares held back, until
    // the next detail read takes the first cancel step.
    order.view.cancel_requested = true;
    return ok(ordered_json::object());
  }
  return refused(603001, "order not found");
}

}  // namespace fake_longbridge
