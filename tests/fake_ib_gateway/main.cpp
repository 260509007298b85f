// A runnable fake IB Gateway for the browser and window runs and for manual checks: serves one
// paper account until it is told to quit.
//   fake_ib_gateway [--port N] [--account ID] [--server-version V] [--next-order-id N]
//                   [--cash USD] [--contract SYMBOL:CONID:PRIMARY]... [--quote SYMBOL:BID:ASK]...
//                   [--position SYMBOL:QUANTITY:AVERAGE_COST]... [--clock-file PATH]
//                   [--stock-value USD] [--net-liquidation USD] [--drop-after-first-child]
// The stock value and the net liquidation default to the positions at the quotes' mid plus the
// cash; an account carried over from another run gives the figures it had. It prints its port on
// the first line. --clock-file names a file holding the milliseconds the test moved its clocks
// by; the server time is the machine clock plus that. With
// --drop-after-first-child the second order reaches the broker and stays working there, but the
// connection closes before any report of it is sent, and the gateway stays down until "up".
// Commands on standard input, one a line, each answered on one line:
//   positions   the stock positions as a JSON object, symbol to quantity
//   placed      every placeOrder received, as a JSON array of {orderId, action, symbol, quantity}
//   account     the account as the options that start a gateway on it again take it, as a JSON
//               object {cash, stockValue, netLiquidation, nextOrderId, positions: [SYMBOL:QUANTITY:COST]}
//   up | down   serve connections again, or close them all and refuse new ones
//   fill        every working order fills (nobody is told; the executions remain)
//   drop-at N   as --drop-after-first-child, for the N-th order placed from now on
//   cancel-at N the N-th order placed from now on is accepted, then cancelled with nothing filled
//   new-day     the broker's day rolls over: its execution and completed-order lists (which hold
//               one day only) start empty, and day orders still working are gone
//   ledger-only on | off   send the account's per-currency ledger rows alone (no account-level
//               values: no buying power, margins, cushion or day trades), or every row again
//   quit        end
// It ends when its standard input closes (its controller is gone).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fake_ib_gateway/fake_ib_gateway.hpp"
#include "support/fake_program.hpp"

namespace {

using fake_program::number;
using fake_program::quoted;
using fake_program::split;

[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(stderr, "fake_ib_gateway: %s\n", problem.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string account = "DU1234567";
  int version = 176;
  std::int64_t next_order_id = 1;
  double cash = 50000;
  std::optional<double> stock_value_given;
  std::optional<double> net_liquidation_given;
  std::string clock_file;
  bool drop_after_first_child = false;
  std::map<std::string, fake_ib::Contract> contracts;
  std::map<std::string, std::pair<double, double>> quotes;
  std::vector<std::vector<std::string>> positions;
  for (const auto& [name, value] : fake_program::options(argc, argv, {"--drop-after-first-child"}, usage)) {
    if (name == "--drop-after-first-child") drop_after_first_child = true;
    else if (name == "--port") port = static_cast<std::uint16_t>(std::atoi(value.c_str()));
    else if (name == "--account") account = value;
    else if (name == "--server-version") version = std::atoi(value.c_str());
    else if (name == "--next-order-id") next_order_id = std::atoll(value.c_str());
    else if (name == "--cash") cash = std::atof(value.c_str());
    else if (name == "--stock-value") stock_value_given = std::atof(value.c_str());
    else if (name == "--net-liquidation") net_liquidation_given = std::atof(value.c_str());
    else if (name == "--clock-file") clock_file = value;
    else if (name == "--contract") {
      const auto parts = split(value, ':');
      if (parts.size() != 3) usage("--contract is SYMBOL:CONID:PRIMARY");
      fake_ib::Contract c;
      c.symbol = parts[0];
      c.con_id = std::atoll(parts[1].c_str());
      c.primary_exchange = parts[2];
      contracts[c.symbol] = c;
    } else if (name == "--quote") {
      const auto parts = split(value, ':');
      if (parts.size() != 3) usage("--quote is SYMBOL:BID:ASK");
      quotes[parts[0]] = {std::atof(parts[1].c_str()), std::atof(parts[2].c_str())};
    } else if (name == "--position") {
      const auto parts = split(value, ':');
      if (parts.size() != 3) usage("--position is SYMBOL:QUANTITY:AVERAGE_COST");
      positions.push_back(parts);
    } else {
      usage("unknown option " + name);
    }
  }

  fake_ib::FakeIbGateway gateway(port);
  gateway.set_managed_accounts({account});
  gateway.set_server_version(version);
  gateway.set_next_order_id(next_order_id);
  if (!clock_file.empty()) {
    gateway.set_server_time_source([clock_file] { return fake_program::moved_unix_seconds(clock_file); });
  } else {
    gateway.set_server_time(std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch()).count());
  }
  for (const auto& [symbol, contract] : contracts) gateway.set_contract_details(symbol, {contract});
  for (const auto& [symbol, quote] : quotes) {
    fake_ib::MarketDataScript script;
    script.ticks = {{1, quote.first}, {2, quote.second}, {4, (quote.first + quote.second) / 2}};
    gateway.set_market_data(symbol, 1, script);
  }
  double stock_value = 0;
  for (const auto& p : positions) {
    const auto contract = contracts.find(p[0]);
    if (contract == contracts.end()) usage("a position needs the --contract of " + p[0]);
    const double quantity = std::atof(p[1].c_str());
    gateway.add_position({account, contract->second, quantity, std::atof(p[2].c_str())});
    if (auto quote = quotes.find(p[0]); quote != quotes.end())
      stock_value += quantity * (quote->second.first + quote->second.second) / 2;
  }
  fake_ib::AccountBook book;
  book.account = account;
  book.cash_usd = cash;
  book.stock_value_usd = stock_value_given.value_or(stock_value);
  book.net_liquidation_usd = net_liquidation_given.value_or(cash + stock_value);
  gateway.set_account_book(book);
  if (drop_after_first_child) {
    gateway.lose_order_and_drop(2);
    gateway.set_down_on_drop(true);
  }

  std::printf("%u\n", gateway.port());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    if (line == "positions") {
      std::map<std::string, double> held;
      for (const auto& p : gateway.positions())
        if (p.contract.sec_type == "STK") held[p.contract.symbol] += p.position;
      std::string out = "{";
      for (const auto& [symbol, quantity] : held) out += (out.size() > 1 ? "," : "") + quoted(symbol) + ":" + number(quantity);
      std::printf("%s}\n", out.c_str());
    } else if (line == "placed") {
      std::string out = "[";
      for (const auto& r : gateway.requests(3)) {
        // placeOrder fields: id, order id, contract id, symbol, ..., action (16), quantity (17).
        const auto field = [&](std::size_t i) { return i < r.fields.size() ? r.fields[i] : std::string{}; };
        out += (out.size() > 1 ? "," : "") + std::string("{\"orderId\":") + field(1) + ",\"symbol\":" + quoted(field(3)) +
               ",\"action\":" + quoted(field(16)) + ",\"quantity\":" + field(17) + "}";
      }
      std::printf("%s]\n", out.c_str());
    } else if (line == "account") {
      // Every digit, so the gateway started again on these figures answers the same account.
      const auto exact = [](double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.17g", value);
        return std::string(text);
      };
      const auto book = gateway.account_book();
      std::string held = "[";
      for (const auto& p : gateway.positions())
        if (p.contract.sec_type == "STK")
          held += (held.size() > 1 ? "," : "") + quoted(p.contract.symbol + ":" + exact(p.position) + ":" + exact(p.average_cost));
      std::printf("{\"cash\":%s,\"stockValue\":%s,\"netLiquidation\":%s,\"nextOrderId\":%lld,\"positions\":%s]}\n", exact(book.cash_usd).c_str(),
                  exact(book.stock_value_usd).c_str(), exact(book.net_liquidation_usd).c_str(), static_cast<long long>(gateway.next_order_id()), held.c_str());
    } else if (line == "fill") {
      gateway.fill_open_orders();
      std::printf("ok\n");
    } else if (line.rfind("drop-at ", 0) == 0) {
      gateway.lose_later_order_and_drop(std::atoi(line.c_str() + 8));
      gateway.set_down_on_drop(true);
      std::printf("ok\n");
    } else if (line.rfind("cancel-at ", 0) == 0) {
      gateway.cancel_later_order_unfilled(std::atoi(line.c_str() + 10));
      std::printf("ok\n");
    } else if (line == "new-day") {
      gateway.start_new_day();
      std::printf("ok\n");
    } else if (line == "ledger-only on" || line == "ledger-only off") {
      auto changed = gateway.account_book();
      changed.account_level_rows = line == "ledger-only off";
      gateway.set_account_book(changed);
      std::printf("ok\n");
    } else if (line == "up" || line == "down") {
      gateway.set_down(line == "down");
      std::printf("ok\n");
    } else {
      std::printf("unknown command\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
