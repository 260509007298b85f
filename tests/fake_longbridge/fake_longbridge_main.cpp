// A runnable fake Longbridge for the browser runs and for manual checks: the OpenAPI origin (the
// authorization page, the token endpoint, the trading and asset routes) and the quote WebSocket
// of one US stock account, until it is told to quit.
//   fake_longbridge_server [--port N] [--quote-port N] [--client-id ID] [--cash USD]
//                          [--holding SYMBOL:QUANTITY:COST]... [--quote SYMBOL:PRICE]...
//                          [--clock-file PATH] [--positions-lag READS] [--drop-after-first-child]
//                          [--us-account] [--foreign-orders] [--broker-clock-skew SECONDS]
//                          [--rate-window-ms N]
// It prints its OpenAPI port on the first line. Symbols are written without ".US". --quote sets
// both the quote the WebSocket answers (in every session) and the mark the account is valued at.
// --clock-file names a file holding the milliseconds the test moved its clocks by: quotes, order
// times, the broker's day and the tokens' lifetimes are the machine clock plus that. The broker's
// trade limit (30 calls in any 30 s, 0.02 s apart, else HTTP 429) is kept on the machine's own
// steady clock; --rate-window-ms shortens its window (and the least spacing with it) for a browser
// test that runs weeks of calls in minutes, as VRL_TEST_LONGBRIDGE_RATE_WINDOW_MS does the
// command host's pacer.
// --positions-lag: fills reach the positions and balances replies only after that many further
// reads of each. With --drop-after-first-child the second order reaches the broker and stays
// working there, but from its acceptance on every request is dropped unanswered until "up".
// --us-account: the account is one of the broker's US data centre (its tokens begin with "us_",
// and a request reaches it only with "x-dc-region: us"). --foreign-orders: today's orders hold
// two orders of another client, one working (TSLA) with an empty updated_at and one rejected
// (AAPL) with updated_at "0". --broker-clock-skew: the trading engine's clock (its order times and
// its day) runs that many seconds ahead of the moved clock (behind when negative).
// Commands on standard input, one a line, each answered on one line:
//   positions             what the account holds now, as a JSON object, symbol to quantity
//   orders                every order submitted, as a JSON array in submission order
//   count METHOD PATH     how many requests of that route arrived
//   up | down             answer requests again, or drop every one unanswered
//   fill                  every working order fills (nobody is told)
//   reject-next           the next submission is refused with a broker error code
//   reject-at-broker [SYM]
//                         the next order (of SYM) is accepted, then rejected at the broker
//   lose-reply-at N       the N-th order from now on reaches the broker, but its answer is lost
//                         and the broker stays away (every request dropped) until "up"
//   fault KIND TIMES METHOD PATH
//                         the next TIMES requests of the route meet the fault (drop_before_head,
//                         drop_after_answer, stall, server_error, rate_limited, unauthorized)
//   reply TIMES METHOD PATH BODY
//                         the next TIMES requests of the route are answered 200 with BODY (the
//                         rest of the line)
//   quit                  end
// It ends when its standard input closes (its controller is gone).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "fake_longbridge/fake_longbridge.hpp"
#include "fake_longbridge/quote_gateway.hpp"
#include "support/fake_program.hpp"

namespace {

namespace fl = fake_longbridge;
using fake_program::number;
using fake_program::quoted;
using fake_program::split;

constexpr const char* TEST_CLIENT_ID = "3f2c9a4e-7b1d-4c8a-9e65-0d1f2a3b4c5d";  // the test profile's
constexpr const char* SUFFIX = ".US";

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "fake_longbridge_server: %s\n", problem.c_str());
  std::exit(2);
}

std::string bare(const std::string& symbol) {
  return symbol.ends_with(SUFFIX) ? symbol.substr(0, symbol.size() - 3) : symbol;
}

std::optional<fl::Fault> fault_named(const std::string& name) {
  static const std::map<std::string, fl::Fault> names{{"drop_before_head", fl::Fault::drop_before_head},
                                                      {"drop_after_answer", fl::Fault::drop_after_answer},
                                                      {"stall", fl::Fault::stall},
                                                      {"server_error", fl::Fault::server_error},
                                                      {"rate_limited", fl::Fault::rate_limited},
                                                      {"unauthorized", fl::Fault::unauthorized}};
  const auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// An order that the broker accepted and keeps working until told otherwise.
fl::OrderScript working() { return {{{"NewStatus", 0, std::nullopt}}, {}, false, false}; }

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 18795;
  std::uint16_t quote_port = 18797;
  std::string client_id = TEST_CLIENT_ID;
  double cash = 100'000;
  std::string clock_file;
  int positions_lag = 0;
  long long rate_window_ms = 0;
  bool drop_after_first_child = false;
  bool us_account = false;
  bool foreign_orders = false;
  std::int64_t broker_clock_skew = 0;
  std::vector<fl::Holding> holdings;
  std::map<std::string, std::string> quotes;  // bare symbol -> price text
  for (const auto& [name, value] :
       fake_program::options(argc, argv, {"--drop-after-first-child", "--us-account", "--foreign-orders"}, usage)) {
    if (name == "--drop-after-first-child") drop_after_first_child = true;
    else if (name == "--us-account") us_account = true;
    else if (name == "--foreign-orders") foreign_orders = true;
    else if (name == "--broker-clock-skew") broker_clock_skew = std::atoll(value.c_str());
    else if (name == "--port") port = static_cast<std::uint16_t>(std::atoi(value.c_str()));
    else if (name == "--quote-port") quote_port = static_cast<std::uint16_t>(std::atoi(value.c_str()));
    else if (name == "--client-id") client_id = value;
    else if (name == "--cash") cash = std::atof(value.c_str());
    else if (name == "--clock-file") clock_file = value;
    else if (name == "--positions-lag") positions_lag = std::atoi(value.c_str());
    else if (name == "--rate-window-ms") rate_window_ms = std::atoll(value.c_str());
    else if (name == "--holding") {
      const auto parts = split(value, ':');
      if (parts.size() != 3) usage("--holding is SYMBOL:QUANTITY:COST");
      holdings.push_back({parts[0] + SUFFIX, std::atof(parts[1].c_str()), std::nullopt, std::atof(parts[2].c_str())});
    } else if (name == "--quote") {
      const auto parts = split(value, ':');
      if (parts.size() != 2) usage("--quote is SYMBOL:PRICE");
      quotes[parts[0]] = parts[1];
    } else {
      usage("unknown option " + name);
    }
  }

  const auto moved_seconds = [clock_file] { return fake_program::moved_unix_seconds(clock_file); };
  fl::FakeLongbridge::Options options{port, client_id, std::nullopt};
  options.clock = moved_seconds;
  fl::FakeLongbridge broker(std::move(options));
  broker.set_us_account(us_account);
  if (rate_window_ms > 0) broker.limit().set_window(std::chrono::milliseconds(rate_window_ms));
  fl::FakeQuoteGateway::Options quote_options;
  quote_options.broker = &broker;
  quote_options.port = quote_port;
  quote_options.clock = moved_seconds;
  fl::FakeQuoteGateway quote_gateway(std::move(quote_options));

  auto& rest = broker.broker();
  rest.set_clock([moved_seconds, broker_clock_skew] { return moved_seconds() + broker_clock_skew; });
  if (foreign_orders) {
    rest.seed({.order_id = "9001", .symbol = "TSLA.US", .side = "Buy", .status = "NewStatus", .quantity = "3",
               .price = "180.00", .remark = "placed in the broker's app", .updated_at = ""});
    rest.seed({.order_id = "9002", .symbol = "AAPL.US", .side = "Sell", .status = "RejectedStatus", .quantity = "2",
               .price = "190.00", .updated_at = "0"});
  }
  rest.set_cash(cash);
  rest.set_lag(positions_lag, positions_lag);
  for (const auto& holding : holdings) rest.add_holding(holding);
  for (const auto& [symbol, price] : quotes) {
    rest.set_mark(symbol + SUFFIX, std::atof(price.c_str()));
    // The same price in every session, so that a run outside the regular hours is priced too.
    quote_gateway.script(symbol + SUFFIX, {{price, 0}, fl::ScriptedPrice{price, 0}, fl::ScriptedPrice{price, 0},
                                           fl::ScriptedPrice{price, 0}});
  }
  if (drop_after_first_child) {
    // Once the first order is in, the next one keeps working at the broker...
    broker.after("POST /v1/trade/order", 1, [&rest] { rest.script_next_order(working()); });
    // ...and the line goes dead right behind the second order's acceptance.
    broker.after("POST /v1/trade/order", 2, [&broker] { broker.set_down(true); });
  }

  std::printf("%u\n", broker.port());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    const auto words = split(line, ' ');
    const std::string command = words.empty() ? "" : words[0];
    if (command == "quit") break;
    if (command == "positions") {
      std::map<std::string, double> held;
      for (const auto& h : holdings) held[bare(h.symbol)] += h.quantity;
      for (const auto& o : rest.orders())
        held[bare(o.symbol)] += o.side == "Buy" ? o.executed_quantity : -o.executed_quantity;
      std::string out = "{";
      for (const auto& [symbol, quantity] : held)
        if (quantity != 0) out += (out.size() > 1 ? "," : "") + quoted(symbol) + ":" + number(quantity);
      std::printf("%s}\n", out.c_str());
    } else if (command == "orders") {
      std::string out = "[";
      for (const auto& o : rest.orders())
        out += (out.size() > 1 ? "," : "") + std::string("{\"orderId\":") + quoted(o.order_id) +
               ",\"symbol\":" + quoted(bare(o.symbol)) + ",\"side\":" + quoted(o.side) +
               ",\"quantity\":" + number(o.quantity) + ",\"executedQuantity\":" + number(o.executed_quantity) +
               ",\"price\":" + quoted(o.price) + ",\"status\":" + quoted(o.status) + ",\"remark\":" + quoted(o.remark) +
               ",\"clientRequestId\":" + quoted(o.client_request_id) + "}";
      std::printf("%s]\n", out.c_str());
    } else if (command == "count" && words.size() == 3) {
      std::printf("%zu\n", broker.count(words[1] + " " + words[2]));
    } else if (command == "up" || command == "down") {
      broker.set_down(command == "down");
      std::printf("ok\n");
    } else if (command == "fill") {
      rest.fill_working();
      std::printf("ok\n");
    } else if (command == "reject-next") {
      rest.refuse_submissions(602012);
      std::printf("ok\n");
    } else if (command == "reject-at-broker" && words.size() <= 2) {
      const fl::OrderScript rejected{{{"RejectedStatus", 0, std::nullopt}}, {}, false, false};
      if (words.size() == 2) rest.script(words[1] + SUFFIX, rejected);
      else rest.script_next_order(rejected);
      std::printf("ok\n");
    } else if (command == "lose-reply-at" && words.size() == 2 && std::atoi(words[1].c_str()) > 0) {
      // The n-th order from now on is carried out, but its answer never leaves, and from then on
      // the broker is away until "up".
      const std::size_t nth = static_cast<std::size_t>(std::atoi(words[1].c_str()));
      const auto lose = [&broker] { broker.fault("POST /v1/trade/order", fl::Fault::drop_after_answer_then_down); };
      if (nth == 1) lose();
      else broker.after("POST /v1/trade/order", broker.count("POST /v1/trade/order") + nth - 1, lose);
      std::printf("ok\n");
    } else if (command == "reply" && words.size() >= 5 && std::atoi(words[1].c_str()) > 0) {
      std::size_t body = 0;
      for (int spaces = 0; spaces < 4; ++spaces) body = line.find(' ', body) + 1;
      rest.raw_reply(words[2] + " " + words[3], line.substr(body), std::atoi(words[1].c_str()));
      std::printf("ok\n");
    } else if (command == "fault" && words.size() == 5 && fault_named(words[1])) {
      broker.fault(words[3] + " " + words[4], *fault_named(words[1]), std::atoi(words[2].c_str()));
      std::printf("ok\n");
    } else {
      std::printf("unknown command\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
