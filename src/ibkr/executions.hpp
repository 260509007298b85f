// Execution reports counted once each. A gateway may send a report again (on the order's stream
// and again in a requested list), and a correction arrives as the same execution id under its
// next revision ("….01" then "….02"): it replaces the execution it corrects. The order's fill is
// then the largest cumulative quantity counted, at that execution's average price, so a repeat of
// an earlier report never moves the fill or its average back.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "tws/messages.hpp"

namespace ibkr {

class ExecutionTally {
 public:
  // False when the report adds nothing: a repeat, or an older revision than one already counted.
  bool add(const tws::ExecutionDetails& execution);
  [[nodiscard]] std::optional<double> filled() const;
  [[nodiscard]] std::optional<double> average_price() const;

 private:
  struct Counted {
    std::string revision;
    std::optional<double> cumulative, average;
  };
  std::map<std::string, Counted> by_execution_;
  int unnamed_ = 0;
};

}  // namespace ibkr
