// Settings of tesmora: AppConfigV2, filled from the command line by Parse, and AppConfig, the
// legacy record read by the camera, the legacy pipeline and the RTSP publisher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/media_types.h"
#include "common/secret_files.h"
#include "common/zone_settings.h"

namespace brannik {

// Legacy configuration record; YoloRtspApplication::MakeLegacyConfig derives it from
// AppConfigV2.
struct AppConfig {
  std::string device = "/dev/video0";
  int32_t codec = 0;  // InputCodec of the capture (MJPEG)
  std::string rtsp_app = "live";
  std::string rtsp_stream = "camera";
  std::string dump_h264_path;
  std::string dump_mjpg_path;
  int32_t width = 1920;
  int32_t height = 1080;
  int32_t output_width = 1280;
  int32_t output_height = 720;
  int32_t fps = 30;
  int32_t rtsp_port = 8554;
  int32_t bitrate = 4000000;
  int32_t buffer_count = 4;
  int32_t frame_limit = 0;
  int32_t perf_interval_ms = 1000;  // <= 0 disables the resource monitor
  bool decode_only = false;
  bool dump_h264 = false;
  bool dump_mjpg = false;

  // ---- Access to the published streams.
  std::string rtsp_bind;                             // listening address; empty: all interfaces
  std::vector<velkor::RtspCredential> rtsp_viewers;  // empty: no authentication
};

}  // namespace brannik

namespace velkor {

// The longest pause between two reconnect attempts of an input retried for ever: a camera that
// comes back is read again within about this long.
constexpr int64_t kMaxReconnectPauseMs = 10000;

// Event pictures kept (--snapshot-keep): a 1080p JPEG is 100 to 300 kB, so the most stays
// within about 300 MB.
constexpr int32_t kDefaultSnapshotKeep = 100;
constexpr int32_t kMaxSnapshotKeep = 1000;

struct AppConfigV2 {
  int32_t source = kV4l2;
  std::string device = "/dev/video0";
  std::string rtsp_input_url;
  std::string localvideo;
  std::string rtsp_username;
  std::string rtsp_password;
  std::string model;
  std::string rtsp_app = "live";
  std::string rtsp_stream = "camera";
  std::string sub_stream = "camera_sub";
  std::string ai_stream = "camera_ai";
  std::string dump_ai_input_dir;
  std::string streams = "main,sub,ai";
  int32_t camera_width = 1920;
  int32_t camera_height = 1080;
  int32_t output_width = 1280;
  int32_t output_height = 720;
  int32_t sub_width = 640;
  int32_t sub_height = 480;
  int32_t ai_width = 0;   // 0: follow the input width
  int32_t ai_height = 0;  // 0: follow the input height
  int32_t fps = 30;
  int32_t bitrate = 4000000;
  int32_t rtsp_port = 8554;
  int32_t perf_interval_ms = 1000;
  int32_t rtsp_timeout_ms = 5000;
  int32_t rtsp_reconnect_ms = 1000;
  // Reconnect attempts in a row before the run ends; 0 retries for ever, the pause growing
  // from rtsp_reconnect_ms up to kMaxReconnectPauseMs, and a camera down at start is waited for.
  int32_t rtsp_reconnect_attempts = 3;
  int32_t frame_limit = 0;
  int32_t dump_ai_input_every = 0;
  bool dump_mjpg = false;
  bool dump_h264 = false;
  std::string dump_mjpg_path;
  std::string dump_h264_path;
  bool enable_main = true;
  bool enable_sub = true;
  bool enable_ai = true;
  bool detail_info = false;
  bool help = false;
  bool version = false;  // --version: the name and version were printed

  // Tracking and events: off unless one of them is given. The MQTT address, password file and
  // topic prefix are checked when the run prepares its event sinks.
  std::string events_file;         // JSON lines, appended
  std::string mqtt_url;            // mqtt://[user@]host[:port]
  std::string mqtt_password_file;  // the password, never on the command line
  std::string mqtt_topic_prefix = "tesmora";
  int32_t track_end_ms = 1000;  // a track unseen this long ends (at least two detection intervals)
  bool overlay_tracks = false;  // the ai stream draws predicted tracks instead of matched results
  // Zones (--zone) and counting lines (--line), in the input picture's pixels; none by default.
  std::vector<ZoneShape> zones;
  std::vector<ZoneShape> lines;
  // Event pictures: the newest snapshot_keep tracks' JPEGs are kept in memory, and written as
  // <id>.jpg into snapshot_dir when one is given (a writable directory, checked at start).
  int32_t snapshot_keep = kDefaultSnapshotKeep;
  std::string snapshot_dir;
  // ---- Secrets and access to the published streams (--rtsp-password-file, --rtsp-auth-file,
  // --rtsp-bind).
  std::string rtsp_password_file;            // the input password is read from its first line
  std::string rtsp_auth_file;                // user:password lines of the viewers
  std::vector<RtspCredential> rtsp_viewers;  // read from rtsp_auth_file; empty: open streams
  std::string rtsp_bind;                     // RTSP listening address (IPv4 or IPv6); empty: all
  // ---- The web interface (--http-port): the page, JSON API, pictures and metrics, on the
  // RTSP server's address and behind its viewers' credentials.
  int32_t http_port = 8080;        // 0: no web interface
  std::string metrics_token_file;  // the Bearer token that opens /metrics, read from its first line
  std::string metrics_token;       // read from metrics_token_file; empty: none

  // Reads the command line (getopt_long). True when the program may go on or help (or the
  // version) was printed;
  // false on any error, after writing the message to stderr. The input password is
  // overwritten in `argv` once read, so that the process list no longer shows it.
  static bool Parse(int argc, char** argv, AppConfigV2* config);

  // The RTSP input address with the configured credentials inserted (used to open the stream).
  std::string ResolvedRtspInputUrl() const;
  // The same address with the password, or a lone user name, masked as "***" (for logs).
  std::string DisplayRtspInputUrl() const;
};

// A numeric option value, read as a base-10 integer without validation: text that is not a
// number gives 0, trailing characters are ignored, negatives are kept. Values beyond int32
// saturate instead of wrapping or invoking undefined behaviour. Shared by both programs.
int32_t ToInt(const char* text);

// The credential rules on their own, for callers that hold the parts separately.
std::string InsertRtspCredentials(const std::string& url, const std::string& username,
                                  const std::string& password);
std::string MaskRtspCredentials(const std::string& url);

// The legacy record from the application's settings, in three nested sets; every field not
// named keeps the default of AppConfig.
// The capture: device, camera size, frame rate.
brannik::AppConfig CameraSettings(const AppConfigV2& config);
// The capture, plus the published stream: output size, RTSP port, app, stream name, bind
// address, viewers and bitrate.
brannik::AppConfig StreamSettings(const AppConfigV2& config);
// The stream, plus the run: frame limit, resource-monitor interval, dumps and their paths.
brannik::AppConfig LegacySettings(const AppConfigV2& config);

}  // namespace velkor
