// Facts of the operating system: the display language, environment, paths, the process id and OS randomness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.h"

namespace murmia::platform {

// The user's display language id; the primary language is in the low 10 bits (0x0419 Russian, 0x0409 English).
std::uint16_t get_user_default_ui_language();
// An environment variable; a value counts only when its bytes are valid UTF-8.
std::optional<std::string> env(std::string_view name);
// The per-user application data folder of `identifier`.
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);
std::filesystem::path current_exe();
std::uint32_t process_id();
// The program's arguments as UTF-8: `argv` as it is on Linux; on Windows the process's own wide command line,
// since `argv` there is in the system's ANSI code page.
std::vector<std::string> program_arguments(int argc, char** argv);
// The same arguments, read from the process itself where no `argv` is at hand; the first is the program as it was
// started. Empty when the system does not give them.
std::vector<std::string> process_arguments();
// Holds the C library's allocator to a few arenas, where it keeps one per thread that allocates, and has it map
// large blocks on their own so that they go back to the system when freed; the program calls it first thing at
// start-up, before it starts a thread.
void bound_allocator_arenas();
// Fills `out` from the OS random source.
std::expected<void, IoError> fill_random(std::span<std::byte> out);
// Hands the memory the heap holds free back to the system, after work that needed much of it for a while (a long
// transcript typed, a comparison of long answers): the C library keeps freed memory for reuse otherwise.
void release_free_memory();

}  // namespace murmia::platform
