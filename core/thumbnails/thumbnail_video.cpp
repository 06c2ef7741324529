#include "thumbnails/thumbnail_video.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavformat/avformat.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswscale/swscale.h>
#include <libswscale/version.h>
}

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/process.h"
#include "thumbnails/heif_items.h"

namespace trovana {

namespace fs = std::filesystem;

namespace {

// A video whose first picture needs more packets than this (audio first, or
// a damaged track) gets the placeholder.
constexpr int kMaxPackets = 400;
constexpr int kMaxSide = 16384;
// The alignment of the rows the scaler writes.
constexpr size_t kRowAlign = 64;

Error no_preview() { return Error("no preview"); }

// The decoders bring tens of libraries that take tens of milliseconds to
// load, while most cards hold photos only and trovana-cli never shows a
// thumbnail: they are opened the first time a video's frame is wanted, with
// the major versions the program was built against, and stay loaded.
struct Decoders {
  decltype(&av_log_set_level) log_set_level = nullptr;
  decltype(&av_frame_alloc) frame_alloc = nullptr;
  decltype(&av_frame_free) frame_free = nullptr;
  decltype(&av_mallocz) mallocz = nullptr;
  decltype(&avformat_open_input) open_input = nullptr;
  decltype(&avformat_find_stream_info) find_stream_info = nullptr;
  decltype(&av_find_best_stream) find_best_stream = nullptr;
  decltype(&av_read_frame) read_frame = nullptr;
  decltype(&avformat_close_input) close_input = nullptr;
  decltype(&avcodec_find_decoder) find_decoder = nullptr;
  decltype(&avcodec_alloc_context3) alloc_context = nullptr;
  decltype(&avcodec_parameters_to_context) parameters_to_context = nullptr;
  decltype(&avcodec_open2) open2 = nullptr;
  decltype(&avcodec_send_packet) send_packet = nullptr;
  decltype(&avcodec_receive_frame) receive_frame = nullptr;
  decltype(&avcodec_free_context) free_context = nullptr;
  decltype(&av_packet_alloc) packet_alloc = nullptr;
  decltype(&av_packet_free) packet_free = nullptr;
  decltype(&av_packet_unref) packet_unref = nullptr;
  decltype(&sws_getContext) sws_get_context = nullptr;
  decltype(&sws_scale) sws_scale_frame = nullptr;
  decltype(&sws_freeContext) sws_free_context = nullptr;

  bool loaded = false;
};

const Decoders& decoders() {
  static const Decoders loaded = [] {
    Decoders d;
    void* util = open_shared_library("libavutil", LIBAVUTIL_VERSION_MAJOR);
    void* format = open_shared_library("libavformat", LIBAVFORMAT_VERSION_MAJOR);
    void* codec = open_shared_library("libavcodec", LIBAVCODEC_VERSION_MAJOR);
    void* scale = open_shared_library("libswscale", LIBSWSCALE_VERSION_MAJOR);
    bind_symbol(util, "av_log_set_level", d.log_set_level);
    bind_symbol(util, "av_frame_alloc", d.frame_alloc);
    bind_symbol(util, "av_frame_free", d.frame_free);
    bind_symbol(util, "av_mallocz", d.mallocz);
    bind_symbol(format, "avformat_open_input", d.open_input);
    bind_symbol(format, "avformat_find_stream_info", d.find_stream_info);
    bind_symbol(format, "av_find_best_stream", d.find_best_stream);
    bind_symbol(format, "av_read_frame", d.read_frame);
    bind_symbol(format, "avformat_close_input", d.close_input);
    bind_symbol(codec, "avcodec_find_decoder", d.find_decoder);
    bind_symbol(codec, "avcodec_alloc_context3", d.alloc_context);
    bind_symbol(codec, "avcodec_parameters_to_context", d.parameters_to_context);
    bind_symbol(codec, "avcodec_open2", d.open2);
    bind_symbol(codec, "avcodec_send_packet", d.send_packet);
    bind_symbol(codec, "avcodec_receive_frame", d.receive_frame);
    bind_symbol(codec, "avcodec_free_context", d.free_context);
    bind_symbol(codec, "av_packet_alloc", d.packet_alloc);
    bind_symbol(codec, "av_packet_free", d.packet_free);
    bind_symbol(codec, "av_packet_unref", d.packet_unref);
    bind_symbol(scale, "sws_getContext", d.sws_get_context);
    bind_symbol(scale, "sws_scale", d.sws_scale_frame);
    bind_symbol(scale, "sws_freeContext", d.sws_free_context);
    d.loaded = d.log_set_level && d.frame_alloc && d.frame_free && d.mallocz && d.open_input &&
               d.find_stream_info && d.find_best_stream && d.read_frame && d.close_input &&
               d.find_decoder && d.alloc_context && d.parameters_to_context && d.open2 &&
               d.send_packet && d.receive_frame && d.free_context && d.packet_alloc &&
               d.packet_free && d.packet_unref && d.sws_get_context && d.sws_scale_frame &&
               d.sws_free_context;
    // The engine never prints: silence the libraries' diagnostics.
    if (d.loaded) d.log_set_level(AV_LOG_QUIET);
    return d;
  }();
  return loaded;
}

// Owners that free FFmpeg's objects on every path.
struct Session {
  const Decoders& d;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* scaler = nullptr;

  explicit Session(const Decoders& decoders) : d(decoders) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (scaler != nullptr) d.sws_free_context(scaler);
    if (frame != nullptr) d.frame_free(&frame);
    if (packet != nullptr) d.packet_free(&packet);
    if (codec != nullptr) d.free_context(&codec);
    if (format != nullptr) d.close_input(&format);
  }
};

// The first decoded picture of stream `index`, or false.
bool first_frame(Session& s, int index) {
  for (int packets = 0; packets < kMaxPackets; ++packets) {
    const int read = s.d.read_frame(s.format, s.packet);
    if (read < 0) {
      // End of the file: what the decoder still holds.
      s.d.send_packet(s.codec, nullptr);
      return s.d.receive_frame(s.codec, s.frame) == 0;
    }
    const bool ours = s.packet->stream_index == index;
    const int sent = ours ? s.d.send_packet(s.codec, s.packet) : 0;
    s.d.packet_unref(s.packet);
    if (!ours) continue;
    if (sent < 0 && sent != AVERROR(EAGAIN)) return false;
    const int received = s.d.receive_frame(s.codec, s.frame);
    if (received == 0) return true;
    if (received != AVERROR(EAGAIN)) return false;
  }
  return false;
}

// The decoded picture in `s`, its top left `crop_width` x `crop_height` at
// most (the picture's own size where a coded picture is padded beyond it),
// scaled to at most `long_side` and turned by the EXIF `orientation`.
Result<Thumbnail> frame_thumbnail(Session& s, int long_side, int orientation,
                                  int crop_width = kMaxSide, int crop_height = kMaxSide) {
  const int width = std::min(s.frame->width, crop_width);
  const int height = std::min(s.frame->height, crop_height);
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return no_preview();
  const int side = std::max(width, height);
  const int scale = std::min(side, long_side);
  const int out_width = std::max(1, static_cast<int>(int64_t{width} * scale / side));
  const int out_height = std::max(1, static_cast<int>(int64_t{height} * scale / side));
  s.scaler =
      s.d.sws_get_context(width, height, static_cast<AVPixelFormat>(s.frame->format), out_width,
                          out_height, AV_PIX_FMT_RGB24, SWS_AREA, nullptr, nullptr, nullptr);
  if (s.scaler == nullptr) return no_preview();
  // The scaler writes whole vectors: each row starts aligned and has room
  // past its end, and the rows are packed together afterwards.
  const size_t row = static_cast<size_t>(out_width) * 3;
  const size_t stride = (row + kRowAlign - 1) / kRowAlign * kRowAlign;
  std::vector<uint8_t> rgb(stride * static_cast<size_t>(out_height) + kRowAlign);
  uint8_t* planes[4] = {rgb.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(stride), 0, 0, 0};
  if (s.d.sws_scale_frame(s.scaler, s.frame->data, s.frame->linesize, 0, height, planes, strides) !=
      out_height) {
    return no_preview();
  }
  for (int y = 1; y < out_height; ++y) {
    std::memmove(rgb.data() + row * static_cast<size_t>(y),
                 rgb.data() + stride * static_cast<size_t>(y), row);
  }
  rgb.resize(row * static_cast<size_t>(out_height));
  auto made = thumbnail_from_rgb(rgb, out_width, out_height, long_side, orientation);
  if (made.has_value()) made.value().source_side = std::max(width, height);
  return made;
}

}  // namespace

Result<Thumbnail> video_thumbnail(const fs::path& file, int long_side) {
  const Decoders& d = decoders();
  if (!d.loaded || long_side <= 0) return no_preview();
  Session s(d);
  // FFmpeg takes file names as UTF-8 on every system.
  if (d.open_input(&s.format, path_to_utf8(file).c_str(), nullptr, nullptr) != 0) {
    return no_preview();
  }
  if (d.find_stream_info(s.format, nullptr) < 0) return no_preview();
  const AVCodec* codec = nullptr;
  const int index = d.find_best_stream(s.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index < 0 || codec == nullptr) return no_preview();
  s.codec = d.alloc_context(codec);
  if (s.codec == nullptr ||
      d.parameters_to_context(s.codec, s.format->streams[index]->codecpar) < 0) {
    return no_preview();
  }
  // One picture is wanted: the decoder's own threads would only add memory.
  s.codec->thread_count = 1;
  if (d.open2(s.codec, codec, nullptr) != 0) return no_preview();
  s.packet = d.packet_alloc();
  s.frame = d.frame_alloc();
  if (s.packet == nullptr || s.frame == nullptr || !first_frame(s, index)) return no_preview();

  return frame_thumbnail(s, long_side, 1);
}

Result<Thumbnail> heif_thumbnail(const fs::path& file, int long_side) {
  const Decoders& d = decoders();
  if (!d.loaded || long_side <= 0) return no_preview();
  std::optional<HeifPicture> picture = read_heif_picture(file, long_side);
  if (!picture) return no_preview();
  const AVCodec* codec = d.find_decoder(
      picture->codec == HeifPicture::Codec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_AV1);
  if (codec == nullptr) return no_preview();
  Session s(d);
  s.codec = d.alloc_context(codec);
  if (s.codec == nullptr) return no_preview();
  // The decoder's setup record, in memory FFmpeg owns (freed with the
  // context), padded as its readers expect.
  const size_t config_size = picture->config.size();
  auto* extradata = static_cast<uint8_t*>(d.mallocz(config_size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (extradata == nullptr) return no_preview();
  std::copy(picture->config.begin(), picture->config.end(), extradata);
  s.codec->extradata = extradata;
  s.codec->extradata_size = static_cast<int>(config_size);
  s.codec->thread_count = 1;
  // A damaged picture is a placeholder, not a picture of what the decoder
  // made up for it.
  s.codec->err_recognition = AV_EF_EXPLODE;
  if (d.open2(s.codec, codec, nullptr) != 0) return no_preview();
  s.packet = d.packet_alloc();
  s.frame = d.frame_alloc();
  if (s.packet == nullptr || s.frame == nullptr) return no_preview();
  // One picture, one packet: padded too, and left unowned (the decoder
  // copies what it keeps).
  picture->data.resize(picture->data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  s.packet->data = picture->data.data();
  s.packet->size = static_cast<int>(picture->data.size() - AV_INPUT_BUFFER_PADDING_SIZE);
  const int sent = d.send_packet(s.codec, s.packet);
  s.packet->data = nullptr;
  s.packet->size = 0;
  if (sent < 0) return no_preview();
  if (d.receive_frame(s.codec, s.frame) != 0) {
    d.send_packet(s.codec, nullptr);
    if (d.receive_frame(s.codec, s.frame) != 0) return no_preview();
  }
  if (s.frame->decode_error_flags != 0 || (s.frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
    return no_preview();
  }
  return frame_thumbnail(s, long_side, picture->orientation, picture->width, picture->height);
}

}  // namespace trovana
