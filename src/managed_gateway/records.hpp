// The managed gateway's records: what it stores under its root directory and shows the page.
// The commands (commands.hpp) take and answer them under the same names in `managed_gateway`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record_fields.hpp"

namespace managed_gateway::state {

inline constexpr std::string_view MODE_PAPER = "paper";
inline constexpr std::string_view MODE_LIVE = "live";
inline constexpr std::uint16_t LIVE_PORT = 4001;
inline constexpr std::uint16_t PAPER_PORT = 4002;

inline constexpr std::string_view PHASE_STOPPED = "stopped";
inline constexpr std::string_view PHASE_STARTING = "starting";
inline constexpr std::string_view PHASE_RECOVERING = "recovering";

// The API port follows from the mode text alone: only exactly "live" is the live port.
[[nodiscard]] std::uint16_t port_of(std::string_view mode);

struct Config {
  std::string gatewayPath;
  std::string mode{MODE_PAPER};
  bool enabled = false;
  bool desiredRunning = false;
  bool credentialsSaved = false;
  bool acceptPaperNotice = false;

  static constexpr std::string_view record_name = "Config";
  static constexpr auto fields() {
    return std::tuple{records::field("gatewayPath", &Config::gatewayPath), records::field("mode", &Config::mode),
                      records::field("enabled", &Config::enabled),
                      records::field("desiredRunning", &Config::desiredRunning),
                      records::defaulted("credentialsSaved", &Config::credentialsSaved),
                      records::defaulted("acceptPaperNotice", &Config::acceptPaperNotice)};
  }
  bool operator==(const Config&) const = default;
};

struct Status {
  std::string phase;
  std::string mode;
  std::uint16_t port = 0;
  bool readonlyVerified = false;
  bool apiSessionReady = false;
  std::uint64_t checkedAt = 0;
  std::optional<std::string> accountSuffix;

  static constexpr std::string_view record_name = "Status";
  static constexpr bool write_null_optionals = true;
  static constexpr auto fields() {
    return std::tuple{records::field("phase", &Status::phase), records::field("mode", &Status::mode),
                      records::field("port", &Status::port),
                      records::field("readonlyVerified", &Status::readonlyVerified),
                      records::field("apiSessionReady", &Status::apiSessionReady),
                      records::field("checkedAt", &Status::checkedAt),
                      records::field("accountSuffix", &Status::accountSuffix)};
  }
  bool operator==(const Status&) const = default;
};

struct View {
  Config config;
  Status status;
  std::vector<std::string> detectedPaths;

  static constexpr std::string_view record_name = "View";
  static constexpr auto fields() {
    return std::tuple{records::field("config", &View::config), records::field("status", &View::status),
                      records::field("detectedPaths", &View::detectedPaths)};
  }
  bool operator==(const View&) const = default;
};

struct Credentials {
  std::string username;
  std::string password;
  std::string totp;

  static constexpr std::string_view record_name = "Credentials";
  static constexpr auto fields() {
    return std::tuple{records::field("username", &Credentials::username),
                      records::field("password", &Credentials::password),
                      records::defaulted("totp", &Credentials::totp)};
  }
  bool operator==(const Credentials&) const = default;
};

// A fresh status of the configuration's mode: flags false, no account, checked now (0 when the
// clock reads before 1970).
[[nodiscard]] Status new_status(const Config& config, std::string_view phase);

// Compact JSON, keys in record order; none when a text is not UTF-8 (JSON cannot carry it).
[[nodiscard]] std::optional<std::string> to_text(const Config& config);
[[nodiscard]] std::optional<std::string> to_text(const Status& status);
[[nodiscard]] std::optional<std::string> to_text(const Credentials& credentials);

}  // namespace managed_gateway::state
