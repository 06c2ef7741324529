// The process on Windows: SetConsoleCtrlHandler for the stop request, the
// console of the error output, and libraries loaded at run time, or linked
// in (FFmpeg, see ffmpeg_linked.h).
#include "platform/process.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/windows/ffmpeg_linked.h"
#include "platform/windows/win32.h"

#include <shellapi.h>
#include <shlobj.h>

#include <system_error>

namespace trovana {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) arguments.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return arguments;
}

uint64_t process_id() { return ::GetCurrentProcessId(); }

namespace {
// Static construction runs on the first thread.
const DWORD main_thread_id = ::GetCurrentThreadId();
}  // namespace

bool on_main_thread() { return ::GetCurrentThreadId() == main_thread_id; }

std::optional<std::string> environment_value(const char* name) {
  const std::wstring wide_name = widen(name);
  const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size <= 1) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  return narrow(value);
}

namespace {

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID which) {
  wchar_t* folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(which, KF_FLAG_DEFAULT, nullptr, &folder);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(result) && folder != nullptr) out = std::filesystem::path(folder);
  if (folder != nullptr) ::CoTaskMemFree(folder);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> program_data_folder() {
  return known_folder(FOLDERID_ProgramData);
}

// FOLDERID_RoamingAppData: the settings follow the user between computers.
std::optional<std::filesystem::path> user_config_folder() {
  return known_folder(FOLDERID_RoamingAppData);
}

// FOLDERID_LocalAppData: caches stay on the computer.
std::filesystem::path user_cache_folder() {
  if (std::optional<std::filesystem::path> local = known_folder(FOLDERID_LocalAppData)) {
    return *local;
  }
  std::error_code error;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path(L"C:\\Windows\\Temp") : temporary;
}

// Handles have no small per-process limit on Windows.
size_t raise_open_file_limit(size_t wanted) { return wanted; }

namespace {

std::atomic<void (*)()> stop_handler{nullptr};
static_assert(std::atomic<void (*)()>::is_always_lock_free);

// Runs on a thread of the system's for Ctrl-C, Ctrl-Break and the console
// being closed. TRUE: handled, the process goes on (the handler decides).
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      if (void (*handler)() = stop_handler.load(std::memory_order_relaxed)) {
        handler();
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void set_stop_handler(void (*handler)()) {
  stop_handler.store(handler, std::memory_order_relaxed);
  ::SetConsoleCtrlHandler(on_console_event, handler != nullptr ? TRUE : FALSE);
}

void write_to_error_output(std::string_view text) noexcept {
  HANDLE output = ::GetStdHandle(STD_ERROR_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD put = 0;
    if (!::WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) ||
        put == 0) {
      return;
    }
    text.remove_prefix(put);
  }
}

void exit_now(int status) noexcept {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);
}

bool error_output_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

int error_output_width() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) {
    const int width = info.srWindow.Right - info.srWindow.Left + 1;
    if (width > 0) return width;
  }
  return 80;
}

void* open_shared_library(const char* stem, int major) {
  if (void* linked = linked_library(stem)) return linked;
  // FFmpeg's libraries are avformat-59.dll and so on: no "lib" in front.
  std::string name = stem;
  if (name.starts_with("lib")) name.erase(0, 3);
  name += "-" + std::to_string(major) + ".dll";
  return ::LoadLibraryW(widen(name).c_str());
}

void* shared_library_symbol(void* library, const char* name) {
  if (library == nullptr) return nullptr;
  if (is_linked_library(library)) return linked_symbol(library, name);
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

bool utc_calendar(std::time_t seconds, std::tm& parts) { return ::gmtime_s(&parts, &seconds) == 0; }

bool local_calendar(std::time_t seconds, std::tm& parts) {
  return ::localtime_s(&parts, &seconds) == 0;
}

}  // namespace trovana
