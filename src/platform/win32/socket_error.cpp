/*
 * Sorts Winsock error numbers into the platform's SocketError values: an unreachable network and
 * an unreachable host become one value, and a number without a case, zero included, becomes
 * `other`.
 */
#include "platform/socket_error.h"

#include <winsock2.h>

namespace murmia::platform {

SocketError socket_error(long number) {
  switch (number) {
    case WSAECONNREFUSED:
      return SocketError::refused;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return SocketError::unreachable;
    case WSAETIMEDOUT:
      return SocketError::timed_out;
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return SocketError::reset;
    case WSAESHUTDOWN:
      return SocketError::broken_pipe;
    default:
      return SocketError::other;
  }
}

}  // namespace murmia::platform
