// The client's sockets on Windows: a Winsock TCP socket to 127.0.0.1 with a receive time-out.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "support/http_client.h"

namespace murmia::testing::loopback {
namespace {

// The static's initializer runs WSAStartup once, even with several threads calling, and later
// calls get the remembered result, a failure included.
bool start_winsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

}  // namespace

Socket connect(int port, std::chrono::milliseconds limit) {
  if (!start_winsock()) return -1;
  // WSASocketW is used because it accepts the flag that keeps child processes from inheriting the
  // socket.
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  // Winsock takes these time-outs as a DWORD of milliseconds, not a timeval; 0 would mean no
  // time-out.
  const DWORD wait = static_cast<DWORD>(limit.count());
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&wait), sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::closesocket(s);
    return -1;
  }
  return static_cast<Socket>(s);
}

bool send_all(Socket socket, std::string_view bytes) {
  while (!bytes.empty()) {
    // send takes an int length, so each call offers at most 1 MiB (1048576 bytes), which always
    // fits. A 3 MiB request needs at least three calls.
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
    const int n = ::send(static_cast<SOCKET>(socket), bytes.data(), chunk, 0);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// recv gives SOCKET_ERROR, which is -1, on a failure or time-out, so the result already fits the
// contract of this function.
long long receive(Socket socket, char* data, std::size_t size) {
  return ::recv(static_cast<SOCKET>(socket), data, static_cast<int>(size), 0);
}

void close(Socket socket) { ::closesocket(static_cast<SOCKET>(socket)); }

}  // namespace murmia::testing::loopback
