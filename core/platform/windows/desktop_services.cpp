// The desktop's services on Windows: SHGetKnownFolderPath, CreateProcessW
// with pipes for the captured outputs, and the drive and share prefixes of
// paths.
#include "platform/services.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <shlobj.h>

#include <thread>

#include "base/text.h"
#include "platform/process.h"
#include "platform/windows/win32.h"

namespace trovana {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEjectBefore =
    "(New-Object -ComObject Shell.Application).Namespace(17).ParseName('";
constexpr std::string_view kEjectAfter = "').InvokeVerb('Eject')";

// Full Unicode upper-casing, root locale.
std::string unicode_upper(std::string_view text) {
  const std::string valid = repair_utf8(text);
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(valid);
  wide.toUpper(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

// An environment variable as text, when it is set and valid Unicode.
std::optional<std::wstring> environment_text(const wchar_t* name) {
  const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size <= 1) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  // Unpaired surrogates are not valid Unicode.
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value.data(),
                            static_cast<int>(value.size()), nullptr, 0, nullptr, nullptr) == 0) {
    return std::nullopt;
  }
  return value;
}

// The argument quoted for the C runtime's parsing: back-slashes doubled
// before a quote and at the end, quotes escaped.
void append_quoted(std::wstring& line, const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  size_t slashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"')
      line.append(slashes * 2 + 1, L'\\');
    else
      line.append(slashes, L'\\');
    slashes = 0;
    line += c;
  }
  line.append(slashes * 2, L'\\');
  line += L'"';
}

struct HandleCloser {
  HANDLE handle = nullptr;
  HandleCloser() = default;
  explicit HandleCloser(HANDLE h) : handle(h) {}
  HandleCloser(const HandleCloser&) = delete;
  HandleCloser& operator=(const HandleCloser&) = delete;
  ~HandleCloser() { close(); }
  void close() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    handle = nullptr;
  }
};

// Everything the pipe's reading end gives, until the writer closes it.
void drain(HANDLE pipe, std::string& bytes) {
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0)
    bytes.append(buffer, got);
}

Result<PROCESS_INFORMATION> start(const CommandLine& command, STARTUPINFOW& startup, bool inherit) {
  std::wstring line = command_line_text(command);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit ? TRUE : FALSE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &process)) {
    return last_windows_error();
  }
  return process;
}

}  // namespace

Result<fs::path> roaming_app_data_folder() {
  std::optional<fs::path> folder = user_config_folder();
  if (!folder) return Error("the roaming application data folder is not known");
  return *std::move(folder);
}

Result<fs::path> user_settings_folder() {
  const fs::path roaming = TRY(roaming_app_data_folder());
  return roaming / L"org.trovana.app";
}

fs::path programs_folder_or_default() {
  if (std::optional<std::wstring> folder = environment_text(L"ProgramFiles"))
    return fs::path(*folder);
  return fs::path(L"C:\\Program Files");
}

std::wstring command_line_text(const CommandLine& command) {
  std::wstring line;
  append_quoted(line, command.program);
  for (const std::wstring& argument : command.arguments) {
    line += L' ';
    append_quoted(line, argument);
  }
  return line;
}

CommandLine ejection_command(std::string_view volume) {
  std::string name = repair_utf8(volume);
  while (!name.empty() && name.back() == '\\') name.pop_back();
  // PowerShell ends a single-quoted string at any of its quote marks, the
  // typographic ones (U+2018 to U+201B) as well as the ASCII one.
  std::wstring quoted_name = widen(name);
  std::erase_if(quoted_name, [](wchar_t c) { return c == L'\'' || (c >= 0x2018 && c <= 0x201B); });
  std::wstring script = widen(kEjectBefore);
  script.append(quoted_name).append(widen(kEjectAfter));
  return CommandLine{L"powershell", {L"-NoProfile", L"-Command", std::move(script)}};
}

Result<ProcessOutcome> run_captured(const CommandLine& command) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  if (!::CreatePipe(&out_read, &out_write, &inheritable, 0)) return last_windows_error();
  HandleCloser out_r(out_read), out_w(out_write);
  if (!::CreatePipe(&err_read, &err_write, &inheritable, 0)) return last_windows_error();
  HandleCloser err_r(err_read), err_w(err_write);
  // The reading ends stay with this process.
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  // Standard input empty: the null device.
  HandleCloser input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr));
  if (input.handle == INVALID_HANDLE_VALUE) return last_windows_error();

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.handle;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  const PROCESS_INFORMATION process = TRY(start(command, startup, true));
  HandleCloser process_handle(process.hProcess), thread_handle(process.hThread);
  // The child holds the writing ends now: ours go, so that the reads end
  // with the child.
  out_w.close();
  err_w.close();
  input.close();

  ProcessOutcome outcome;
  // Both pipes drained at once, so that a child filling one does not wait
  // for the other.
  std::thread errors([&] { drain(err_read, outcome.error_output); });
  drain(out_read, outcome.output);
  errors.join();
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.hProcess, &code)) return last_windows_error();
  outcome.exit_code = code;
  return outcome;
}

Result<void> start_detached(const CommandLine& command) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  const PROCESS_INFORMATION process = TRY(start(command, startup, false));
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

Result<void> reveal_folder(std::string_view folder) {
  return start_detached(CommandLine{L"explorer", {widen(folder)}});
}

Result<void> eject_volume(std::string_view volume) {
  const ProcessOutcome outcome = TRY(run_captured(ejection_command(volume)));
  if (outcome.exit_code == 0) return {};
  return Error(trim_white_space(repair_utf8(outcome.error_output)));
}

std::optional<std::string> source_volume(std::string_view path) {
  const fs::path source(widen(repair_utf8(path)));
  // A drive (E:), a share (\\server\share), or their \\?\ forms; a
  // relative path or one that starts with a separator has none.
  const fs::path prefix = source.root_name();
  if (prefix.empty() || !source.has_root_directory()) {
    // "E:" alone, or "E:DCIM", still names the drive.
    if (prefix.empty()) return std::nullopt;
  }
  const std::wstring& text = prefix.native();
  const bool drive = text.size() == 2 && text[1] == L':';
  const bool share = text.size() > 2 && (text[0] == L'\\' || text[0] == L'/') &&
                     (text[1] == L'\\' || text[1] == L'/');
  if (!drive && !share) return std::nullopt;
  const std::string upper = unicode_upper(narrow(text));
  const std::optional<std::wstring> system = environment_text(L"SystemDrive");
  const std::string system_drive = unicode_upper(system ? narrow(*system) : std::string("C:"));
  if (upper == system_drive) return std::nullopt;
  std::string root = upper;
  std::replace(root.begin(), root.end(), '/', '\\');
  root += '\\';
  if (::GetFileAttributesW(widen(root).c_str()) == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return root;
}

}  // namespace trovana
