// The in-process demux backend of RtspSource: LibavApi loading, LibavErrorText and
// StartLibavInput / ReadLibavPacket / StopLibavInput. FFmpeg's headers are included for the
// packet layout and constants only; every call goes through the table filled by dlsym.
#include "source/libav_demux.h"

#include <dlfcn.h>

#include <cstring>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
}

#include "common/stop_request.h"
#include "source/ffmpeg_version.h"
#include "source/libav_demux_testing.h"
#include "source/probe_output.h"
#include "source/rtsp_source.h"

namespace velkor {

namespace {

// AV_LOG_ERROR: error messages only.
constexpr int kLibavLogLevelError = 16;
constexpr int kErrorTextBytes = 256;

struct LibraryNames {
  std::vector<std::string> avformat{"libavformat.so", "libavformat.so.59", "libavformat.so.58"};
  std::vector<std::string> avcodec{"libavcodec.so", "libavcodec.so.59", "libavcodec.so.58"};
  std::vector<std::string> avutil{"libavutil.so", "libavutil.so.57", "libavutil.so.56"};
};

// Guarded by LibavApi::mutex.
LibraryNames& Names() {
  static LibraryNames* names = new LibraryNames();
  return *names;
}

void* OpenFirst(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (void* handle = dlopen(name.c_str(), RTLD_NOW)) return handle;
  }
  return nullptr;
}

template <typename Fn>
bool Resolve(void* library, const char* name, Fn* slot, std::string* missing) {
  *slot = reinterpret_cast<Fn>(dlsym(library, name));
  if (*slot == nullptr && missing->empty()) *missing = name;
  return *slot != nullptr;
}

bool LoadLocked(LibavApi& api) {
  struct Library {
    void** handle;
    const std::vector<std::string>* names;
    const char* label;
  };
  const Library libraries[] = {
      {&api.avformat, &Names().avformat, "libavformat"},
      {&api.avcodec, &Names().avcodec, "libavcodec"},
      {&api.avutil, &Names().avutil, "libavutil"},
  };
  for (const Library& library : libraries) {
    if (*library.handle == nullptr) *library.handle = OpenFirst(*library.names);
    if (*library.handle == nullptr) {
      api.error = std::string("Unable to load ") + library.label + " shared library";
      return false;
    }
  }

  // Required entry points in a fixed order: the first missing one is reported.
  std::string missing;
  Resolve(api.avformat, "avformat_network_init", &api.avformat_network_init, &missing);
  Resolve(api.avformat, "avformat_network_deinit", &api.avformat_network_deinit, &missing);
  Resolve(api.avformat, "avformat_open_input", &api.avformat_open_input, &missing);
  Resolve(api.avformat, "avformat_find_stream_info", &api.avformat_find_stream_info, &missing);
  Resolve(api.avformat, "avformat_close_input", &api.avformat_close_input, &missing);
  Resolve(api.avformat, "av_read_frame", &api.av_read_frame, &missing);
  Resolve(api.avformat, "av_find_best_stream", &api.av_find_best_stream, &missing);
  Resolve(api.avutil, "av_strerror", &api.av_strerror, &missing);
  Resolve(api.avutil, "av_dict_set", &api.av_dict_set, &missing);
  Resolve(api.avutil, "av_dict_free", &api.av_dict_free, &missing);
  Resolve(api.avcodec, "av_packet_alloc", &api.av_packet_alloc, &missing);
  Resolve(api.avcodec, "av_packet_ref", &api.av_packet_ref, &missing);
  Resolve(api.avcodec, "av_packet_free", &api.av_packet_free, &missing);
  Resolve(api.avcodec, "av_packet_unref", &api.av_packet_unref, &missing);
  std::string optional_missing;
  Resolve(api.avutil, "av_log_set_level", &api.av_log_set_level, &optional_missing);
  Resolve(api.avcodec, "avcodec_get_name", &api.avcodec_get_name, &optional_missing);
  Resolve(api.avutil, "av_get_pix_fmt_name", &api.av_get_pix_fmt_name, &optional_missing);
  Resolve(api.avformat, "avformat_version", &api.avformat_version, &optional_missing);
  Resolve(api.avformat, "avformat_alloc_context", &api.avformat_alloc_context, &optional_missing);
  if (!missing.empty()) {
    api.error = "Missing symbol: " + missing;
    return false;
  }
  api.loaded = true;
  return true;
}

}  // namespace

void SetLibavLibraryNamesForTesting(const std::vector<std::string>& avformat,
                                    const std::vector<std::string>& avcodec,
                                    const std::vector<std::string>& avutil) {
  LibavApi& api = GetLibavApi();
  std::lock_guard<std::mutex> lock(api.mutex);
  Names().avformat = avformat;
  Names().avcodec = avcodec;
  Names().avutil = avutil;
  if (!api.loaded) {
    // Forget partial loads so that the new names are the ones tried (handles are not closed:
    // the libraries are never unloaded).
    api.avformat = nullptr;
    api.avcodec = nullptr;
    api.avutil = nullptr;
  }
}

LibavApi& GetLibavApi() {
  // Never destroyed: packets handed out may be released during static destruction.
  static LibavApi* api = new LibavApi();
  return *api;
}

bool EnsureLibavLoaded(std::string* error) {
  LibavApi& api = GetLibavApi();
  std::lock_guard<std::mutex> lock(api.mutex);
  if (api.loaded) return true;
  if (LoadLocked(api)) return true;
  if (error != nullptr) *error = api.error;
  return false;
}

bool LibavStreamLayoutMatches() {
  LibavApi& api = GetLibavApi();
  std::lock_guard<std::mutex> lock(api.mutex);
  return api.loaded && api.avformat_version != nullptr &&
         (api.avformat_version() >> 16) == LIBAVFORMAT_VERSION_MAJOR;
}

int LoadedLibavformatMajor() {
  LibavApi& api = GetLibavApi();
  std::lock_guard<std::mutex> lock(api.mutex);
  if (!api.loaded || api.avformat_version == nullptr) return -1;
  return static_cast<int>(api.avformat_version() >> 16);
}

std::string LibavErrorText(int code) {
  LibavApi& api = GetLibavApi();
  int (*strerror_fn)(int, char*, size_t) = nullptr;
  {
    std::lock_guard<std::mutex> lock(api.mutex);
    strerror_fn = api.av_strerror;
  }
  char buffer[kErrorTextBytes];
  std::memset(buffer, 0, sizeof(buffer));
  if (strerror_fn != nullptr && strerror_fn(code, buffer, sizeof(buffer)) == 0) {
    return std::string(buffer);
  }
  return "ffmpeg error " + std::to_string(code);
}

void DestroyLibavState(LibavDemuxState* state) {
  if (state == nullptr) return;
  LibavApi& api = GetLibavApi();
  if (state->packet != nullptr && api.av_packet_free != nullptr) api.av_packet_free(&state->packet);
  if (state->context != nullptr && api.avformat_close_input != nullptr) {
    api.avformat_close_input(&state->context);
  }
  delete state;
}

bool RtspSource::StartLibavInput() {
  StopLibavInput();
  std::string error;
  if (!EnsureLibavLoaded(&error)) {
    last_error_ = error;
    return false;
  }
  LibavApi& api = GetLibavApi();
  api.avformat_network_init();
  if (api.av_log_set_level != nullptr) api.av_log_set_level(kLibavLogLevelError);

  if (OpenLibavAttempt(true)) return true;
  const std::string first_error = last_error_;
  if (OpenLibavAttempt(false)) return true;
  last_error_ = first_error + " | fallback_open: " + last_error_;
  return false;
}

namespace {

using DemuxStatePtr = std::unique_ptr<LibavDemuxState, LibavDemuxStateDeleter>;

int InterruptBlockingCall(void* opaque) {
  const LibavDemuxState* state = static_cast<const LibavDemuxState*>(opaque);
  return StopRequested() || (state->deadline_ms != 0 && MonotonicMs() >= state->deadline_ms) ? 1 : 0;
}

// One open of `location` with the latency options: demuxer, stream information, best video
// stream and a reusable packet. The whole open gives up at `deadline_ms` (0: never) or on a
// stop request. Null with the reason in `error` on failure.
DemuxStatePtr OpenDemux(const std::string& location, bool use_tcp, int64_t timeout_us,
                        uint64_t deadline_ms, std::string* error) {
  LibavApi& api = GetLibavApi();
  DemuxStatePtr state(new LibavDemuxState());
  state->deadline_ms = deadline_ms;
  // The interrupt callback lives in the context, whose layout is known only for the library
  // version this program was built against; other versions rely on the socket timeout alone.
  if (api.avformat_alloc_context != nullptr && LibavStreamLayoutMatches()) {
    state->context = api.avformat_alloc_context();
    if (state->context == nullptr) {
      *error = "avformat_alloc_context failed";
      return nullptr;
    }
    state->context->interrupt_callback.callback = InterruptBlockingCall;
    state->context->interrupt_callback.opaque = state.get();
  }

  AVDictionary* options = nullptr;
  if (use_tcp) api.av_dict_set(&options, "rtsp_transport", "tcp", 0);
  api.av_dict_set(&options, "fflags", "nobuffer", 0);
  api.av_dict_set(&options, "flags", "low_delay", 0);
  api.av_dict_set(&options, "reorder_queue_size", "0", 0);
  api.av_dict_set(&options, "max_delay", "0", 0);
  api.av_dict_set(&options, "buffer_size", "102400", 0);
  if (timeout_us > 0) {
    api.av_dict_set(&options, RtspSocketTimeoutOption(LoadedLibavformatMajor()),
                    std::to_string(timeout_us).c_str(), 0);
  }

  int result = api.avformat_open_input(&state->context, location.c_str(), nullptr, &options);
  api.av_dict_free(&options);
  if (result < 0 || state->context == nullptr) {
    *error = "avformat_open_input failed: " + LibavErrorText(result);
    return nullptr;  // the state's deleter closes a context that was created
  }
  result = api.avformat_find_stream_info(state->context, nullptr);
  if (result < 0) {
    *error = "avformat_find_stream_info failed: " + LibavErrorText(result);
    return nullptr;
  }
  result = api.av_find_best_stream(state->context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (result < 0) {
    *error = "av_find_best_stream failed: " + LibavErrorText(result);
    return nullptr;
  }
  state->stream_index = result;
  state->packet = api.av_packet_alloc();
  if (state->packet == nullptr) {
    *error = "av_packet_alloc failed";
    return nullptr;
  }
  state->deadline_ms = 0;
  return state;
}

}  // namespace

bool RtspSource::OpenLibavAttempt(bool use_tcp) {
  DemuxStatePtr state =
      OpenDemux(EffectiveInputLocation(), use_tcp, NetworkTimeoutUs(), attempt_deadline_ms_, &last_error_);
  if (!state) return false;
  libav_state_ = std::move(state);
  backend_ = kBackendLibav;
  return true;
}

bool RtspSource::ProbeWithLibav(std::string* detail) {
  if (!EnsureLibavLoaded(detail)) return false;
  LibavApi& api = GetLibavApi();
  api.avformat_network_init();
  if (api.av_log_set_level != nullptr) api.av_log_set_level(kLibavLogLevelError);
  for (bool use_tcp : {true, false}) {
    DemuxStatePtr state =
        OpenDemux(EffectiveInputLocation(), use_tcp, NetworkTimeoutUs(), attempt_deadline_ms_, detail);
    if (!state) continue;
    const AVCodecParameters* parameters =
        state->context->streams[state->stream_index]->codecpar;
    switch (parameters->codec_id) {
      case AV_CODEC_ID_H264:
        output_codec_ = brannik::InputCodec::kH264;
        break;
      case AV_CODEC_ID_HEVC:
        output_codec_ = brannik::InputCodec::kH265;
        break;
      case AV_CODEC_ID_MJPEG:
        output_codec_ = brannik::InputCodec::kMjpeg;
        break;
      default: {
        const char* name =
            api.avcodec_get_name != nullptr ? api.avcodec_get_name(parameters->codec_id) : nullptr;
        *detail = std::string("Unsupported codec from libavformat: ") +
                  (name != nullptr ? name : std::to_string(parameters->codec_id));
        continue;
      }
    }
    output_width_ = parameters->width >= 1 ? parameters->width : config_.camera_width;
    output_height_ = parameters->height >= 1 ? parameters->height : config_.camera_height;
    const char* format_name =
        api.av_get_pix_fmt_name != nullptr && parameters->format >= 0 ? api.av_get_pix_fmt_name(parameters->format) : nullptr;
    pixel_format_ = format_name != nullptr ? format_name : "";
    const AVStream* stream = state->context->streams[state->stream_index];
    for (const AVRational rate : {stream->avg_frame_rate, stream->r_frame_rate}) {
      if (rate.den > 0 && rate.num > 0) {
        frame_rate_ = ParseFrameRate(std::to_string(rate.num) + "/" + std::to_string(rate.den));
        if (frame_rate_ > 0) break;
      }
    }
    return true;
  }
  return false;
}

bool RtspSource::ReadLibavPacket(CompressedPacket* packet) {
  if (!libav_state_) {
    last_error_ = "libavformat backend is not initialized";
    return false;
  }
  LibavApi& api = GetLibavApi();
  LibavDemuxState& state = *libav_state_;
  int result = 0;
  // A camera that keeps its connection open and sends nothing ends the read after the timeout.
  const int64_t timeout_us = NetworkTimeoutUs();
  state.deadline_ms = timeout_us > 0 ? MonotonicMs() + static_cast<uint64_t>(timeout_us / 1000) : 0;
  while ((result = api.av_read_frame(state.context, state.packet)) >= 0) {
    AVPacket* read = state.packet;
    if (read->stream_index != state.stream_index || read->data == nullptr || read->size <= 0) {
      api.av_packet_unref(read);
      continue;
    }
    AVPacket* clone = api.av_packet_alloc();
    if (clone == nullptr) {
      last_error_ = "av_packet_alloc for packet_ref failed";
      api.av_packet_unref(read);
      return false;
    }
    const int ref = api.av_packet_ref(clone, read);
    if (ref < 0) {
      last_error_ = "av_packet_ref failed: " + LibavErrorText(ref);
      api.av_packet_free(&clone);
      api.av_packet_unref(read);
      return false;
    }
    packet->bytes.clear();
    packet->data = clone->data;
    packet->size = static_cast<size_t>(clone->size);
    // The packet owns its own reference; the payload lives until the last holder lets go.
    packet->holder = std::shared_ptr<void>(clone, [](void* owned) {
      AVPacket* p = static_cast<AVPacket*>(owned);
      GetLibavApi().av_packet_free(&p);
    });
    packet->end_of_stream = false;
    packet->pts_ms = MonotonicMs();
    api.av_packet_unref(read);
    return true;
  }
  if (StopRequested()) {
    last_error_ = "stop requested";
  } else if (result == AVERROR_EOF) {
    last_error_ = IsLocalVideo() ? "local video reached EOF" : "libavformat reached EOF";
  } else {
    last_error_ = "av_read_frame failed: " + LibavErrorText(result);
  }
  return false;
}

void RtspSource::StopLibavInput() { libav_state_.reset(); }

}  // namespace velkor
