// The client's sockets on Linux: a TCP socket to 127.0.0.1 with a receive time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/http_client.h"

namespace murmia::testing::loopback {

Socket connect(int port, std::chrono::milliseconds limit) {
  // SOCK_CLOEXEC keeps the socket from leaking into programs the test process executes, which
  // could hold the connection open.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  timeval wait{};
  // Splits milliseconds so that the microseconds stay below a million: 1500 gives 1 second and
  // 500000 microseconds. A limit of 0 would mean no time-out.
  wait.tv_sec = static_cast<time_t>(limit.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int done;
  while ((done = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) < 0 && errno == EINTR) {
  }
  if (done < 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool send_all(Socket socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error; otherwise SIGPIPE could end the
    // test process. A send may take only part of the bytes, so the loop continues with the rest.
    const ssize_t n = ::send(static_cast<int>(socket), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long long receive(Socket socket, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(socket), data, size, 0);
    // A signal only restarts the read; a time-out comes back as -1.
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void close(Socket socket) { ::close(static_cast<int>(socket)); }

}  // namespace murmia::testing::loopback
