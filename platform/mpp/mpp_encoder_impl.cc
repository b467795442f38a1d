// Encoder back end of the stand-in: H.264 on libx264, H.265 on libx265, MJPEG on libavcodec.
//
// MPP_ENC_SET_CFG applies the configuration keys for real (size, frame rate, GOP, rate control,
// QP range, profile, level, entropy coding); every picture put is encoded at once (low-latency
// tuning: no B-frames, no lookahead) so exactly one packet comes out per picture in, written into
// the packet the caller attached under KEY_OUTPUT_PACKET. The encoders may use their own worker
// threads within a picture. Parameter sets are kept out of the encoders' streams and inserted
// here: before the first IDR always, before every IDR in header mode 1; MPP_ENC_GET_HDR_SYNC
// returns them at any time after configuration.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <libyuv.h>
#include <x264.h>
#include <x265.h>

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/mpp/libav_handles.h"
#include "platform/mpp/mpp_internal.h"

namespace mpp_standin {
namespace {

// Encodes each picture inside PutFrame and queues the resulting packet for GetPacket. A
// configuration has to come first: Control passes it to Apply, which merges it with the earlier
// keys, reopens the codec and collects the parameter sets in headers_. PutFrame then calls the
// Encode method of the coding, which lends a pointer into codec or member memory, and copies the
// bytes into a packet before the next picture overwrites them. Nothing here locks, so calls on one
// encoder must be kept from overlapping by the caller.
struct X264Deleter {
  void operator()(x264_t* h) const { x264_encoder_close(h); }
};
struct X265Deleter {
  void operator()(x265_encoder* e) const { x265_encoder_close(e); }
};
struct X265ParamDeleter {
  void operator()(x265_param* p) const { x265_param_free(p); }
};
struct X265PictureDeleter {
  void operator()(x265_picture* p) const { x265_picture_free(p); }
};

// The fastest x264 preset: three streams are encoded on the decoding thread. CABAC and the 8x8
// transform, which this preset turns off, are switched back on by the configuration keys.
constexpr const char* kX264Preset = "ultrafast";
constexpr const char* kX265Preset = "ultrafast";

// ---- Keeping x265's thread pool on the process's cores.
//
// x265 sizes its pool from the cores of each NUMA node and gives every worker the node's whole
// CPU mask, which undoes a restricted affinity (taskset, a container's CPU set): under
// `taskset -c 2,3` it ran on every core of the machine. So the pool is sized to the cores the
// opening thread may use, and the threads x265 starts are put back on those cores.

// Thread ids of this process.
std::set<pid_t> ThreadIds() {
  std::set<pid_t> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  closedir(dir);
  return ids;
}

class CorePinning {
 public:
  // Records the calling thread's cores and the threads that exist now.
  CorePinning()
      : valid_(sched_getaffinity(0, sizeof(cores_), &cores_) == 0), before_(ThreadIds()) {}

  // The pool size for x265's numaPools: one pool of as many threads as there are cores.
  std::string PoolSpec() const {
    return valid_ ? std::to_string(std::max(1, CPU_COUNT(&cores_))) : std::string();
  }

  // Puts every thread started since construction on the recorded cores.
  void PinNewThreads() const {
    if (!valid_) return;
    for (const pid_t id : ThreadIds()) {
      if (before_.count(id) == 0) sched_setaffinity(id, sizeof(cores_), &cores_);
    }
  }

 private:
  cpu_set_t cores_{};
  bool valid_;
  std::set<pid_t> before_;
};

// MPP rate-control modes.
constexpr int64_t kRcVbr = 0;
// Any mode other than this one runs on average bitrate. For H.264, modes other than kRcVbr also
// get a tighter rate tolerance.
constexpr int64_t kRcFixQp = 2;

// JPEG quality factor (1..99, higher is better) to libavcodec's quantiser scale (2..31, lower is
// better), roughly following libjpeg's quality scaling.
int QscaleOfQuality(int64_t q) {
  q = std::clamp<int64_t>(q, 1, 99);
  const double scale =
      q < 50 ? 5000.0 / static_cast<double>(q) : 200.0 - 2.0 * static_cast<double>(q);
  return std::clamp(static_cast<int>(std::lround(scale / 10.0)), 2, 31);
}

// Lowest H.265 level (x 10) whose picture size and luma sample rate limits hold the stream.
int MinimumHevcLevel(int width, int height, int fps_num, int fps_den) {
  struct Limit {
    int level;
    int64_t max_luma_ps;
    int64_t max_luma_sr;
  };
  static const Limit kLimits[] = {
      {10, 36864, 552960},          {20, 122880, 3686400},      {21, 245760, 7372800},
      {30, 552960, 16588800},       {31, 983040, 33177600},     {40, 2228224, 66846720},
      {41, 2228224, 133693440},     {50, 8912896, 267386880},   {51, 8912896, 534773760},
      {52, 8912896, 1069547520},    {60, 35651584, 1069547520}, {61, 35651584, 2139095040},
      {62, 35651584, 4278190080LL},
  };
  const int64_t ps = int64_t{width} * height;
  const int64_t sr = ps * fps_num / std::max(fps_den, 1);
  for (const Limit& limit : kLimits) {
    if (ps <= limit.max_luma_ps && sr <= limit.max_luma_sr) return limit.level;
  }
  return 62;
}

}  // namespace

class EncoderImpl {
 public:
  // Releases only packets allocated here and never fetched. Those attached by the caller under
  // KEY_OUTPUT_PACKET are not in own_packets_ and are left alone.
  ~EncoderImpl() {
    for (Packet* packet : ready_) {
      if (own_packets_.count(packet) != 0) {
        MppPacket handle = packet;
        mpp_packet_deinit(&handle);
      }
    }
  }

  // Only records the coding. The codec itself is opened in Apply, once the picture size is known.
  MPP_RET Open(MppCodingType coding) {
    if (coding != MPP_VIDEO_CodingAVC && coding != MPP_VIDEO_CodingHEVC &&
        coding != MPP_VIDEO_CodingMJPEG) {
      return MPP_ERR_VALUE;
    }
    coding_ = coding;
    return MPP_OK;
  }

  MPP_RET Control(MpiCmd cmd, MppParam param) {
    switch (cmd) {
      case MPP_ENC_SET_CFG:
        if (param == nullptr) return MPP_ERR_NULL_PTR;
        return Apply(*static_cast<EncCfg*>(param));
      case MPP_ENC_GET_CFG:
        if (param == nullptr) return MPP_ERR_NULL_PTR;
        // Replaces the caller's whole map, so keys that were set there but never applied
        // disappear.
        static_cast<EncCfg*>(param)->values = applied_;
        return MPP_OK;
      case MPP_ENC_SET_HEADER_MODE: {
        if (param == nullptr) return MPP_ERR_NULL_PTR;
        const int mode = *static_cast<int*>(param);
        if (mode != MPP_ENC_HEADER_MODE_DEFAULT && mode != MPP_ENC_HEADER_MODE_EACH_IDR) {
          return MPP_ERR_VALUE;
        }
        // OpenJpeg leaves headers_ empty, so there is nothing a header mode could insert.
        if (coding_ == MPP_VIDEO_CodingMJPEG) return MPP_ERR_PERM;
        // Read by PutFrame for each key picture, so it takes effect without reopening the codec.
        header_mode_ = mode;
        return MPP_OK;
      }
      case MPP_ENC_GET_HDR_SYNC: {
        if (param == nullptr) return MPP_ERR_NULL_PTR;
        if (!configured_) return MPP_ERR_INIT;
        if (coding_ == MPP_VIDEO_CodingMJPEG) return MPP_ERR_PERM;
        static_cast<Packet*>(param)->Assign(headers_.data(), headers_.size());
        return MPP_OK;
      }
      default:
        return MPP_NOK;
    }
  }

  MPP_RET PutFrame(Frame* frame) {
    if (!configured_) return MPP_ERR_INIT;
    if (frame->buffer == nullptr) return MPP_ERR_NULL_PTR;
    if (frame->fmt != MPP_FMT_YUV420SP || static_cast<int>(frame->width) != width_ ||
        static_cast<int>(frame->height) != height_ ||
        static_cast<int>(frame->hor_stride) < width_ ||
        static_cast<int>(frame->ver_stride) < height_) {
      return MPP_ERR_VALUE;
    }
    const size_t need = static_cast<size_t>(frame->hor_stride) * frame->ver_stride * 3 / 2;
    if (frame->buffer->size < need) return MPP_ERR_VALUE;
    const uint8_t* y = frame->buffer->ptr;
    const uint8_t* uv = y + static_cast<size_t>(frame->hor_stride) * frame->ver_stride;
    const int stride = static_cast<int>(frame->hor_stride);

    const uint8_t* payload = nullptr;
    size_t payload_size = 0;
    bool key = false;
    MPP_RET ret = MPP_NOK;
    switch (coding_) {
      case MPP_VIDEO_CodingAVC:
        ret = EncodeX264(y, uv, stride, &payload, &payload_size, &key);
        break;
      case MPP_VIDEO_CodingHEVC:
        ret = EncodeX265(y, uv, stride, &payload, &payload_size, &key);
        break;
      default:
        ret = EncodeJpeg(y, uv, stride, &payload, &payload_size);
        key = true;
        break;
    }
    ++frame_index_;
    if (ret != MPP_OK) return ret;

    Packet* out = nullptr;
    if (frame->meta) {
      void* value = nullptr;
      if (frame->meta->Get(KEY_OUTPUT_PACKET, MetaKind::kPacket, &value) == MPP_OK) {
        out = static_cast<Packet*>(value);
      }
    }
    if (out == nullptr) {
      out = new Packet;
      own_packets_.insert(out);
    }
    const bool with_headers = key && coding_ != MPP_VIDEO_CodingMJPEG &&
                              (header_mode_ == MPP_ENC_HEADER_MODE_EACH_IDR || !headers_sent_);
    if (with_headers) {
      joined_.assign(headers_.begin(), headers_.end());
      joined_.insert(joined_.end(), payload, payload + payload_size);
      out->Assign(joined_.data(), joined_.size());
      headers_sent_ = true;
    } else {
      out->Assign(payload, payload_size);
    }
    out->pts = frame->pts;
    out->eos = frame->eos != 0;
    out->intra = key;
    out->partition = false;
    out->eoi = true;
    ready_.push_back(out);
    return MPP_OK;
  }

  // Does not wait, since PutFrame has finished its work before it returns. On an empty queue a
  // timeout of 0 gives MPP_OK with a null packet, so callers must test the pointer as well as the
  // code.
  MPP_RET GetPacket(Packet** out, int64_t timeout) {
    *out = nullptr;
    if (ready_.empty()) {
      // Nothing was put, so nothing will come: a blocking wait would never end.
      return timeout == 0 ? MPP_OK : MPP_ERR_TIMEOUT;
    }
    *out = ready_.front();
    ready_.pop_front();
    own_packets_.erase(*out);  // the caller releases it now
    return MPP_OK;
  }

  // Removes the packet GetPacket would have returned next, so the later ones stay in step with
  // their pictures.
  void DropNext() {
    if (ready_.empty()) return;
    MppPacket packet = ready_.front();
    ready_.pop_front();
    own_packets_.erase(static_cast<Packet*>(packet));
    mpp_packet_deinit(&packet);
  }

  bool Applied(const std::string& key, int64_t* value) const {
    auto it = applied_.find(key);
    if (it == applied_.end()) return false;
    *value = it->second;
    return true;
  }

  int header_mode() const { return header_mode_; }

 private:
  int64_t Value(const std::map<std::string, int64_t>& values, const char* key,
                int64_t fallback) const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }

  // Lays the new keys over those applied before, so a caller may send only what changes. A
  // configuration refused by the checks leaves the running codec in use. A failure while opening
  // leaves the encoder unconfigured, but applied_ still holds the earlier values, as it is
  // replaced only after success.
  MPP_RET Apply(const EncCfg& cfg) {
    std::map<std::string, int64_t> merged = applied_;
    for (const auto& kv : cfg.values) merged[kv.first] = kv.second;
    const int64_t width = Value(merged, "prep:width", 0);
    const int64_t height = Value(merged, "prep:height", 0);
    const int64_t hor = Value(merged, "prep:hor_stride", width);
    const int64_t ver = Value(merged, "prep:ver_stride", height);
    // Both sides must be even because 4:2:0 chroma halves them. Strides default to the size when
    // their keys are missing.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || hor < width ||
        ver < height || (width % 2) != 0 || (height % 2) != 0) {
      return MPP_ERR_VALUE;
    }
    if (Value(merged, "prep:format", 0) != MPP_FMT_YUV420SP) return MPP_ERR_VALUE;
    // The coding cannot change after Open; a missing key counts as a match.
    if (Value(merged, "codec:type", coding_) != coding_) return MPP_ERR_VALUE;
    width_ = static_cast<int>(width);
    height_ = static_cast<int>(height);
    x264_.reset();
    x265_.reset();
    x265_param_.reset();
    jpeg_.reset();
    // The old codec is gone by now, so pictures are refused until the new one is open.
    configured_ = false;
    MPP_RET ret = MPP_NOK;
    switch (coding_) {
      case MPP_VIDEO_CodingAVC:
        ret = OpenX264(merged);
        break;
      case MPP_VIDEO_CodingHEVC:
        ret = OpenX265(merged);
        break;
      default:
        ret = OpenJpeg(merged);
        break;
    }
    if (ret != MPP_OK) return ret;
    applied_ = std::move(merged);
    configured_ = true;
    headers_sent_ = false;
    // The reopened codec counts its time stamps from zero again.
    frame_index_ = 0;
    return MPP_OK;
  }

  // Rate settings in the ranges the codecs are given: kbps is at least 1, max_kbps is not below
  // kbps, and 0 <= qp_min <= qp_max <= 51.
  struct Rate {
    int fps_num;
    int fps_den;
    int gop;
    int64_t mode;
    int kbps;
    int max_kbps;
    int qp_init;
    int qp_min;
    int qp_max;
    int qp_ip;
  };

  Rate RateOf(const std::map<std::string, int64_t>& v) const {
    Rate r{};
    const int64_t num = Value(v, "rc:fps_out_num", Value(v, "rc:fps_in_num", 30));
    const int64_t den = Value(v, "rc:fps_out_denorm", Value(v, "rc:fps_in_denorm", 1));
    // A zero rate cannot drive rate control; the codec runs at 30 fps then.
    r.fps_num = num > 0 ? static_cast<int>(num) : 30;
    r.fps_den = den > 0 && num > 0 ? static_cast<int>(den) : 1;
    r.gop = static_cast<int>(Value(v, "rc:gop", 2 * r.fps_num / r.fps_den));
    r.mode = Value(v, "rc:mode", 1);
    const int64_t target = Value(v, "rc:bps_target", static_cast<int64_t>(width_) * height_ * 2);
    r.kbps = static_cast<int>(std::max<int64_t>(target / 1000, 1));
    r.max_kbps = static_cast<int>(
        std::max<int64_t>(Value(v, "rc:bps_max", target * 17 / 16) / 1000, r.kbps));
    r.qp_init = static_cast<int>(Value(v, "rc:qp_init", -1));
    r.qp_min = static_cast<int>(std::clamp<int64_t>(Value(v, "rc:qp_min", 10), 0, 51));
    r.qp_max = static_cast<int>(std::clamp<int64_t>(Value(v, "rc:qp_max", 51), r.qp_min, 51));
    r.qp_ip = static_cast<int>(Value(v, "rc:qp_ip", 2));
    return r;
  }

  MPP_RET OpenX264(const std::map<std::string, int64_t>& v) {
    const Rate r = RateOf(v);
    x264_param_t p;
    // Has to come first, as it fills the whole structure and would overwrite settings made
    // earlier.
    if (x264_param_default_preset(&p, kX264Preset, "zerolatency") < 0) return MPP_ERR_INIT;
    p.i_log_level = X264_LOG_NONE;
    p.i_csp = X264_CSP_NV12;
    p.i_width = width_;
    p.i_height = height_;
    p.i_fps_num = static_cast<uint32_t>(r.fps_num);
    p.i_fps_den = static_cast<uint32_t>(r.fps_den);
    p.b_vfr_input = 0;
    // A GOP of 60 sets both bounds to 60. With 0 or less the maximum is infinite and the minimum
    // 1, so after the first picture no further IDR falls due.
    p.i_keyint_max = r.gop > 0 ? r.gop : X264_KEYINT_MAX_INFINITE;
    p.i_keyint_min = std::max(1, std::min(p.i_keyint_max, r.gop > 0 ? r.gop : 1));
    p.i_scenecut_threshold = 0;  // IDR only at GOP boundaries, as a hardware encoder does
    p.b_repeat_headers = 0;
    // Units carry start codes, so the parameter sets and a picture can be joined by plain
    // concatenation.
    p.b_annexb = 1;
    p.i_threads = X264_THREADS_AUTO;
    if (r.mode == kRcFixQp) {
      p.rc.i_rc_method = X264_RC_CQP;
      p.rc.i_qp_constant = r.qp_init >= 0 ? r.qp_init : 26;
    } else {
      p.rc.i_rc_method = X264_RC_ABR;
      p.rc.i_bitrate = r.kbps;
      p.rc.i_vbv_max_bitrate = r.max_kbps;
      p.rc.i_vbv_buffer_size = r.max_kbps;  // one second of data
      if (r.mode != kRcVbr) p.rc.f_rate_tolerance = 0.5f;
    }
    p.rc.i_qp_min = r.qp_min;
    p.rc.i_qp_max = r.qp_max;
    // Turns a QP offset into a ratio of quantiser steps, which double every 6 QP: the default of 2
    // gives 2^(1/3), about 1.26. An offset of 0 or less keeps the preset's factor.
    if (r.qp_ip > 0) p.rc.f_ip_factor = static_cast<float>(std::pow(2.0, r.qp_ip / 6.0));
    const int64_t profile = Value(v, "h264:profile", 100);
    // Any value other than 66 and 77 is encoded as high.
    const char* profile_name = profile == 66 ? "baseline" : profile == 77 ? "main" : "high";
    p.b_cabac = Value(v, "h264:cabac_en", 1) != 0 ? 1 : 0;
    p.i_cabac_init_idc = static_cast<int>(std::clamp<int64_t>(Value(v, "h264:cabac_idc", 0), 0, 2));
    p.analyse.b_transform_8x8 = Value(v, "h264:trans8x8", 1) != 0 ? 1 : 0;
    // Follows the CABAC and 8x8 settings so that the profile can turn off tools it does not
    // permit; baseline drops both, main drops the 8x8 transform.
    if (x264_param_apply_profile(&p, profile_name) < 0) return MPP_ERR_VALUE;
    const int64_t level = Value(v, "h264:level", 0);
    // Without a positive level, x264 derives one itself.
    if (level > 0) p.i_level_idc = static_cast<int>(level);
    x264_.reset(x264_encoder_open(&p));
    if (!x264_) return MPP_ERR_INIT;
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(x264_.get(), &nals, &count) < 0) return MPP_ERR_INIT;
    headers_.clear();
    for (int i = 0; i < count; ++i) {
      // x264 returns an SEI unit along with the parameter sets; it is left out. The bytes are
      // copied because the units belong to the encoder.
      if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) {
        headers_.insert(headers_.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
      }
    }
    return MPP_OK;
  }

  MPP_RET OpenX265(const std::map<std::string, int64_t>& v) {
    const Rate r = RateOf(v);
    x265_param_.reset(x265_param_alloc());
    if (!x265_param_) return MPP_ERR_MALLOC;
    x265_param* p = x265_param_.get();
    if (x265_param_default_preset(p, kX265Preset, "zerolatency") < 0) return MPP_ERR_INIT;
    p->logLevel = X265_LOG_NONE;
    p->internalCsp = X265_CSP_I420;
    p->sourceWidth = width_;
    p->sourceHeight = height_;
    p->fpsNum = static_cast<uint32_t>(r.fps_num);
    p->fpsDenom = static_cast<uint32_t>(r.fps_den);
    p->keyframeMax = r.gop > 0 ? r.gop : -1;
    p->keyframeMin = r.gop > 0 ? r.gop : 0;
    p->scenecutThreshold = 0;
    p->bOpenGOP = 0;
    p->bRepeatHeaders = 0;
    p->bAnnexB = 1;
    if (r.mode == kRcFixQp) {
      p->rc.rateControlMode = X265_RC_CQP;
      p->rc.qp = r.qp_init >= 0 ? r.qp_init : 26;
    } else {
      p->rc.rateControlMode = X265_RC_ABR;
      p->rc.bitrate = r.kbps;
      p->rc.vbvMaxBitrate = r.max_kbps;
      p->rc.vbvBufferSize = r.max_kbps;
    }
    p->rc.qpMin = r.qp_min;
    p->rc.qpMax = r.qp_max;
    // The configuration carries general_level_idc (30 x level); x265 takes 10 x level.
    const int64_t level = Value(v, "h265:level", 0);
    if (level > 0 && level / 3 >= MinimumHevcLevel(width_, height_, r.fps_num, r.fps_den)) {
      p->levelIdc = static_cast<int>(level / 3);
    }
    if (x265_param_apply_profile(p, "main") < 0) return MPP_ERR_VALUE;
    const CorePinning pinning;
    pool_spec_ = pinning.PoolSpec();  // x265 keeps the pointer: it lives as long as the encoder
    p->numaPools = pool_spec_.empty() ? nullptr : pool_spec_.c_str();
    x265_.reset(x265_encoder_open(p));
    if (!x265_ && p->levelIdc != 0) {
      // x265 refuses a level it cannot meet; a hardware encoder just signals what it is given.
      // Fall back to the level x265 derives.
      p->levelIdc = 0;
      x265_.reset(x265_encoder_open(p));
    }
    if (!x265_) return MPP_ERR_INIT;
    pinning.PinNewThreads();
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    if (x265_encoder_headers(x265_.get(), &nals, &count) < 0) return MPP_ERR_INIT;
    headers_.clear();
    for (uint32_t i = 0; i < count; ++i) {
      if (nals[i].type >= 32 && nals[i].type <= 34) {  // VPS, SPS, PPS; not the encoder's SEI
        headers_.insert(headers_.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
      }
    }
    x265_picture_.reset(x265_picture_alloc());
    if (!x265_picture_) return MPP_ERR_MALLOC;
    x265_picture_init(p, x265_picture_.get());
    planar_.resize(static_cast<size_t>(width_) * height_ * 3 / 2);
    return MPP_OK;
  }

  MPP_RET OpenJpeg(const std::map<std::string, int64_t>& v) {
    const Rate r = RateOf(v);
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr) return MPP_ERR_INIT;
    jpeg_.reset(avcodec_alloc_context3(codec));
    if (!jpeg_) return MPP_ERR_MALLOC;
    AVCodecContext* c = jpeg_.get();
    c->width = width_;
    c->height = height_;
    c->pix_fmt = AV_PIX_FMT_YUVJ420P;
    // The inverse of the frame rate, so one tick is one picture and frame_index_ serves directly
    // as the time stamp.
    c->time_base = AVRational{r.fps_den, r.fps_num};
    c->thread_count = 1;  // frame threads would delay the output by a picture
    const int qscale = QscaleOfQuality(Value(v, "jpeg:q_factor", 80));
    // Selects a fixed quantiser in place of a bitrate. libavcodec expects it in lambda units,
    // hence the factor; the default quality of 80 is scale 4.
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * qscale;
    // Quality and quantiser run in opposite directions, so the highest quality sets the lowest
    // scale: 99 gives 2 and 1 gives 31. The max() keeps a reversed pair from producing an empty
    // range.
    c->qmin = QscaleOfQuality(Value(v, "jpeg:qf_max", 99));
    c->qmax = std::max(c->qmin, QscaleOfQuality(Value(v, "jpeg:qf_min", 1)));
    if (avcodec_open2(c, codec, nullptr) < 0) return MPP_ERR_INIT;
    jpeg_frame_.reset(av_frame_alloc());
    jpeg_packet_.reset(av_packet_alloc());
    if (!jpeg_frame_ || !jpeg_packet_) return MPP_ERR_MALLOC;
    jpeg_frame_->format = c->pix_fmt;
    jpeg_frame_->width = width_;
    jpeg_frame_->height = height_;
    if (av_frame_get_buffer(jpeg_frame_.get(), 0) < 0) return MPP_ERR_MALLOC;
    headers_.clear();
    return MPP_OK;
  }

  MPP_RET EncodeX264(const uint8_t* y, const uint8_t* uv, int stride, const uint8_t** payload,
                     size_t* size, bool* key) {
    x264_picture_t in;
    x264_picture_t out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    // x264 reads NV12 directly, so the frame's planes are lent without conversion. The casts are
    // needed because its plane pointers are not const.
    in.img.plane[0] = const_cast<uint8_t*>(y);
    in.img.i_stride[0] = stride;
    in.img.plane[1] = const_cast<uint8_t*>(uv);
    in.img.i_stride[1] = stride;
    in.i_pts = frame_index_;  // strictly increasing, whatever the caller's stamps are
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int bytes = x264_encoder_encode(x264_.get(), &nals, &count, &in, &out);
    // Zero bytes would mean that x264 is holding the picture back. PutFrame needs its packet now,
    // so that counts as a failure too.
    if (bytes <= 0 || count <= 0) return MPP_NOK;
    *payload = nals[0].p_payload;  // x264 keeps the units of one picture contiguous
    *size = static_cast<size_t>(bytes);
    *key = out.b_keyframe != 0;
    return MPP_OK;
  }

  MPP_RET EncodeX265(const uint8_t* y, const uint8_t* uv, int stride, const uint8_t** payload,
                     size_t* size, bool* key) {
    uint8_t* py = planar_.data();
    // The three planes lie back to back: for 1280x720, pu starts at 921600 and pv at 1152000.
    // Apply admits only even sizes, so the halves are exact.
    uint8_t* pu = py + static_cast<size_t>(width_) * height_;
    uint8_t* pv = pu + static_cast<size_t>(width_ / 2) * (height_ / 2);
    libyuv::NV12ToI420(y, stride, uv, stride, py, width_, pu, width_ / 2, pv, width_ / 2, width_,
                       height_);
    x265_picture* pic = x265_picture_.get();
    pic->planes[0] = py;
    pic->planes[1] = pu;
    pic->planes[2] = pv;
    pic->stride[0] = width_;
    pic->stride[1] = width_ / 2;
    pic->stride[2] = width_ / 2;
    pic->pts = frame_index_;
    pic->sliceType = X265_TYPE_AUTO;
    x265_nal* nals = nullptr;
    uint32_t count = 0;
    const int ret = x265_encoder_encode(x265_.get(), &nals, &count, pic, nullptr);
    // x265 returns 0 when it took the picture but has no output yet, which is treated as a failure
    // just as in EncodeX264.
    if (ret <= 0 || count == 0) return MPP_NOK;
    // The units are gathered into one run, since the caller receives a single pointer. It stays
    // valid until the next picture.
    joined_x265_.clear();
    *key = false;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t type = nals[i].type;
      if (type == 19 || type == 20) *key = true;  // IDR_W_RADL, IDR_N_LP
      joined_x265_.insert(joined_x265_.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    }
    *payload = joined_x265_.data();
    *size = joined_x265_.size();
    return MPP_OK;
  }

  MPP_RET EncodeJpeg(const uint8_t* y, const uint8_t* uv, int stride, const uint8_t** payload,
                     size_t* size) {
    AVFrame* f = jpeg_frame_.get();
    // The codec may still hold a reference to the previous picture's planes. In that case the
    // frame gets its own copy, so the write below does not change them.
    if (av_frame_make_writable(f) < 0) return MPP_ERR_MALLOC;
    // The rows are written with the frame's own line sizes, which libavutil may have padded beyond
    // the width.
    libyuv::NV12ToI420(y, stride, uv, stride, f->data[0], f->linesize[0], f->data[1],
                       f->linesize[1], f->data[2], f->linesize[2], width_, height_);
    f->pts = frame_index_;
    // In fixed-quantiser mode libavcodec takes the scale from each frame, so setting it on the
    // context alone is not enough.
    f->quality = jpeg_->global_quality;
    // Drops the previous picture's bytes, which PutFrame has copied into a packet by now.
    av_packet_unref(jpeg_packet_.get());
    if (avcodec_send_frame(jpeg_.get(), f) < 0) return MPP_NOK;
    // With a single thread the packet is ready at once, so a request for more input is an error
    // here like any other.
    if (avcodec_receive_packet(jpeg_.get(), jpeg_packet_.get()) < 0) return MPP_NOK;
    *payload = jpeg_packet_->data;
    *size = static_cast<size_t>(jpeg_packet_->size);
    return MPP_OK;
  }

  MppCodingType coding_ = MPP_VIDEO_CodingUnused;
  bool configured_ = false;
  int width_ = 0;
  int height_ = 0;
  int header_mode_ = -1;  // never set: behaves as MPP_ENC_HEADER_MODE_DEFAULT
  bool headers_sent_ = false;
  int64_t frame_index_ = 0;
  std::map<std::string, int64_t> applied_;
  std::vector<uint8_t> headers_;
  std::vector<uint8_t> joined_;
  std::vector<uint8_t> joined_x265_;
  std::vector<uint8_t> planar_;
  std::deque<Packet*> ready_;
  std::set<Packet*> own_packets_;  // packets this encoder allocated and still owns
  std::unique_ptr<x264_t, X264Deleter> x264_;
  std::unique_ptr<x265_param, X265ParamDeleter> x265_param_;
  std::string pool_spec_;  // x265_param_'s numaPools points into it
  std::unique_ptr<x265_encoder, X265Deleter> x265_;
  std::unique_ptr<x265_picture, X265PictureDeleter> x265_picture_;
  AvCodecContextPtr jpeg_;
  AvFramePtr jpeg_frame_;
  AvPacketPtr jpeg_packet_;
};

void EncoderDeleter::operator()(EncoderImpl* enc) const { delete enc; }

EncoderPtr CreateEncoder(MppCodingType coding, MPP_RET* ret) {
  EncoderPtr enc(new EncoderImpl);
  *ret = enc->Open(coding);
  // For a refused coding the caller gets a null pointer along with the code, so the context stays
  // without an encoder.
  if (*ret != MPP_OK) enc.reset();
  return enc;
}

MPP_RET EncoderPutFrame(EncoderImpl* enc, Frame* frame) { return enc->PutFrame(frame); }
MPP_RET EncoderGetPacket(EncoderImpl* enc, Packet** packet, int64_t timeout) {
  return enc->GetPacket(packet, timeout);
}
MPP_RET EncoderControl(EncoderImpl* enc, MpiCmd cmd, MppParam param) {
  return enc->Control(cmd, param);
}
// Reports success and changes nothing: queued packets, the open codec and its configuration all
// stay.
MPP_RET EncoderReset(EncoderImpl* /*enc*/) { return MPP_OK; }
void EncoderDropNext(EncoderImpl* enc) { enc->DropNext(); }
bool EncoderApplied(EncoderImpl* enc, const std::string& key, int64_t* value) {
  return enc->Applied(key, value);
}
int EncoderHeaderMode(EncoderImpl* enc) { return enc->header_mode(); }

}  // namespace mpp_standin
