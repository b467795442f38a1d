// FFmpeg's headers are included for the packet and stream layout and constants only; every call
// goes through the table filled by dlsym.
#include "source/libav_demux.h"

#include <utility>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
}

#include "common/clock.h"
#include "common/stop_request.h"
#include "source/probe_output.h"

namespace velkor {

// Demux state of one open input.
struct LibavDemuxState {
  AVFormatContext* context = nullptr;
  AVPacket* packet = nullptr;  // reusable read packet
  int stream_index = -1;       // selected video stream
  // Blocking library calls give up once this passes (velkor::MonotonicMs; 0: never) or a stop
  // is requested; read by the library's interrupt callback on the calling thread.
  int64_t deadline_ms = 0;
};

void LibavDemuxStateDeleter::operator()(LibavDemuxState* state) const {
  if (state == nullptr) return;
  LibavApi& api = GetLibavApi();
  if (state->packet != nullptr && api.av_packet_free != nullptr) api.av_packet_free(&state->packet);
  if (state->context != nullptr && api.avformat_close_input != nullptr) {
    api.avformat_close_input(&state->context);
  }
  delete state;
}

namespace {

using DemuxStatePtr = std::unique_ptr<LibavDemuxState, LibavDemuxStateDeleter>;

int InterruptBlockingCall(void* opaque) {
  const LibavDemuxState* state = static_cast<const LibavDemuxState*>(opaque);
  return StopRequested() || (state->deadline_ms != 0 && MonotonicMs() >= state->deadline_ms) ? 1
                                                                                             : 0;
}

// One open of `location` with the latency options: demuxer, stream information, best video
// stream and a reusable packet. The whole open gives up at `deadline_ms` (0: never) or on a
// stop request. Null with the reason in `error` on failure.
DemuxStatePtr OpenDemux(const std::string& location, bool use_tcp, int64_t timeout_us,
                        int64_t deadline_ms, std::string* error) {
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

std::unique_ptr<LibavDemuxBackend> LibavDemuxBackend::Start(const LibavDemuxOptions& options,
                                                            std::string* error) {
  if (!PrepareLibavForInput(error)) return nullptr;
  DemuxStatePtr state =
      OpenDemux(options.location, true, options.socket_timeout_us, options.deadline_ms, error);
  if (!state) {
    const std::string first_error = *error;
    state =
        OpenDemux(options.location, false, options.socket_timeout_us, options.deadline_ms, error);
    if (!state) {
      *error = first_error + " | fallback_open: " + *error;
      return nullptr;
    }
  }
  return std::unique_ptr<LibavDemuxBackend>(new LibavDemuxBackend(options, std::move(state)));
}

LibavDemuxBackend::LibavDemuxBackend(const LibavDemuxOptions& options, StatePtr state)
    : options_(options), state_(std::move(state)) {}

LibavDemuxBackend::~LibavDemuxBackend() = default;

bool LibavDemuxBackend::Read(CompressedPacket* packet) {
  LibavApi& api = GetLibavApi();
  LibavDemuxState& state = *state_;
  int result = 0;
  // A camera that keeps its connection open and sends nothing ends the read after the timeout.
  const int64_t timeout_us = options_.socket_timeout_us;
  state.deadline_ms = timeout_us > 0 ? MonotonicMs() + timeout_us / 1000 : 0;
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
    packet->pts_ms = static_cast<uint64_t>(MonotonicMs());
    api.av_packet_unref(read);
    return true;
  }
  if (StopRequested()) {
    last_error_ = "stop requested";
  } else if (result == AVERROR_EOF) {
    last_error_ = options_.local_file ? "local video reached EOF" : "libavformat reached EOF";
  } else {
    last_error_ = "av_read_frame failed: " + LibavErrorText(result);
  }
  return false;
}

bool ProbeWithLibav(const ProbeRequest& request, StreamInfo* info, std::string* detail) {
  if (!PrepareLibavForInput(detail)) return false;
  LibavApi& api = GetLibavApi();
  for (bool use_tcp : {true, false}) {
    DemuxStatePtr state = OpenDemux(request.location, use_tcp, request.socket_timeout_us,
                                    request.deadline_ms, detail);
    if (!state) continue;
    const AVCodecParameters* parameters = state->context->streams[state->stream_index]->codecpar;
    switch (parameters->codec_id) {
      case AV_CODEC_ID_H264:
        info->codec = brannik::InputCodec::kH264;
        break;
      case AV_CODEC_ID_HEVC:
        info->codec = brannik::InputCodec::kH265;
        break;
      case AV_CODEC_ID_MJPEG:
        info->codec = brannik::InputCodec::kMjpeg;
        break;
      default: {
        const char* name =
            api.avcodec_get_name != nullptr ? api.avcodec_get_name(parameters->codec_id) : nullptr;
        *detail = std::string("Unsupported codec from libavformat: ") +
                  (name != nullptr ? name : std::to_string(parameters->codec_id));
        continue;
      }
    }
    info->width = parameters->width >= 1 ? parameters->width : request.fallback_width;
    info->height = parameters->height >= 1 ? parameters->height : request.fallback_height;
    const char* format_name = api.av_get_pix_fmt_name != nullptr && parameters->format >= 0
                                  ? api.av_get_pix_fmt_name(parameters->format)
                                  : nullptr;
    info->pixel_format = format_name != nullptr ? format_name : "";
    const AVStream* stream = state->context->streams[state->stream_index];
    for (const AVRational rate : {stream->avg_frame_rate, stream->r_frame_rate}) {
      if (rate.den > 0 && rate.num > 0) {
        info->frame_rate =
            ParseFrameRate(std::to_string(rate.num) + "/" + std::to_string(rate.den));
        if (info->frame_rate > 0) break;
      }
    }
    return true;
  }
  return false;
}

}  // namespace velkor
