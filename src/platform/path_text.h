// A path as text for messages and logs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace murmia::platform {

// The path as UTF-8: bytes that are no valid UTF-8 (on Windows, UTF-16 that is not valid) are shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The path of a file name held as text: a listing's DirEntry::name, or a name the program stored. Its bytes as they
// are on Linux; UTF-8 on Windows, where a std::string turned into a path is read in the C runtime's code page and
// so names another file as soon as the name leaves ASCII.
std::filesystem::path path_of_name(std::string_view name);

// The path as the text that interfaces taking UTF-8 file names expect (SQLite, the setup program's start, the
// logon entry): its bytes as they are on Linux, its UTF-8 on Windows; path_of_name turns it back into the path.
std::string path_text(const std::filesystem::path& path);
// The same with '/' between the names (the form the asset scope's patterns are written in).
std::string generic_path_text(const std::filesystem::path& path);

}  // namespace murmia::platform
