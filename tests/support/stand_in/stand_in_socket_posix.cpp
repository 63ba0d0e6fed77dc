#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "support/stand_in/stand_in_socket.h"

namespace murmia::testing::stand_in_socket {

Socket listen_loopback(int& port) {
  // A client that hangs up must not kill the test program through a write to its socket.
  std::signal(SIGPIPE, SIG_IGN);
  // Close-on-exec keeps the listener out of programs the test starts, which could otherwise hold
  // the port open after close_listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("stand-in could not make a socket");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroing leaves sin_port at 0, which makes bind pick a free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("stand-in could not listen");
  }
  // The chosen port is known only after bind, so it is read back here, in network byte order.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

Socket accept_connection(Socket listener) {
  const int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? no_socket : fd;
}

// The shutdown wakes a blocked accept on Linux, which close alone would not do, so it comes first;
// the port is not needed for that.
void close_listener(Socket listener, int) {
  ::shutdown(static_cast<int>(listener), SHUT_RDWR);
  ::close(static_cast<int>(listener));
}

int receive(Socket socket, char* data, int size) {
  return static_cast<int>(::recv(static_cast<int>(socket), data, static_cast<std::size_t>(size), 0));
}

void shut_down(Socket socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

void close_socket(Socket socket) { ::close(static_cast<int>(socket)); }

void close_with_reset(Socket socket) {
  linger l{1, 0};
  ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(static_cast<int>(socket));  // with a zero linger time the close sends a reset
}

int unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);  // bound but never listening: connecting is refused
  return port;
}

// The numeric user id differs between users, so their folders in a shared temporary folder get
// different names.
std::string user_tag() { return std::to_string(::getuid()); }

}  // namespace murmia::testing::stand_in_socket
