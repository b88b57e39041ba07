#pragma once
// Who holds the other end of a loopback TCP connection. SO_PEERCRED answers this only for Unix
// sockets; for TCP the kernel's socket diagnostics (NETLINK_SOCK_DIAG with inet_diag, as
// `ss -e` uses) give the uid that owns the peer's socket.
#include <sys/types.h>

#include <optional>

namespace tuq {

// The uid owning the socket at the far end of the connected IPv4 TCP socket `fd`, when that
// socket is on this host and still held open by a process. None when it cannot be told: not
// found, already closed (a closed socket no longer reports its owner), or the query failed.
std::optional<uid_t> tcp_peer_uid(int fd);

}  // namespace tuq
