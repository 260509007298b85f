// What the rest of the program uses of the managed IB Gateway.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/records.hpp"

namespace managed_gateway {

inline constexpr std::string_view UNAVAILABLE = "gateway_manager_unavailable";

// True while the local IB Gateway is managed with its API in read-only mode; the Interactive
// Brokers execution reads it before every run and refuses orders while it is set.
extern std::atomic<bool> READONLY;

struct Config {
  records::Json value;
};
struct Credentials {
  records::Json value;
};

// Runs a watchdog or headless paper-gateway mode when the command line asks for one; true when
// it did (the process then ends without a window).
[[nodiscard]] bool background_mode(int argc, char** argv);

// Takes up the managed gateway kept under the application's data directory.
[[nodiscard]] std::expected<void, std::string> install(const std::filesystem::path& data_directory);
void explicit_quit();
[[nodiscard]] bool root_is_set();

[[nodiscard]] std::expected<records::OrderedJson, std::string> managed_gateway_save(
    const Config& settings, const std::optional<Credentials>& credentials);
[[nodiscard]] std::expected<records::OrderedJson, std::string> managed_gateway_start();
[[nodiscard]] std::expected<records::OrderedJson, std::string> managed_gateway_stop();
// The View of the root directory; only called when root_is_set().
[[nodiscard]] records::OrderedJson view_of_root();

// Before every account snapshot: passes unless a managed gateway is meant to run and is not
// ready for a verified read-only connection at this host and port.
[[nodiscard]] std::expected<void, std::string> check_connection(const std::string& host, std::uint16_t port);

}  // namespace managed_gateway

template <>
struct records::Codec<managed_gateway::Config> {
  static std::expected<managed_gateway::Config, std::string> read(const Json& v) {
    if (!v.is_object() && !v.is_array()) return std::unexpected(invalid_type(v, "struct Config"));
    return managed_gateway::Config{v};
  }
};

template <>
struct records::Codec<managed_gateway::Credentials> {
  static std::expected<managed_gateway::Credentials, std::string> read(const Json& v) {
    if (!v.is_object() && !v.is_array()) return std::unexpected(invalid_type(v, "struct Credentials"));
    return managed_gateway::Credentials{v};
  }
};
