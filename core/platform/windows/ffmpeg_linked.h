// FFmpeg linked into the program on Windows (TROVANA_FFMPEG_LINKED), in
// place of the libraries opened at run time on Linux: open_shared_library
// gives a table of the linked functions for their library's name, and
// shared_library_symbol looks the names up in it, so that the readers bind
// the same function pointers whichever way FFmpeg came.
#pragma once

namespace trovana {

// The table of the linked library `stem` ("libavformat", "libavutil"), or
// null when it is not linked in.
void* linked_library(const char* stem);
// Whether `library` is such a table rather than a loaded module.
bool is_linked_library(const void* library);
// The linked function `name` of the table; null when it is not there.
void* linked_symbol(void* library, const char* name);

}  // namespace trovana
