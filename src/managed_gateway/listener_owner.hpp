// Who listens on a loopback TCP port, as the system shows it in /proc: the owner of each
// listening socket, and whether a given process holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <sys/types.h>
#include <vector>

namespace managed_gateway::listener_owner {

struct Listener {
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

// Every listening socket that a connection to 127.0.0.1 at `port` can reach (IPv4 bound to
// 127.0.0.1 or to any address; IPv6 bound to ::ffff:127.0.0.1, ::ffff:0.0.0.0 or ::). None when
// neither socket table can be read.
[[nodiscard]] std::optional<std::vector<Listener>> loopback_listeners(std::uint16_t port);

// The inodes of the sockets the process holds open; none when its descriptors cannot be listed.
[[nodiscard]] std::optional<std::set<std::uint64_t>> socket_inodes(pid_t pid);

// There is a listener on the port, and every one of them belongs to `uid` and is held by `pid`.
[[nodiscard]] bool held_by(std::uint16_t port, uid_t uid, pid_t pid);

}  // namespace managed_gateway::listener_owner
