/*
 * Builds a fresh status from a configuration and the wall clock, and turns the stored records into
 * JSON text through one shared template that reports unencodable text as an empty optional.
 */
#include "managed_gateway/records.hpp"

#include <chrono>

#include "base/records.hpp"
#include "base/wall_clock.hpp"

namespace managed_gateway::state {

std::uint16_t port_of(std::string_view mode) { return mode == MODE_LIVE ? LIVE_PORT : PAPER_PORT; }

Status new_status(const Config& config, std::string_view phase) {
  const auto since_epoch = wall_clock::now().time_since_epoch();
  // The count stays signed until the sign test below; converted to unsigned first, -1 would become
  // a huge time.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return Status{.phase = std::string(phase),
                .mode = config.mode,
                .port = port_of(config.mode),
                .checkedAt = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0};
}

namespace {

template <class Record>
std::optional<std::string> compact(const Record& record) {
  // Only the type error that dump() throws for invalid UTF-8 is caught; a failed allocation still
  // reaches the caller.
  try {
    return records::write(record).dump();
  } catch (const records::OrderedJson::type_error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> to_text(const Config& config) { return compact(config); }
std::optional<std::string> to_text(const Status& status) { return compact(status); }
std::optional<std::string> to_text(const Credentials& credentials) { return compact(credentials); }

}  // namespace managed_gateway::state
