// What a socket error number stands for. The number is the one the system gives for a failed socket call (errno,
// or on Windows the Winsock error, which is what libcurl reports as a transfer's OS error); each backend reads
// its own system's numbers.
#pragma once

namespace murmia::platform {

enum class SocketError { other, refused, unreachable, timed_out, reset, broken_pipe };

SocketError socket_error(long number);

}  // namespace murmia::platform
