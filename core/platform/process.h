// The engine's process: its number, its environment, its limits, the
// user's request to stop it (Ctrl-C), its error output, and libraries
// opened at run time. Each system's implementation is in platform/linux or
// platform/windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovana {

// The program's arguments as UTF-8, the program's name first: `argv` as it
// is on Linux; on Windows the command line's UTF-16 arguments (argv holds
// them in the ANSI code page, which loses what it cannot show).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// The process's number.
uint64_t process_id();

// Whether the calling thread is the process's first one.
bool on_main_thread();

// The value of the environment variable `name`, as UTF-8; nothing when it
// is unset or empty.
std::optional<std::string> environment_value(const char* name);

// The folder where the user's programs keep their settings: on Linux the
// XDG configuration folder, found the way GLib's g_get_user_config_dir()
// finds it, so that every program of this one reads the same file; on
// Windows the roaming application data folder. Nothing when none is known.
std::optional<std::filesystem::path> user_config_folder();

// The folder where the user's programs keep caches: the XDG cache folder
// on Linux (a relative value ignored), the local application data folder on
// Windows, the temporary folder when neither is known.
std::filesystem::path user_cache_folder();

// How many files this process may hold open at once: its limit raised
// first, as far as the system lets it, towards `wanted`. 0 when unknown;
// `wanted` when there is no limit.
size_t raise_open_file_limit(size_t wanted);

// Calls `handler` when the user asks the program to stop (Ctrl-C, a request
// to end it): from a handler of the system's signals or a thread of its own,
// so it may only touch lock-free atomics and call write_to_error_output and
// exit_now. Null puts back the system's default (the program ends).
void set_stop_handler(void (*handler)());

// Writes `text` to the error output in one call, safe from a stop handler;
// errors are ignored.
void write_to_error_output(std::string_view text) noexcept;

// Ends the process now with `status`, running no exit handlers.
[[noreturn]] void exit_now(int status) noexcept;

// Whether the error output is a terminal, and its width in columns (80
// when it is not one or does not say).
bool error_output_is_terminal();
int error_output_width();

// Libraries opened at run time, the first time they are needed, so that a
// start of the program does not pay for loading them.
//
// Opens the library `stem` of major version `major` (the one the program
// was built against: `stem`.so.`major` on Linux, `stem`-`major`.dll on
// Windows), for the program's life: null when it is not installed.
void* open_shared_library(const char* stem, int major);
// The address of the symbol `name` of `library`; null when either is
// missing.
void* shared_library_symbol(void* library, const char* name);

// Points `function` at the symbol `name` of `library`; null when either is
// missing.
template <typename Function>
void bind_symbol(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(shared_library_symbol(library, name));
}

// The calendar parts of `seconds` since 1970, in UTC or in the computer's
// time zone with its rules for that instant; false when the C library
// cannot convert it.
bool utc_calendar(std::time_t seconds, std::tm& parts);
bool local_calendar(std::time_t seconds, std::tm& parts);

}  // namespace trovana
