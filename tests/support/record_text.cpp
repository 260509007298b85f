/*
 * Holds the bodies of the two templates that the header only declares, and instantiates them for
 * the listed record types. The tests link against these instantiations, so a new record type needs
 * a line here. Writing and reading are listed apart: a type in one list is not thereby available
 * in the other.
 */
#include "support/record_text.hpp"

#include "base/records.hpp"
#include "ibkr/snapshot.hpp"
#include "ibkr/submit.hpp"
#include "lib/native_schedule.hpp"
#include "longbridge/submit.hpp"
#include "managed_gateway/records.hpp"
#include "planning/broker_records.hpp"
#include "planning/execution_request.hpp"
#include "planning/external_plan.hpp"
#include "planning/market_clock.hpp"

namespace test_support {

template <class T>
JsonValue written(const T& record) {
  return JsonValue(records::write(record));
}

template <class T>
std::expected<T, std::string> read_record(std::string_view text) {
  // Text that cannot be read comes back as the error of the expected value, for the test to check.
  return records::read_text<T>(text);
}

// The records the tests write, room by room.
template JsonValue written(const planning::BrokerOpenOrder&);
template JsonValue written(const planning::BrokerPosition&);
template JsonValue written(const planning::ExternalExecutionChild&);
template JsonValue written(const planning::IbkrExecutionRequest&);
template JsonValue written(const planning::MarketClock&);
template JsonValue written(const planning::Quote&);
template JsonValue written(const planning::PreparedExternalExecution&);
template JsonValue written(const planning::TradingSession&);
template JsonValue written(const ibkr::IbkrSnapshot&);
// A vector is a type of its own: the line for the single order does not cover it.
template JsonValue written(const std::vector<planning::BrokerOpenOrder>&);
template JsonValue written(const ibkr::BrokerOrderReceipt&);
template JsonValue written(const longbridge::LongbridgeOrderReceipt&);
template JsonValue written(const managed_gateway::state::View&);
template JsonValue written(const native_schedule::NativeScheduleTick&);

// The records the tests read.
template std::expected<planning::IbkrExecutionRequest, std::string> read_record(std::string_view);
// T is deduced here from the return type. A caller's text says nothing about T, so a test has to
// name it, as in read_record<T>(text).
template std::expected<managed_gateway::state::Config, std::string> read_record(std::string_view);
template std::expected<managed_gateway::state::Credentials, std::string> read_record(std::string_view);
template std::expected<managed_gateway::state::Status, std::string> read_record(std::string_view);

}  // namespace test_support
