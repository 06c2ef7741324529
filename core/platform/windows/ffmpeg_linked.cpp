// The linked FFmpeg functions, by library and name: those the video readers
// bind (metadata/capture.cpp, thumbnails/thumbnail_video.cpp). A name that
// is not here binds to null, as a missing symbol does on Linux. The Windows
// build's libavcodec holds no decoder, so neither a video's frame nor a HEIF
// file's thumbnail is decoded, and they get no thumbnail there.
#include "platform/windows/ffmpeg_linked.h"

#include <cstring>
#include <iterator>

#ifdef TROVANA_FFMPEG_LINKED
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}
#endif

namespace trovana {
namespace {

// Static tables pair each function name with its address, and kLibraries lists those tables by
// stem. linked_library turns a stem into a pointer to its kLibraries entry, is_linked_library
// recognises that pointer by its address, and linked_symbol searches the entry for a name. The
// entries last as long as the program, so the pointer needs no release. Without
// TROVANA_FFMPEG_LINKED there are no entries: the first gives null, the second false.
struct LinkedFunction {
  const char* name;
  void* address;
};

struct LinkedLibrary {
  const char* stem;
  const LinkedFunction* functions;
  size_t count;
};

#ifdef TROVANA_FFMPEG_LINKED
// Function is deduced from each signature, so one cast serves all the tables. The type is lost
// here: a caller must cast back to the exact signature before calling.
template <typename Function>
void* address_of(Function* function) {
  return reinterpret_cast<void*>(function);
}

const LinkedFunction kAvutil[] = {
    {"av_log_set_level", address_of(&av_log_set_level)},
    {"av_dict_set", address_of(&av_dict_set)},
    {"av_dict_free", address_of(&av_dict_free)},
    {"av_dict_get", address_of(&av_dict_get)},
    {"av_frame_alloc", address_of(&av_frame_alloc)},
    {"av_frame_free", address_of(&av_frame_free)},
    {"av_mallocz", address_of(&av_mallocz)},
};
const LinkedFunction kAvformat[] = {
    {"avformat_open_input", address_of(&avformat_open_input)},
    {"avformat_close_input", address_of(&avformat_close_input)},
    {"avformat_find_stream_info", address_of(&avformat_find_stream_info)},
    {"av_find_best_stream", address_of(&av_find_best_stream)},
    {"av_read_frame", address_of(&av_read_frame)},
};
const LinkedFunction kAvcodec[] = {
    {"avcodec_find_decoder", address_of(&avcodec_find_decoder)},
    {"avcodec_alloc_context3", address_of(&avcodec_alloc_context3)},
    {"avcodec_parameters_to_context", address_of(&avcodec_parameters_to_context)},
    {"avcodec_open2", address_of(&avcodec_open2)},
    {"avcodec_send_packet", address_of(&avcodec_send_packet)},
    {"avcodec_receive_frame", address_of(&avcodec_receive_frame)},
    {"avcodec_free_context", address_of(&avcodec_free_context)},
    {"av_packet_alloc", address_of(&av_packet_alloc)},
    {"av_packet_free", address_of(&av_packet_free)},
    {"av_packet_unref", address_of(&av_packet_unref)},
};
const LinkedFunction kSwscale[] = {
    {"sws_getContext", address_of(&sws_getContext)},
    {"sws_scale", address_of(&sws_scale)},
    {"sws_freeContext", address_of(&sws_freeContext)},
};
// std::size keeps each count in step with its table, so a new function needs only its own row.
const LinkedLibrary kLibraries[] = {
    {"libavutil", kAvutil, std::size(kAvutil)},
    {"libavformat", kAvformat, std::size(kAvformat)},
    {"libavcodec", kAvcodec, std::size(kAvcodec)},
    {"libswscale", kSwscale, std::size(kSwscale)},
};
#else
const LinkedLibrary* const kLibraries = nullptr;
#endif

}  // namespace

void* linked_library(const char* stem) {
#ifdef TROVANA_FFMPEG_LINKED
  for (const LinkedLibrary& library : kLibraries) {
    if (std::strcmp(library.stem, stem) == 0) {
      // The loop variable must stay a reference: the address of a copy would dangle and never
      // match in is_linked_library. The entry is constant, so nothing may be written through the
      // result.
      return const_cast<void*>(static_cast<const void*>(&library));
    }
  }
#else
  static_cast<void>(stem);
#endif
  return nullptr;
}

bool is_linked_library(const void* library) {
#ifdef TROVANA_FFMPEG_LINKED
  for (const LinkedLibrary& linked : kLibraries) {
    // Only addresses are compared and `library` is not read, so a module handle or null may be
    // passed and gives false.
    if (library == &linked) return true;
  }
#else
  static_cast<void>(library);
  static_cast<void>(kLibraries);
#endif
  return false;
}

// `library` must be a non-null result of linked_library: the cast is unchecked, and the entry is
// read at once.
void* linked_symbol(void* library, const char* name) {
  const auto* linked = static_cast<const LinkedLibrary*>(library);
  for (size_t i = 0; i < linked->count; ++i) {
    // Names match exactly and only within this library: "av_packet_alloc" is found in libavcodec
    // at i = 7, but asked of libavutil it passes all seven rows and gives null.
    if (std::strcmp(linked->functions[i].name, name) == 0) return linked->functions[i].address;
  }
  return nullptr;
}

}  // namespace trovana
