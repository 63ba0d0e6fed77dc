#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

#include "support/stand_in/stand_in_socket.h"

namespace murmia::testing::stand_in_socket {
namespace {

void start_winsock() {
  static const bool started = [] {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("stand-in could not start Winsock");
    return true;
  }();
  (void)started;
}

SOCKET tcp_socket() {
  start_winsock();
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  return addr;
}

int bound_port(SOCKET s) {
  sockaddr_in addr{};
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace

Socket listen_loopback(int& port) {
  const SOCKET s = tcp_socket();
  if (s == INVALID_SOCKET) throw std::runtime_error("stand-in could not make a socket");
  // No other socket may take this port while the stand-in holds it.
  const BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in addr = loopback(0);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 16) != 0) {
    ::closesocket(s);
    throw std::runtime_error("stand-in could not listen");
  }
  port = bound_port(s);
  return static_cast<Socket>(s);
}

Socket accept_connection(Socket listener) {
  const SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? no_socket : static_cast<Socket>(s);
}

void close_listener(Socket listener, int port) {
  // Closing a socket does not reliably end an accept waiting on it in another thread, so a connection of its own
  // ends that wait first; the acceptor sees the stand-in stopping and drops it.
  const SOCKET poke = tcp_socket();
  if (poke != INVALID_SOCKET) {
    sockaddr_in addr = loopback(port);
    ::connect(poke, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::closesocket(poke);
  }
  ::closesocket(static_cast<SOCKET>(listener));
}

int receive(Socket socket, char* data, int size) { return ::recv(static_cast<SOCKET>(socket), data, size, 0); }

void shut_down(Socket socket) {
  // A shutdown alone leaves a receive that another thread is already waiting in waiting on (under Wine): that
  // wait is cancelled too. A receive that starts later fails at once.
  ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket)), nullptr);
}

void close_socket(Socket socket) { ::closesocket(static_cast<SOCKET>(socket)); }

void close_with_reset(Socket socket) {
  const linger l{1, 0};
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  ::closesocket(static_cast<SOCKET>(socket));  // with a zero linger time the close sends a reset
}

int unused_port() {
  const SOCKET s = tcp_socket();
  sockaddr_in addr = loopback(0);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int port = bound_port(s);
  ::closesocket(s);  // bound but never listening: connecting is refused
  return port;
}

// The temporary folder is the user's own on Windows.
std::string user_tag() { return "user"; }

}  // namespace murmia::testing::stand_in_socket
