// The fake Longbridge's trading and asset REST routes: an account whose cash and positions change
// when orders fill (positions and balances can lag the fills by a number of reads), an order
// engine whose orders walk scripted status sequences one detail read at a time (or one step per
// span of the broker's clock), idempotent submissions keyed by the client request id for 10
// minutes (then the id is forgotten, as the broker documents), pre-seeded orders (duplicate remarks, raw objects
// the client must refuse) and raw replies for any route.
//
// The broker's day is the New York calendar date, on its clock: today's orders are those
// submitted today, so the list starts empty each day; the orders of earlier days are served by
// the history route only, a page at a time ("has_more" when the asked time holds more), newest
// first. A day order still working at its close (20:00 New York time on the day it trades for,
// the next date for one submitted from 20:00 on) expires there. An order it rejects carries
// updated_at "0": the broker writes no time for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_longbridge {

struct Holding {
  std::string symbol;  // as the broker writes it: "AAPL.US", "700.HK"
  double quantity = 0;
  std::optional<double> available_quantity;  // none: the key is left out
  double cost_price = 0;
  std::string currency = "USD";
  std::string channel = "lb";  // the account channel entry it is listed under
};

// One state of an order. executed_price none: the order's submitted price.
struct OrderStep {
  std::string status;
  double executed_quantity = 0;
  std::optional<double> executed_price;
};

// What an order goes through: `steps` one per detail read after submission (the last one
// stays), `on_cancel` one per detail read after a cancellation was accepted.
struct OrderScript {
  std::vector<OrderStep> steps;
  std::vector<OrderStep> on_cancel;
  bool refuse_cancel = false;  // the cancel is answered with a non-zero code
  // The order fills completely just as the cancel arrives, so the broker refuses to cancel it.
  bool fill_at_cancel = false;
  // Above 0: the steps follow the broker's clock instead of the reads, the first at submission and
  // each next one this many seconds later, however often the order is read.
  std::int64_t seconds_per_step = 0;
};

// An order that exists before the test starts, written into today's orders and its detail.
struct SeededOrder {
  std::string order_id;
  std::string symbol = "AAPL.US";
  std::string side = "Buy";
  std::string status = "NewStatus";
  std::string quantity = "10";
  std::string executed_quantity = "0";
  std::string price = "100.00";
  std::string executed_price = "0";
  std::string remark;
  std::string submitted_at = "1700000000";
  std::string updated_at = "1700000000";
  std::optional<std::string> raw_object;  // sent instead of the fields above, as is
  // An order of an earlier day: served by the history route by its submitted_at, not today.
  bool earlier_day = false;
};

// An order the fake holds: what was submitted and where its script stands.
struct OrderView {
  std::string order_id;
  std::string symbol;
  std::string side;
  std::string status;
  double quantity = 0;
  double executed_quantity = 0;
  std::string price;  // the submitted price text, "" for none
  std::string remark;
  std::string client_request_id;
  bool cancel_requested = false;
};

struct RestAnswer {
  unsigned status = 200;
  std::string body;
};

class BrokerRest {
 public:
  // The account before any fill.
  void set_cash(double usd);
  void add_holding(Holding holding);
  // The mark price a symbol is valued at in net assets (default: its cost price).
  void set_mark(std::string symbol, double price);
  // Other currencies' balance entries listed before the USD one, as the broker may.
  void add_foreign_balance(std::string currency, double net_assets);
  // Fills reach the positions reply (and the balances reply) only after this many further reads
  // of that route.
  void set_lag(int positions_reads, int balances_reads);
  // Fills reach the positions and balances replies only this many seconds of the broker's clock
  // after they happened (as well as after the reads above).
  void set_lag_seconds(std::int64_t seconds);

  // The next submitted order of this broker symbol follows the script; without one an order
  // fills completely at its price on its first detail read.
  void script(std::string symbol, OrderScript script);
  // The next submitted order, of whatever symbol, follows this script (before any of its symbol).
  void script_next_order(OrderScript script);
  void seed(SeededOrder order);
  // The next `times` answers of the route ("GET /v1/asset/stock") are this body with 200.
  void raw_reply(std::string route, std::string body, int times = 1);
  // Submissions are answered with this code and no order is made.
  void refuse_submissions(std::int64_t code, int times = 1);
  // The clock the fake stamps orders with (Unix seconds); by default the real time.
  void set_time(std::int64_t unix_seconds);
  void set_clock(std::function<std::int64_t()> clock);
  // Every working order fills completely at its price now; nobody is told.
  void fill_working();
  // The most orders one history answer holds (the broker's is 1000).
  void set_history_page_size(std::size_t orders);

  std::vector<OrderView> orders() const;
  // How many submissions were answered with the order of an earlier client request id.
  int repeated_submissions() const;

  // One REST request that passed the bearer check.
  RestAnswer answer(std::string_view method, std::string_view target, std::string_view body);

 private:
  struct Order {
    OrderView view;
    OrderScript script;
    double price = 0;
    double executed_value = 0;  // shares times their fill prices
    std::string submitted_at;
    std::string updated_at;
    std::size_t step = 0;
    std::size_t cancel_step = 0;
  };
  struct Fill {
    std::string symbol;
    double quantity = 0;  // signed: buys add, sells take away
    double price = 0;
    int positions_reads_left = 0;
    int balances_reads_left = 0;
    std::int64_t visible_at = 0;  // Unix seconds
  };

  RestAnswer balances();
  RestAnswer positions();
  RestAnswer today_orders(std::string_view query);
  RestAnswer history_orders(std::string_view query);
  void expire_closed_days();
  RestAnswer order_detail(std::string_view query);
  RestAnswer submit(std::string_view body);
  RestAnswer cancel(std::string_view query);
  void advance(Order& order);
  void take_step(Order& order);
  static SeededOrder texts_of(const Order& order);
  double working_remainder(std::string_view symbol, std::string_view side) const;
  std::int64_t now() const;

  mutable std::mutex mutex_;
  double cash_ = 100'000;
  std::vector<Holding> holdings_;
  std::map<std::string, double> marks_;
  std::vector<std::pair<std::string, double>> foreign_balances_;
  int positions_lag_ = 0;
  int balances_lag_ = 0;
  std::int64_t lag_seconds_ = 0;
  std::map<std::string, std::deque<OrderScript>> scripts_;
  std::optional<OrderScript> next_order_script_;
  std::vector<SeededOrder> seeded_;
  std::vector<Order> orders_;
  std::map<std::string, std::deque<std::string>> raw_replies_;
  std::deque<std::int64_t> submission_refusals_;
  std::vector<Fill> fills_;
  std::optional<std::int64_t> time_;
  std::function<std::int64_t()> clock_;
  std::uint64_t next_order_id_ = 701'000'000'000'000'001;
  int repeated_submissions_ = 0;
  std::size_t history_page_size_ = 1000;
};

}  // namespace fake_longbridge
