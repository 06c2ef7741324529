// What the Linux side of the file layer shares among its files: the
// system's errors as the program's, a file's state from struct stat, and
// the descriptor inside a File. Nothing outside platform/linux includes it.
#pragma once

#include <sys/stat.h>

#include "base/result.h"
#include "platform/file.h"

namespace trovana {

// The system's text of `code` (an errno value), with the code kept.
Error system_error_text(int code);
Error last_system_error();

FileInfo to_file_info(const struct stat& info);

// The descriptor a File holds, and a File taking over a descriptor (-1
// gives one that is not open).
int native_fd(const File& file);
File adopt_fd(int fd);

}  // namespace trovana
