// A progress channel that the page created for one call. The page's bridge passes it inside the
// arguments as {"__vrlChannel": <id>}; messages sent on it reach the page in order. The command
// table hands it to the work as a progress sink.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/progress.hpp"
#include "base/record_fields.hpp"
#include "shell/shell.hpp"

namespace shell {

inline constexpr std::string_view CHANNEL_KEY = "__vrlChannel";

struct ChannelRef {
  std::uint64_t id = 0;
};

class ProgressChannel : public progress::Sink {
 public:
  ProgressChannel() = default;
  ProgressChannel(Shell* shell, std::uint64_t id) : shell_(shell), id_(id) {}

  std::expected<void, std::string> send(const OrderedJson& message) const override {
    if (shell_ == nullptr) return std::unexpected(std::string("progress channel is closed"));
    return shell_->send_channel(id_, message);
  }
  std::uint64_t id() const { return id_; }

 private:
  Shell* shell_ = nullptr;
  std::uint64_t id_ = 0;
};

}  // namespace shell

// Read from the page's arguments and written back, in channel.cpp.
template <>
struct records::Codec<shell::ChannelRef> {
  static std::expected<shell::ChannelRef, std::string> read(const nlohmann::json& v);
  static nlohmann::ordered_json write(const shell::ChannelRef& c);
};
