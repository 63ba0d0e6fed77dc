/*
 * Sorts the errno values of failed socket calls into a few kinds with one switch: an unreachable
 * network and an unreachable host count as the same kind, and numbers without a case become other.
 */
#include "platform/socket_error.h"

#include <cerrno>

namespace murmia::platform {

SocketError socket_error(long number) {
  switch (number) {
    case ECONNREFUSED:
      return SocketError::refused;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return SocketError::unreachable;
    case ETIMEDOUT:
      return SocketError::timed_out;
    case ECONNRESET:
      return SocketError::reset;
    case EPIPE:
      return SocketError::broken_pipe;
    default:
      return SocketError::other;
  }
}

}  // namespace murmia::platform
