// The FFmpeg libraries for in-process demuxing, which are not linked but loaded at run time with
// dlopen, so the program runs where they are missing (RtspSource then uses the ffmpeg pipe).
// The library table is process-wide, created once (thread-safe), loaded on demand (a failed
// load is retried at the next start) and never unloaded.
#pragma once

#include <string>
#include <vector>

#include "common/thread_annotations.h"

struct AVCodec;
struct AVDictionary;
struct AVFormatContext;
struct AVInputFormat;
struct AVPacket;

namespace velkor {

struct LibavApi {
  void* avformat = nullptr;
  void* avcodec = nullptr;
  void* avutil = nullptr;

  // libavformat
  int (*avformat_network_init)() = nullptr;
  int (*avformat_network_deinit)() = nullptr;
  int (*avformat_open_input)(AVFormatContext**, const char*, const AVInputFormat*,
                             AVDictionary**) = nullptr;
  int (*avformat_find_stream_info)(AVFormatContext*, AVDictionary**) = nullptr;
  void (*avformat_close_input)(AVFormatContext**) = nullptr;
  int (*av_read_frame)(AVFormatContext*, AVPacket*) = nullptr;
  int (*av_find_best_stream)(AVFormatContext*, int media_type, int wanted, int related,
                             const AVCodec** decoder, int flags) = nullptr;
  // libavutil
  int (*av_strerror)(int, char*, size_t) = nullptr;
  int (*av_dict_set)(AVDictionary**, const char*, const char*, int) = nullptr;
  void (*av_dict_free)(AVDictionary**) = nullptr;
  void (*av_log_set_level)(int) = nullptr;  // optional
  // libavcodec
  AVPacket* (*av_packet_alloc)() = nullptr;
  int (*av_packet_ref)(AVPacket*, const AVPacket*) = nullptr;
  void (*av_packet_free)(AVPacket**) = nullptr;
  void (*av_packet_unref)(AVPacket*) = nullptr;
  const char* (*avcodec_get_name)(int codec_id) = nullptr;    // optional
  const char* (*av_get_pix_fmt_name)(int pix_fmt) = nullptr;  // optional
  unsigned (*avformat_version)() = nullptr;                   // optional
  AVFormatContext* (*avformat_alloc_context)() = nullptr;     // optional

  Mutex mutex;                            // serialises loading
  bool loaded GUARDED_BY(mutex) = false;  // every required entry point was found
  std::string error GUARDED_BY(mutex);    // text of the last loading failure
};

// The process-wide table (created on first use, never destroyed).
LibavApi& GetLibavApi();
// Loads the libraries and resolves the entry points unless already done. False with the
// reason in `error` (also kept in the table) when a library or a required symbol is missing.
bool EnsureLibavLoaded(std::string* error);
// True when the loaded libavformat has the stream layout this program was built against, so
// that stream parameters may be read from it (packets only need the stable leading fields).
bool LibavStreamLayoutMatches();
// The loaded libavformat's major version, -1 when unknown.
int LoadedLibavformatMajor();
// The library's text for an error code, or "ffmpeg error <code>" when it has none.
std::string LibavErrorText(int code);
// Loads the libraries when needed, then initialises networking and limits the library's own
// log output to errors: done before every open. False with the reason in `error`.
bool PrepareLibavForInput(std::string* error);

}  // namespace velkor
