// The stand-in's few socket calls on 127.0.0.1, over the system's own sockets (one file per system), so that the
// stand-in itself is the same on both.
#pragma once

#include <cstdint>
#include <string>

namespace murmia::testing::stand_in_socket {

// A socket handle as the system gives it (a file descriptor, or a Winsock SOCKET), which OpenSSL takes as an int.
using Socket = std::intptr_t;
inline constexpr Socket no_socket = -1;

// Listens on 127.0.0.1 on a port the system picks, and sets `port` to it. Throws when it cannot.
Socket listen_loopback(int& port);
// The next connection, or `no_socket` when the accept failed (also once `close_listener` has run).
Socket accept_connection(Socket listener);
// Ends a listener that another thread may be waiting in `accept_connection` on; that wait ends.
void close_listener(Socket listener, int port);
// Up to `size` bytes; 0 at the end, < 0 on an error.
int receive(Socket socket, char* data, int size);
// Ends both directions, so a read blocked on the socket in another thread returns.
void shut_down(Socket socket);
void close_socket(Socket socket);
// Closes with a TCP reset instead of the orderly end.
void close_with_reset(Socket socket);
// A port on 127.0.0.1 that nothing listens on.
int unused_port();
// Names the user this process runs as, for folders shared between this user's processes in a temporary folder.
std::string user_tag();

}  // namespace murmia::testing::stand_in_socket
