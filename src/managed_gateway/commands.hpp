// The four managed-gateway commands of the page. Each answers the View of the root, or an error
// code the page shows through its own text table.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "managed_gateway/control.hpp"
#include "managed_gateway/records.hpp"

namespace managed_gateway {

using state::Config;
using state::Credentials;
using state::Status;
using state::View;

inline constexpr std::string_view GATEWAY_IS_STILL_STOPPING = "gateway_is_still_stopping";
inline constexpr std::string_view STOP_GATEWAY_BEFORE_CHANGING_SETTINGS = "stop_gateway_before_changing_settings";

using WatchdogStarter = std::function<std::expected<void, std::string>(const std::filesystem::path& root)>;

// Stores the page's settings (enabled, not meant to run) and, when given, the credentials of
// their mode, which must then load. Refused while an agent still answers, while the gateway is
// meant to run, or while another program serves the mode's API port. Sets READONLY.
[[nodiscard]] std::expected<View, std::string> managed_gateway_save(const Config& settings,
                                                                    const std::optional<Credentials>& credentials);
// Marks the stored configuration meant to run, publishes "starting" and starts the watchdog; the
// supervisor does the rest. Already meant to run: only the view.
[[nodiscard]] std::expected<View, std::string> managed_gateway_start();
[[nodiscard]] std::expected<View, std::string> managed_gateway_stop();
[[nodiscard]] std::expected<View, std::string> managed_gateway_status();

// The same on a given root (none: ROOT is unset), for the commands above and their tests.
[[nodiscard]] std::expected<View, std::string> save_at(const std::optional<std::filesystem::path>& root,
                                                       Config settings,
                                                       const std::optional<Credentials>& credentials);
[[nodiscard]] std::expected<View, std::string> start_at(const std::optional<std::filesystem::path>& root,
                                                        const WatchdogStarter& start = start_watchdog);
[[nodiscard]] std::expected<View, std::string> stop_at(const std::optional<std::filesystem::path>& root);
[[nodiscard]] std::expected<View, std::string> status_at(const std::optional<std::filesystem::path>& root);

}  // namespace managed_gateway
