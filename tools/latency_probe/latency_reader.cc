// Latency probe, downstream half: plays an RTSP stream whose pictures carry stamp_source's time
// stamps (see stamp.h), decodes each picture as it arrives, and prints how old each stamp is.
//
//   latency_reader URL [--pictures 150] [--skip 30] [--timeout-s 60] [--tcp|--udp] [--each]
//
// Pictures before the first key picture and the --skip pictures after it are not counted (they
// include the time the connection takes to settle). Prints one summary line:
//   latency_ms median=M p95=P max=X pictures=N unreadable=U
// and exits 0 (--each also prints every picture's age as it is read, skipped ones included:
// "picture N age_ms A", or "picture N unreadable"); exits 1 with a message when the stream
// cannot be opened, ends early, or no stamp could be read. The source and the reader must share
// one wall clock (one machine).
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tools/latency_probe/stamp.h"

namespace {

struct FormatDeleter {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

double MonotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool ParseInt(const char* text, int min, int* out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > 1000000) return false;
  *out = static_cast<int>(v);
  return true;
}

// The value at fraction q of the sorted list (nearest rank).
double Quantile(const std::vector<double>& sorted, double q) {
  const size_t rank = static_cast<size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
  return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

int Usage() {
  std::fprintf(stderr,
               "usage: latency_reader URL [--pictures N] [--skip N] [--timeout-s N] [--tcp|--udp] "
               "[--each]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return Usage();
  const std::string url = argv[1];
  int pictures = 150;
  int skip = 30;
  int timeout_s = 60;
  std::string transport = "tcp";
  bool each = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--each") {
      each = true;
      continue;
    }
    if (a == "--tcp" || a == "--udp") {
      transport = a.substr(2);
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    const bool ok = a == "--pictures"    ? ParseInt(v, 1, &pictures)
                    : a == "--skip"      ? ParseInt(v, 0, &skip)
                    : a == "--timeout-s" ? ParseInt(v, 1, &timeout_s)
                                         : false;
    if (!ok) {
      std::fprintf(stderr, "latency_reader: bad option %s %s\n", a.c_str(), v);
      return Usage();
    }
  }
  av_log_set_level(AV_LOG_ERROR);
  avformat_network_init();

  // Nothing may sit in a buffer on the way: no probing backlog, no reordering delay.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "rtsp_transport", transport.c_str(), 0);
  av_dict_set(&options, "fflags", "nobuffer", 0);
  av_dict_set(&options, "flags", "low_delay", 0);
  av_dict_set(&options, "max_delay", "0", 0);
  av_dict_set(&options, "reorder_queue_size", "0", 0);
  av_dict_set(&options, "timeout", std::to_string(int64_t(timeout_s) * 1000000).c_str(), 0);
  AVFormatContext* raw_format = nullptr;
  const int opened = avformat_open_input(&raw_format, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {
    char text[128];
    av_strerror(opened, text, sizeof(text));
    std::fprintf(stderr, "latency_reader: cannot open %s: %s\n", url.c_str(), text);
    return 1;
  }
  std::unique_ptr<AVFormatContext, FormatDeleter> format(raw_format);
  int video = -1;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      video = static_cast<int>(i);
      break;
    }
  }
  const AVCodec* codec =
      video >= 0 ? avcodec_find_decoder(format->streams[video]->codecpar->codec_id) : nullptr;
  if (codec == nullptr) {
    std::fprintf(stderr, "latency_reader: %s has no video stream this reader can decode\n",
                 url.c_str());
    return 1;
  }
  std::unique_ptr<AVCodecContext, CodecDeleter> dec(avcodec_alloc_context3(codec));
  avcodec_parameters_to_context(dec.get(), format->streams[video]->codecpar);
  dec->thread_count = 1;  // frame threads would hold pictures back
  dec->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) {
    std::fprintf(stderr, "latency_reader: cannot open the decoder\n");
    return 1;
  }
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  std::vector<double> latencies;
  int unreadable = 0;
  int seen = 0;
  const double deadline = MonotonicSeconds() + timeout_s;
  while (static_cast<int>(latencies.size()) < pictures) {
    if (MonotonicSeconds() > deadline) {
      std::fprintf(stderr, "latency_reader: timed out after %d s with %zu of %d pictures\n",
                   timeout_s, latencies.size(), pictures);
      break;
    }
    const int read = av_read_frame(format.get(), packet.get());
    if (read < 0) {
      std::fprintf(stderr, "latency_reader: the stream ended after %zu of %d pictures\n",
                   latencies.size(), pictures);
      break;
    }
    if (packet->stream_index != video || avcodec_send_packet(dec.get(), packet.get()) < 0) {
      av_packet_unref(packet.get());
      continue;
    }
    av_packet_unref(packet.get());
    while (avcodec_receive_frame(dec.get(), frame.get()) == 0) {
      const uint32_t now = latency_probe::NowStampMs();
      // A client that joins inside a group of pictures sees broken pictures up to the next key
      // picture: counting starts there.
      if (seen == 0 && !frame->key_frame) continue;
      ++seen;
      uint32_t stamp = 0;
      // The age is taken modulo 2^32, like the stamps; anything above a minute is misread.
      const bool readable = latency_probe::ReadStamp(frame->data[0], frame->linesize[0],
                                                     frame->width, frame->height, &stamp) &&
                            (now - stamp) <= 60000u;
      if (each && readable) std::printf("picture %d age_ms %u\n", seen, now - stamp);
      if (each && !readable) std::printf("picture %d unreadable\n", seen);
      if (seen <= skip) continue;
      if (!readable) {
        ++unreadable;
        continue;
      }
      latencies.push_back(static_cast<double>(now - stamp));
    }
  }
  if (latencies.empty()) {
    std::fprintf(stderr, "latency_reader: no readable stamp in %d pictures\n", seen);
    return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("latency_ms median=%.0f p95=%.0f max=%.0f pictures=%zu unreadable=%d\n",
              Quantile(latencies, 0.5), Quantile(latencies, 0.95), latencies.back(),
              latencies.size(), unreadable);
  return static_cast<int>(latencies.size()) < pictures ? 1 : 0;
}
