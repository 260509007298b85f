/*
 * Answers whether a loopback port is held by a given process, by joining two views in /proc. The
 * socket tables give the owner and inode of each listener on the port, and the process's
 * descriptor links give the inodes it has open; held_by requires every listener to match both the
 * user and those inodes. Lookups that fail outright are kept apart from empty results, and held_by
 * refuses on either. The views are read one after the other, so the answer describes a moment, not
 * a lasting state.
 */
#include "managed_gateway/listener_owner.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace managed_gateway::listener_owner {

namespace {

// Compared as text with the table's state column, so both digits and the upper case matter.
constexpr std::string_view LISTEN_STATE = "0A";

template <typename T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // check is what refuses "12x"; a value too large for T comes back as an error in ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The table prints an address as 32-bit words in the kernel's own byte order, so each word is
// put back into memory the same way to get the address's bytes.
std::optional<std::vector<std::uint8_t>> address_bytes(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 8) {
    const auto word = parse_number<std::uint32_t>(hex.substr(i, 8), 16);
    if (!word) return std::nullopt;
    std::array<std::uint8_t, 4> part{};
    std::memcpy(part.data(), &*word, 4);
    bytes.insert(bytes.end(), part.begin(), part.end());
  }
  return bytes;
}

bool reaches_loopback(const std::vector<std::uint8_t>& address) {
  static const std::vector<std::vector<std::uint8_t>> reachable{
      {127, 0, 0, 1},
      {0, 0, 0, 0},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0},
      std::vector<std::uint8_t>(16, 0),
  };
  for (const auto& candidate : reachable)
    if (candidate == address) return true;
  return false;
}

// Adds the table's listeners on the port; false when the table cannot be read.
bool read_table(const char* path, std::uint16_t port, std::vector<Listener>& out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != LISTEN_STATE) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    // The port is hexadecimal but already in readable order: "0100007F:0FA2" means port 4002, with
    // no byte swap needed.
    const auto local_port = parse_number<std::uint16_t>(std::string_view(local).substr(colon + 1), 16);
    const auto address = address_bytes(std::string_view(local).substr(0, colon));
    if (!local_port || *local_port != port || !address || !reaches_loopback(*address)) continue;
    const auto owner = parse_number<uid_t>(uid, 10);
    const auto node = parse_number<std::uint64_t>(inode, 10);
    // The row is recorded rather than skipped, since leaving it out would let held_by judge the
    // port by the remaining listeners alone.
    if (!owner || !node) {
      // A listener that cannot be told is one nobody can vouch for.
      out.push_back(Listener{.uid = static_cast<uid_t>(-1), .inode = 0});
      continue;
    }
    out.push_back(Listener{.uid = *owner, .inode = *node});
  }
  return true;
}

}  // namespace

std::optional<std::vector<Listener>> loopback_listeners(std::uint16_t port) {
  std::vector<Listener> found;
  const bool v4 = read_table("/proc/net/tcp", port, found);
  const bool v6 = read_table("/proc/net/tcp6", port, found);
  // One readable table is enough, as a kernel without IPv6 has no tcp6 file.
  if (!v4 && !v6) return std::nullopt;
  return found;
}

std::optional<std::set<std::uint64_t>> socket_inodes(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return std::nullopt;
  std::set<std::uint64_t> inodes;
  constexpr std::string_view prefix = "socket:[";
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    char target[128];
    const auto path = directory + "/" + entry->d_name;
    const auto length = ::readlink(path.c_str(), target, sizeof target);
    // A descriptor can close between the listing and this call, so a failed link is passed over.
    // readlink adds no terminating NUL, hence the explicit length below.
    if (length <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(length));
    if (!link.starts_with(prefix) || !link.ends_with("]")) continue;
    // For "socket:[12345]" the link has 14 characters and the prefix 8, so 14 - 8 - 1 leaves the 5
    // digits.
    if (const auto inode = parse_number<std::uint64_t>(link.substr(prefix.size(), link.size() - prefix.size() - 1), 10))
      inodes.insert(*inode);
  }
  ::closedir(listing);
  return inodes;
}

bool held_by(std::uint16_t port, uid_t uid, pid_t pid) {
  const auto listeners = loopback_listeners(port);
  if (!listeners || listeners->empty()) return false;
  const auto inodes = socket_inodes(pid);
  if (!inodes) return false;
  for (const auto& listener : *listeners)
    if (listener.uid != uid || !inodes->contains(listener.inode)) return false;
  return true;
}

}  // namespace managed_gateway::listener_owner
