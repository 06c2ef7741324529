// What the Windows side of the file layer shares among its files: the
// system's errors as the program's, times and identities from the system's
// records, paths in the form the wide-character calls take, and the handle
// inside a File. Nothing outside platform/windows includes it.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "platform/file.h"

namespace trovana {

// The system's text of `code` (a GetLastError value), with a code that
// compares with std::errc where one fits.
Error windows_error(DWORD code);
Error last_windows_error();

// FILETIME (100 ns since 1601) to and from the program's times.
FileTime from_filetime(const FILETIME& time);
FileTime from_filetime(LARGE_INTEGER time);
FILETIME to_filetime(FileTime time);

// The path as the wide calls take it: its own form, or the \\?\ form once
// it is too long for the plain one.
std::wstring wide_path(const std::filesystem::path& path);

// A name-surrogate reparse point (symbolic link, junction, mount point):
// what this program treats as a link and never follows.
bool is_name_surrogate(DWORD attributes, DWORD reparse_tag);

// The handle a File holds, and a File taking over a handle
// (INVALID_HANDLE_VALUE or null give one that is not open).
HANDLE native_handle(const File& file);
File adopt_handle(HANDLE handle);

// The state of the open file or folder `handle`.
Result<FileInfo> handle_info(HANDLE handle);

// The computer's folder for programs' data (FOLDERID_ProgramData), shared
// by its users.
std::optional<std::filesystem::path> program_data_folder();

// UTF-16 text of the system to UTF-8 and back.
std::string narrow(std::wstring_view text);
std::wstring widen(std::string_view text);

}  // namespace trovana
