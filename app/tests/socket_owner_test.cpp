// The owner of a loopback connection's far end, from the kernel's socket diagnostics.
#include "platform/socket_owner.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

using namespace tuq;

namespace {

struct Pair {
  int listener = -1;
  int client = -1;
  int accepted = -1;
  ~Pair() {
    for (int fd : {listener, client, accepted}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// A listener on 127.0.0.1 and a connection to it, both ends in this process. (A far end of
// another user's is refused in the all-traffic tests.)
void connect_pair(Pair& p) {
  p.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(p.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(p.listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(p.listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  p.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(p.client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  p.accepted = ::accept4(p.listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(p.accepted, 0);
}

}  // namespace

TEST(SocketOwner, TheFarEndOfALoopbackConnection) {
  Pair p;
  connect_pair(p);
  EXPECT_EQ(tcp_peer_uid(p.accepted), ::geteuid());
  EXPECT_EQ(tcp_peer_uid(p.client), ::geteuid());
  EXPECT_EQ(tcp_peer_uid(p.listener), std::nullopt);

  // Once the far end is closed nobody can be named for it.
  ::close(p.client);
  p.client = -1;
  EXPECT_EQ(tcp_peer_uid(p.accepted), std::nullopt);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(tcp_peer_uid(fds[0]), std::nullopt);
  ::close(fds[0]);
  ::close(fds[1]);
}
