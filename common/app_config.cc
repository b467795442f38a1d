#include "common/app_config.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/version.h"
#include "common/zone_settings.h"

namespace velkor {
namespace {

constexpr char kRtspPrefix[] = "rtsp://";
// sizeof counts the terminating null, so 8 - 1 leaves the 7 characters of the prefix.
constexpr size_t kRtspPrefixLen = sizeof(kRtspPrefix) - 1;

// Tracking and event options have no short form; their codes lie above every character.
enum : int {
  kOptEventsFile = 0x200,
  kOptMqttUrl,
  kOptMqttPasswordFile,
  kOptMqttTopicPrefix,
  kOptTrackEndMs,
  kOptOverlayTracks,
  kOptSnapshotKeep,
  kOptSnapshotDir,
  // The web interface.
  kOptHttpPort = 0x300,
  kOptMetricsTokenFile,
  // What runs.
  kOptVersion = 0x400,
  // The input.
  kOptRtspReconnectAttempts = 0x500,
  // Zones and counting lines.
  kOptZone = 0x600,
  kOptLine,
};

}  // namespace

// Reads leading decimal digits and clamps to the int32_t range: "12x" gives 12, "abc" gives 0 and
// "99999999999" gives INT32_MAX. strtoll stops at its own limits, so a still longer number is
// clamped as well. Wrong text is not reported here; the range checks after the scan see just the
// resulting number.
int32_t ToInt(const char* text) {
  errno = 0;
  const long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

namespace {

// What was typed for each numeric option (by its long name), so that a refused value is shown as
// the user wrote it: numbers are read as base-10 integers with no check (text that is not a
// number reads as 0, trailing characters are ignored), and "0" alone would not say why.
using TypedValues = std::map<std::string, std::string>;

// The value for a message: as read, or as typed followed by how it was read when the two differ
// ("abc (read as 0)").
std::string Shown(const TypedValues& typed, const std::string& option, int32_t value) {
  const std::string read = std::to_string(value);
  const auto it = typed.find(option);
  if (it == typed.end() || it->second == read) return read;
  return it->second + " (read as " + read + ")";
}

bool StartsWithRtsp(const std::string& url) {
  // A url shorter than the prefix compares unequal, so short and empty strings need no test of
  // their own.
  return url.compare(0, kRtspPrefixLen, kRtspPrefix) == 0;
}

// Position (within `rest`, the address after "rtsp://") of the '@' that ends the credentials,
// or npos when there are none. The credentials end at the last '@' before the first '/', so an
// '@' inside a password is covered by the mask.
size_t CredentialsEnd(const std::string& rest) {
  const size_t slash = rest.find('/');
  // The search runs backwards from the first '/', or from the end when there is none. In
  // "u:p@ss@host/live" the slash is at 11 and the result is 6, the second '@'; an '@' in the path
  // is not considered.
  const size_t at = rest.rfind('@', slash == std::string::npos ? std::string::npos : slash);
  if (at == std::string::npos) return std::string::npos;
  if (slash != std::string::npos && at > slash) return std::string::npos;
  return at;
}

// Replaces the enabled roles with those in a comma-separated list, so a repeated --streams
// overrides the earlier one. Case and white space do not matter, empty items are skipped and
// duplicates are harmless: " Main,,ai" enables main and ai. An unknown role, or a list without
// roles, leaves all three off and returns false.
bool ParseStreams(const char* arg, AppConfigV2* config) {
  config->enable_main = false;
  config->enable_sub = false;
  config->enable_ai = false;
  const std::string text = arg;
  bool stopped = false;
  size_t begin = 0;
  // With <= an empty text still gets one pass, and a trailing comma gives one more empty item.
  // After the last item begin is size + 1, which ends the loop.
  while (begin <= text.size()) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    std::string item;
    for (size_t i = begin; i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      // The cast to unsigned char above is required: isspace and tolower are undefined for
      // negative values, which bytes of UTF-8 text can be where char is signed.
      if (!std::isspace(c)) item.push_back(static_cast<char>(std::tolower(c)));
    }
    begin = end + 1;
    if (item.empty()) continue;
    if (item == "main") {
      config->enable_main = true;
    } else if (item == "sub") {
      config->enable_sub = true;
    } else if (item == "ai") {
      config->enable_ai = true;
    } else {
      std::cerr << "Unsupported stream role in --streams: " << item << " (allowed: main,sub,ai)\n";
      stopped = true;
      break;
    }
  }
  // Keeps the text as typed, with its spaces and case; the flags hold the interpreted result.
  if (!stopped) config->streams = text;
  if (stopped || !(config->enable_main || config->enable_sub || config->enable_ai)) {
    // Clears roles accepted before the unknown one, so "main,foo" does not leave main enabled.
    config->enable_main = config->enable_sub = config->enable_ai = false;
    std::cerr << "--streams requires at least one valid role from: main,sub,ai\n";
    return false;
  }
  return true;
}

// Picture sizes the encoder and the 2D engine accept: 4:2:0 pictures need even sizes, and the
// encoder's range ends at 16384.
constexpr int32_t kMaxPictureSide = 16384;

bool CheckPictureSide(const TypedValues& typed, const char* option, int32_t value) {
  if (value >= 2 && value <= kMaxPictureSide && value % 2 == 0) return true;
  std::cerr << option << " must be an even number from 2 to " << kMaxPictureSide << ": "
            << Shown(typed, option, value) << "\n";
  return false;
}

// Frame rates the encoder and the stream timing accept.
constexpr int32_t kMaxFps = 240;
// Bitrates the encoder accepts, for the main stream: the sub stream gets half, and the encoder
// counts in whole kbit/s.
constexpr int32_t kMinBitrate = 2000;
// MppEncoder's upper limit of 17/16 of the target is 212500000 here, which still fits in an
// int32_t.
constexpr int32_t kMaxBitrate = 200000000;

bool CheckRange(const TypedValues& typed, const char* option, int32_t value, int32_t low,
                int32_t high) {
  if (value >= low && value <= high) return true;
  std::cerr << option << " must be from " << low << " to " << high << ": "
            << Shown(typed, option, value) << "\n";
  return false;
}

// The 2D engine scales by 1/16 to 16 in each direction, so every stream side must lie within
// that range of the input's side (the letterboxed or cropped picture then does too).
constexpr int32_t kMaxScaleFactor = 16;

bool CheckStreamScale(const TypedValues& typed, const char* option, int32_t side,
                      int32_t camera_side, const char* camera_option) {
  int32_t low = (camera_side + kMaxScaleFactor - 1) / kMaxScaleFactor;
  low += low % 2;  // sides are even
  const int64_t high = int64_t{camera_side} * kMaxScaleFactor;
  if (side >= low && side <= high) return true;
  std::cerr << option << " must be from " << low << " to "
            << std::min<int64_t>(high, kMaxPictureSide) << " for " << camera_option << " "
            << camera_side
            << " (the 2D engine scales by 1/16 to 16): " << Shown(typed, option, side) << "\n";
  return false;
}

// An RTSP path part: one non-empty name, since "/" would split it into two parts.
// An application or stream name is a part of the RTSP address: printable ASCII, without the
// characters an address gives a meaning to, as the media server takes them.
bool CheckPathName(const char* option, const std::string& name) {
  const bool valid = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return c > ' ' && c < 0x7f && c != '/' && c != '?' && c != '#' && c != '%';
  });
  if (valid) return true;
  std::cerr << option << " must be a non-empty name without '/', '?', '#', '%', spaces or "
            << "characters beyond ASCII: " << name << "\n";
  return false;
}

// Settings that could never work are refused here, once, instead of failing at every picture.
bool CheckSettings(const AppConfigV2& c, const TypedValues& typed) {
  if (!CheckRange(typed, "--rtsp-port", c.rtsp_port, 1, 65535)) return false;
  if (!CheckPictureSide(typed, "--camera-width", c.camera_width) ||
      !CheckPictureSide(typed, "--camera-height", c.camera_height)) {
    return false;
  }
  if (c.enable_main && (!CheckPictureSide(typed, "--output-width", c.output_width) ||
                        !CheckPictureSide(typed, "--output-height", c.output_height))) {
    return false;
  }
  if (c.enable_sub && (!CheckPictureSide(typed, "--sub-width", c.sub_width) ||
                       !CheckPictureSide(typed, "--sub-height", c.sub_height))) {
    return false;
  }
  // 0: the ai stream follows the camera size, checked above.
  if (c.enable_ai && ((c.ai_width != 0 && !CheckPictureSide(typed, "--ai-width", c.ai_width)) ||
                      (c.ai_height != 0 && !CheckPictureSide(typed, "--ai-height", c.ai_height)))) {
    return false;
  }
  struct Side {
    bool enabled;
    const char* option;
    int32_t value;
    bool follows_camera;
  };
  const Side widths[] = {{c.enable_main, "--output-width", c.output_width, false},
                         {c.enable_sub, "--sub-width", c.sub_width, false},
                         {c.enable_ai, "--ai-width", c.ai_width, c.ai_width == 0}};
  const Side heights[] = {{c.enable_main, "--output-height", c.output_height, false},
                          {c.enable_sub, "--sub-height", c.sub_height, false},
                          {c.enable_ai, "--ai-height", c.ai_height, c.ai_height == 0}};
  for (size_t i = 0; i < 3; ++i) {
    if (widths[i].enabled && !widths[i].follows_camera &&
        !CheckStreamScale(typed, widths[i].option, widths[i].value, c.camera_width,
                          "--camera-width")) {
      return false;
    }
    if (heights[i].enabled && !heights[i].follows_camera &&
        !CheckStreamScale(typed, heights[i].option, heights[i].value, c.camera_height,
                          "--camera-height")) {
      return false;
    }
  }
  if (!CheckRange(typed, "--fps", c.fps, 1, kMaxFps) ||
      !CheckRange(typed, "--bitrate", c.bitrate, kMinBitrate, kMaxBitrate) ||
      !CheckRange(typed, "--rtsp-timeout-ms", c.rtsp_timeout_ms, 0, INT32_MAX) ||
      !CheckRange(typed, "--rtsp-reconnect-ms", c.rtsp_reconnect_ms, 0, INT32_MAX) ||
      !CheckRange(typed, "--rtsp-reconnect-attempts", c.rtsp_reconnect_attempts, 0, INT32_MAX) ||
      !CheckRange(typed, "--frame-limit", c.frame_limit, 0, INT32_MAX)) {
    return false;
  }
  if (!CheckPathName("--rtsp-app", c.rtsp_app)) return false;
  struct Named {
    bool enabled;
    const char* option;
    const std::string* name;
  };
  const Named streams[] = {{c.enable_main, "--rtsp-stream", &c.rtsp_stream},
                           {c.enable_sub, "--sub-stream", &c.sub_stream},
                           {c.enable_ai, "--ai-stream", &c.ai_stream}};
  for (size_t i = 0; i < 3; ++i) {
    if (!streams[i].enabled) continue;
    if (!CheckPathName(streams[i].option, *streams[i].name)) return false;
    for (size_t j = 0; j < i; ++j) {
      if (streams[j].enabled && *streams[j].name == *streams[i].name) {
        std::cerr << streams[i].option << " must differ from " << streams[j].option << ": "
                  << *streams[i].name << "\n";
        return false;
      }
    }
  }
  return true;
}

// Overwrites an argument in the process's argument memory, which /proc/<pid>/cmdline shows to
// every local user. Only what was written before this call stays visible, for a moment.
void HideArgument(char* argument) {
  // The length is taken first, because the memset below destroys the text that strlen needs.
  const size_t length = std::strlen(argument);
  std::memset(argument, 0, length);
  // The rest stays zero, so a longer argument now reads as "***". One of fewer than three
  // characters stays blank, since the mask would run past its end.
  if (length >= 3) std::memcpy(argument, "***", 3);
}

// An address with a password (rtsp://user:password@host/...): the password is overwritten in the
// argument memory, as --rtsp-password is; the rest of the address stays readable there.
void HideUrlPassword(char* url) {
  char* const scheme = std::strstr(url, "://");
  if (scheme == nullptr) return;
  char* const userinfo = scheme + 3;
  char* const end = userinfo + std::strcspn(userinfo, "/?#");
  char* at = nullptr;  // the last '@' of the authority
  for (char* p = userinfo; p < end; ++p) {
    if (*p == '@') at = p;
  }
  if (at == nullptr) return;
  char* const colon =
      static_cast<char*>(std::memchr(userinfo, ':', static_cast<size_t>(at - userinfo)));
  if (colon != nullptr) std::memset(colon + 1, '*', static_cast<size_t>(at - colon - 1));
}

// ---- Secrets and access to the published streams.

// Reads the password file, the viewers' file and the metrics token, and checks the listening
// address.
bool ReadAccessSettings(AppConfigV2* config) {
  std::string text;
  std::string error;
  if (!config->rtsp_password_file.empty()) {
    if (!config->rtsp_password.empty()) {
      std::cerr << "--rtsp-password and --rtsp-password-file exclude each other\n";
      return false;
    }
    if (!ReadSecretFile(config->rtsp_password_file, &text, &error) ||
        !FirstLineSecret(text, &config->rtsp_password, &error)) {
      std::cerr << "--rtsp-password-file " << config->rtsp_password_file << ": " << error << "\n";
      return false;
    }
  }
  config->rtsp_viewers.clear();
  if (!config->rtsp_auth_file.empty() && (!ReadSecretFile(config->rtsp_auth_file, &text, &error) ||
                                          !ParseCredentials(text, &config->rtsp_viewers, &error))) {
    std::cerr << "--rtsp-auth-file " << config->rtsp_auth_file << ": " << error << "\n";
    return false;
  }
  config->metrics_token.clear();
  if (!config->metrics_token_file.empty() &&
      (!ReadSecretFile(config->metrics_token_file, &text, &error) ||
       !ParseBearerToken(text, &config->metrics_token, &error))) {
    std::cerr << "--metrics-token-file " << config->metrics_token_file << ": " << error << "\n";
    return false;
  }
  if (!config->rtsp_bind.empty()) {
    unsigned char address[sizeof(in6_addr)];
    if (inet_pton(AF_INET, config->rtsp_bind.c_str(), address) != 1 &&
        inet_pton(AF_INET6, config->rtsp_bind.c_str(), address) != 1) {
      std::cerr << "--rtsp-bind must be an IPv4 or IPv6 address: " << config->rtsp_bind << "\n";
      return false;
    }
  }
  return true;
}

// The --zone and --line settings, checked against the input picture; a name is used once among
// all zones and lines, since both name state topics of the same camera.
bool ReadZoneShapes(const std::vector<std::pair<ZoneShapeKind, std::string>>& shapes,
                    AppConfigV2* config) {
  config->zones.clear();
  config->lines.clear();
  std::set<std::string> names;
  for (const auto& [kind, text] : shapes) {
    ZoneShape shape;
    std::string error;
    if (!ParseZoneShape(kind, text, config->camera_width, config->camera_height, &shape, &error)) {
      std::cerr << error << "\n";
      return false;
    }
    if (!names.insert(shape.name).second) {
      std::cerr << (kind == ZoneShapeKind::kZone ? "--zone " : "--line ") << shape.name
                << ": the name is already used by another zone or line\n";
      return false;
    }
    (kind == ZoneShapeKind::kZone ? config->zones : config->lines).push_back(std::move(shape));
  }
  return true;
}

void PrintUsage(const char* program) {
  static const char* const kOptionLines[] =
      {
          "  --source <v4l2|rtsp|localvideo>  输入源类型，默认 v4l2\n",
          "  --device <path>                  V4L2 设备节点，默认 /dev/video0\n",
          "  --rtsp-input-url <url>           RTSP 输入地址\n",
          "  --rtsp-username <value>          RTSP 用户名，可选\n",
          "  --rtsp-password <value>          RTSP 密码，可选\n",
          "  --localvideo <path>              本地视频文件路径，处理完毕后循环播放\n",
          "  --model <path>                   RKNN 模型路径\n",
          "  --camera-width <value>           输入宽度，默认 1920\n",
          "  --camera-height <value>          输入高度，默认 1080\n",
          "  --output-width <value>           主码流宽度，默认 1280\n",
          "  --output-height <value>          主码流高度，默认 720\n",
          "  --sub-width <value>              副码流宽度，默认 640\n",
          "  --sub-height <value>             副码流高度，默认 480\n",
          "  --ai-width <value>               AI 调试流宽度，默认跟随输入宽度\n",
          "  --ai-height <value>              AI 调试流高度，默认跟随输入高度\n",
          "  --fps <value>                    编码目标帧率，默认 30\n",
          "  --bitrate <value>                主码流码率，默认 4000000\n",
          "  --rtsp-port <value>              本地 RTSP 服务端口，默认 8554\n",
          "  --rtsp-app <value>               RTSP app 名称，默认 live\n",
          "  --rtsp-stream <value>            主码流名称，默认 camera\n",
          "  --sub-stream <value>             副码流名称，默认 camera_sub\n",
          "  --ai-stream <value>              AI 调试流名称，默认 camera_ai\n",
          "  --streams <items>                启用的输出流组合，逗号分隔: main,sub,ai\n",
          "  --dump-ai-input-dir <path>       导出送入 NPU 的 640x640 RGB 输入图目录\n",
          "  --dump-ai-input-every <value>    每隔 N 帧导出一张 AI 输入图，默认 0(关闭)\n",
          "  --rtsp-timeout-ms <value>        RTSP 读超时，默认 5000\n",
          "  --rtsp-reconnect-ms <value>      RTSP 重连间隔，默认 1000\n",
          "  --perf-interval-ms <value>       PERF 输出周期，默认 1000\n",
          "  --frame-limit <value>            处理 N 帧后退出，0 为不限制\n",
          "  --detail-info                    打印详细日志\n",
          "  --events-file <path>             跟踪事件追加写入该文件，每行一个 JSON，默认关闭\n",
          "  --mqtt-url <url>                 跟踪事件发布到 MQTT: mqtt://[user@]host[:port]，默认关闭\n",
          "  --mqtt-password-file <path>      MQTT 密码文件，仅属主可读\n",
          "  --mqtt-topic-prefix <value>      MQTT 主题前缀，默认 tesmora\n",
          "  --track-end-ms <value>           目标消失多久后结束跟踪，默认 1000\n",
          "  --overlay-tracks                 AI 调试流按跟踪预测位置画框并标注 id\n",
          "  --rtsp-password-file <path>      从文件首行读取 RTSP 输入密码\n",
          "  --rtsp-auth-file <path>          观看认证文件，每行 user:password，默认不认证\n",
          "  --rtsp-bind <addr>               本地 RTSP 服务监听地址，默认所有接口\n",
          "  --http-port <value>              网页与 HTTP 接口端口，默认 8080，0 为关闭\n",
          "  --help                           显示帮助\n",
          "  --version                        显示程序名与版本\n",
          "  --metrics-token-file <path>      /metrics 的 Bearer 令牌文件(首行)，默认不用令牌\n",
          "  --rtsp-reconnect-attempts <value> 输入断开后连续重连次数，默认 3，0 为一直重连\n",
          "  --zone <name=x1,y1;...>          区域多边形(输入画面像素)，3 到 32 个点，可重复，默认无\n",
          "  --line <name=x1,y1;x2,y2>        计数线段(输入画面像素)，可重复，默认无\n",
          "  --snapshot-keep <value>          保留最近 N 个事件的 JPEG 截图(1-1000)，默认 100\n",
          "  --snapshot-dir <path>            事件截图存为 <id>.jpg，只留最近 N 个，默认关闭\n",
      };
  static const char kCameraUrl[] = "rtsp://192.168.1.64:554/live";
  std::cout << "Usage: " << program << " [options]\n";
  for (const char* line : kOptionLines) std::cout << line;
  std::cout << "\nExamples:\n";
  std::cout << "  " << program
            << " --source v4l2 --device /dev/video0 --model model/yolov8n_rk3588.rknn\n";
  std::cout << "  " << program << " --source rtsp --rtsp-input-url " << kCameraUrl
            << " --rtsp-username admin --rtsp-password 908172\n";
  std::cout
      << "  " << program
      << " --source localvideo --localvideo ./videos/demo.mp4 --model model/yolov8n_rk3588.rknn\n";
  std::cout << "  " << program << " --source rtsp --rtsp-input-url " << kCameraUrl
            << " --streams ai\n";
  std::cout << "  " << program << " --source rtsp --rtsp-input-url " << kCameraUrl
            << " --streams main,ai\n";
}

}  // namespace

std::string InsertRtspCredentials(const std::string& url, const std::string& username,
                                  const std::string& password) {
  if (url.empty()) return std::string();
  if (username.empty() || !StartsWithRtsp(url)) return url;
  const std::string rest = url.substr(kRtspPrefixLen);
  const size_t slash = rest.find('/');
  const size_t at = rest.find('@');
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) return url;
  std::string out = kRtspPrefix + username;
  if (!password.empty()) out += ":" + password;
  return out + "@" + rest;
}

std::string MaskRtspCredentials(const std::string& url) {
  if (!StartsWithRtsp(url)) return url;
  const std::string rest = url.substr(kRtspPrefixLen);
  const size_t at = CredentialsEnd(rest);
  if (at == std::string::npos) return url;
  const size_t colon = rest.find(':');
  // The first colon ends the user name just when it lies before the '@'; in "u@host:554" it
  // belongs to the port.
  if (colon != std::string::npos && colon < at) {
    return kRtspPrefix + rest.substr(0, colon + 1) + "***" + rest.substr(at);
  }
  // Without a password the whole part before the '@' is masked, user name included: "u@host:554"
  // becomes "***@host:554".
  return std::string(kRtspPrefix) + "***@" + rest.substr(at + 1);
}

// The result can hold the password in plain text, so it is meant for connecting; text for people
// comes from DisplayRtspInputUrl.
std::string AppConfigV2::ResolvedRtspInputUrl() const {
  return InsertRtspCredentials(rtsp_input_url, rtsp_username, rtsp_password);
}

std::string AppConfigV2::DisplayRtspInputUrl() const {
  // A difference between the two addresses means InsertRtspCredentials added something, which also
  // proves that the input starts with the prefix and that a user name is set. An unchanged address
  // may still carry credentials of its own, and the general mask at the end handles those.
  const std::string resolved = ResolvedRtspInputUrl();
  if (resolved != rtsp_input_url) {
    // We inserted the credentials ourselves, so we know exactly which characters are the
    // secret: mask them even when the password holds '@', ':' or '/'.
    const std::string rest = rtsp_input_url.substr(kRtspPrefixLen);
    // Without a password the user name is hidden instead, just as MaskRtspCredentials does.
    if (rtsp_password.empty()) return std::string(kRtspPrefix) + "***@" + rest;
    return kRtspPrefix + rtsp_username + ":***@" + rest;
  }
  return MaskRtspCredentials(resolved);
}

bool AppConfigV2::Parse(int argc, char** argv, AppConfigV2* config) {
  if (config == nullptr) return false;
  static const option kLongOptions[] = {
      {"source", required_argument, nullptr, 'S'},
      {"device", required_argument, nullptr, 'd'},
      {"rtsp-input-url", required_argument, nullptr, 'u'},
      {"localvideo", required_argument, nullptr, 'l'},
      {"rtsp-username", required_argument, nullptr, 'U'},
      {"rtsp-password", required_argument, nullptr, 'A'},
      {"model", required_argument, nullptr, 'm'},
      {"camera-width", required_argument, nullptr, 'w'},
      {"camera-height", required_argument, nullptr, 'h'},
      {"output-width", required_argument, nullptr, 'W'},
      {"output-height", required_argument, nullptr, 'H'},
      {"sub-width", required_argument, nullptr, 'x'},
      {"sub-height", required_argument, nullptr, 'y'},
      {"ai-width", required_argument, nullptr, 'X'},
      {"ai-height", required_argument, nullptr, 'Y'},
      {"fps", required_argument, nullptr, 'f'},
      {"bitrate", required_argument, nullptr, 'b'},
      {"rtsp-port", required_argument, nullptr, 'p'},
      {"rtsp-app", required_argument, nullptr, 'a'},
      {"rtsp-stream", required_argument, nullptr, 's'},
      {"sub-stream", required_argument, nullptr, 'q'},
      {"ai-stream", required_argument, nullptr, 'i'},
      {"streams", required_argument, nullptr, 'k'},
      {"dump-ai-input-dir", required_argument, nullptr, 'I'},
      {"dump-ai-input-every", required_argument, nullptr, 'e'},
      {"rtsp-timeout-ms", required_argument, nullptr, 't'},
      {"rtsp-reconnect-ms", required_argument, nullptr, 'r'},
      {"perf-interval-ms", required_argument, nullptr, 'P'},
      {"frame-limit", required_argument, nullptr, 'n'},
      {"dump-mjpg", required_argument, nullptr, 'j'},
      {"dump-h264", required_argument, nullptr, 'o'},
      {"detail-info", no_argument, nullptr, 'D'},
      {"help", no_argument, nullptr, 'Z'},
      // Tracking and events: long options only.
      {"events-file", required_argument, nullptr, kOptEventsFile},
      {"mqtt-url", required_argument, nullptr, kOptMqttUrl},
      {"mqtt-password-file", required_argument, nullptr, kOptMqttPasswordFile},
      {"mqtt-topic-prefix", required_argument, nullptr, kOptMqttTopicPrefix},
      {"track-end-ms", required_argument, nullptr, kOptTrackEndMs},
      {"overlay-tracks", no_argument, nullptr, kOptOverlayTracks},
      {"snapshot-keep", required_argument, nullptr, kOptSnapshotKeep},
      {"snapshot-dir", required_argument, nullptr, kOptSnapshotDir},
      // Secrets and access to the published streams.
      {"rtsp-password-file", required_argument, nullptr, 'K'},
      {"rtsp-auth-file", required_argument, nullptr, 'G'},
      {"rtsp-bind", required_argument, nullptr, 'L'},
      // The web interface.
      {"http-port", required_argument, nullptr, kOptHttpPort},
      {"metrics-token-file", required_argument, nullptr, kOptMetricsTokenFile},
      // What runs.
      {"version", no_argument, nullptr, kOptVersion},
      // The input.
      {"rtsp-reconnect-attempts", required_argument, nullptr, kOptRtspReconnectAttempts},
      // Zones and counting lines.
      {"zone", required_argument, nullptr, kOptZone},
      {"line", required_argument, nullptr, kOptLine},
      {nullptr, 0, nullptr, 0},
  };
  static const char kShortOptions[] =
      "S:d:u:l:U:A:m:w:h:W:H:x:y:X:Y:f:b:p:a:s:q:i:k:I:e:t:r:P:n:j:o:DZ"
      "K:G:L:";

  // 0 rather than 1 makes glibc's scanner forget all state of an earlier scan (a cluster of
  // short options cut short); scanning still starts at argv[1].
  optind = 0;
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "tesmora";
  // The options whose argument is read as a number.
  static const std::string kNumberOptions = "whWHxyXYfbpetrPn";
  TypedValues typed;
  // Zones and lines are checked against the picture once its size is known, in the order given.
  std::vector<std::pair<ZoneShapeKind, std::string>> shapes;
  int opt;
  while ((opt = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
    if ((opt < 128 && kNumberOptions.find(static_cast<char>(opt)) != std::string::npos) ||
        opt == kOptTrackEndMs || opt == kOptRtspReconnectAttempts) {
      for (const option* o = kLongOptions; o->name != nullptr; ++o) {
        if (o->val == opt) typed[std::string("--") + o->name] = optarg;
      }
    }
    switch (opt) {
      case 'S': {
        const std::string value = optarg;
        if (value == "v4l2") {
          config->source = kV4l2;
        } else if (value == "rtsp") {
          config->source = kRtsp;
        } else if (value == "localvideo") {
          config->source = kLocalVideo;
        } else {
          std::cerr << "Unsupported source type: " << value << "\n";
          return false;
        }
        break;
      }
      case 'd':
        config->device = optarg;
        break;
      case 'u':
        config->rtsp_input_url = optarg;
        HideUrlPassword(optarg);
        break;
      case 'l':
        config->localvideo = optarg;
        config->source = kLocalVideo;
        break;
      case 'U':
        config->rtsp_username = optarg;
        break;
      case 'A':
        config->rtsp_password = optarg;
        HideArgument(optarg);
        break;
      case 'm':
        config->model = optarg;
        break;
      case 'w':
        config->camera_width = ToInt(optarg);
        break;
      case 'h':
        config->camera_height = ToInt(optarg);
        break;
      case 'W':
        config->output_width = ToInt(optarg);
        break;
      case 'H':
        config->output_height = ToInt(optarg);
        break;
      case 'x':
        config->sub_width = ToInt(optarg);
        break;
      case 'y':
        config->sub_height = ToInt(optarg);
        break;
      case 'X':
        config->ai_width = ToInt(optarg);
        break;
      case 'Y':
        config->ai_height = ToInt(optarg);
        break;
      case 'f':
        config->fps = ToInt(optarg);
        break;
      case 'b':
        config->bitrate = ToInt(optarg);
        break;
      case 'p':
        config->rtsp_port = ToInt(optarg);
        break;
      case 'a':
        config->rtsp_app = optarg;
        break;
      case 's':
        config->rtsp_stream = optarg;
        break;
      case 'q':
        config->sub_stream = optarg;
        break;
      case 'i':
        config->ai_stream = optarg;
        break;
      case 'k':
        if (!ParseStreams(optarg, config)) return false;
        break;
      case 'I':
        config->dump_ai_input_dir = optarg;
        break;
      case 'e':
        config->dump_ai_input_every = ToInt(optarg);
        break;
      case 't':
        config->rtsp_timeout_ms = ToInt(optarg);
        break;
      case 'r':
        config->rtsp_reconnect_ms = ToInt(optarg);
        break;
      case 'P':
        config->perf_interval_ms = ToInt(optarg);
        break;
      case 'n':
        config->frame_limit = ToInt(optarg);
        break;
      case 'j':
        config->dump_mjpg_path = optarg;
        config->dump_mjpg = true;
        break;
      case 'o':
        config->dump_h264_path = optarg;
        config->dump_h264 = true;
        break;
      case 'D':
        config->detail_info = true;
        break;
      case kOptEventsFile:
        config->events_file = optarg;
        break;
      case kOptMqttUrl:
        config->mqtt_url = optarg;
        break;
      case kOptMqttPasswordFile:
        config->mqtt_password_file = optarg;
        break;
      case kOptMqttTopicPrefix:
        config->mqtt_topic_prefix = optarg;
        break;
      case kOptTrackEndMs:
        config->track_end_ms = ToInt(optarg);
        break;
      case kOptSnapshotKeep:
        config->snapshot_keep = ToInt(optarg);
        break;
      case kOptSnapshotDir:
        config->snapshot_dir = optarg;
        break;
      case kOptOverlayTracks:
        config->overlay_tracks = true;
        break;
      case 'Z':
        config->help = true;
        PrintUsage(program);
        return true;
      // Secrets and access to the published streams.
      case 'K':
        config->rtsp_password_file = optarg;
        break;
      case 'G':
        config->rtsp_auth_file = optarg;
        break;
      case 'L':
        config->rtsp_bind = optarg;
        break;
      // The web interface.
      case kOptHttpPort:
        // Unlike the other numbers, text here must be a number: 0 would switch the page off.
        if (*optarg == '\0' || std::strspn(optarg, "0123456789") != std::strlen(optarg)) {
          std::cerr << "--http-port must be a number from 0 to 65535: " << optarg << "\n";
          return false;
        }
        config->http_port = ToInt(optarg);
        break;
      case kOptMetricsTokenFile:
        config->metrics_token_file = optarg;
        break;
      case kOptRtspReconnectAttempts:
        config->rtsp_reconnect_attempts = ToInt(optarg);
        break;
      case kOptZone:
        shapes.emplace_back(ZoneShapeKind::kZone, optarg);
        break;
      case kOptLine:
        shapes.emplace_back(ZoneShapeKind::kLine, optarg);
        break;
      // Like --help: printed at once, the options after it are not read.
      case kOptVersion:
        config->version = true;
        std::cout << "tesmora " << kVersion << "\n";
        return true;
      default:
        // getopt_long has already named the option; say where the options are listed.
        std::cerr << "Try '" << program << " --help' for the options.\n";
        return false;
    }
  }

  if (config->source == kRtsp && config->rtsp_input_url.empty()) {
    std::cerr << "--source rtsp requires --rtsp-input-url\n";
    return false;
  }
  if (config->source == kLocalVideo && config->localvideo.empty()) {
    std::cerr << "--source localvideo requires --localvideo\n";
    return false;
  }
  if (!config->enable_main && !config->enable_sub && !config->enable_ai) {
    std::cerr << "--streams requires at least one enabled role: main,sub,ai\n";
    return false;
  }
  if (!CheckSettings(*config, typed) || !ReadAccessSettings(config)) return false;
  // The web interface, on a port of its own.
  if (!CheckRange(typed, "--http-port", config->http_port, 0, 65535)) return false;
  if (config->http_port != 0 && config->http_port == config->rtsp_port) {
    std::cerr << "--http-port must differ from --rtsp-port: " << config->http_port << "\n";
    return false;
  }
  if (config->track_end_ms < 1) {
    std::cerr << "--track-end-ms must be at least 1: "
              << Shown(typed, "--track-end-ms", config->track_end_ms) << "\n";
    return false;
  }
  if (!ReadZoneShapes(shapes, config)) return false;
  if (!CheckRange(typed, "--snapshot-keep", config->snapshot_keep, 1, kMaxSnapshotKeep))
    return false;
  if (!config->mqtt_password_file.empty() && config->mqtt_url.empty()) {
    std::cerr << "--mqtt-password-file requires --mqtt-url\n";
    return false;
  }
  if (!config->dump_ai_input_dir.empty()) {
    if (config->dump_ai_input_every < 1) config->dump_ai_input_every = 1;
    return true;
  }
  if (config->dump_ai_input_every < 0) {
    std::cerr << "--dump-ai-input-every must be >= 0\n";
    return false;
  }
  return true;
}

// The innermost of three layers: this one fills the capture fields, StreamSettings adds the output
// and RTSP fields, and LegacySettings the limits and dumps. Fields that a layer does not set keep
// the defaults of brannik::AppConfig. camera_width and camera_height become plain width and height
// there.
brannik::AppConfig CameraSettings(const AppConfigV2& config) {
  brannik::AppConfig legacy;
  legacy.device = config.device;
  legacy.width = config.camera_width;
  legacy.height = config.camera_height;
  legacy.fps = config.fps;
  return legacy;
}

// Carries the main stream's size, bitrate and name; the sub and ai streams have no counterpart in
// this conversion. The viewers are filled by ReadAccessSettings, so the config must have gone
// through Parse first.
brannik::AppConfig StreamSettings(const AppConfigV2& config) {
  brannik::AppConfig legacy = CameraSettings(config);
  legacy.output_width = config.output_width;
  legacy.output_height = config.output_height;
  legacy.rtsp_port = config.rtsp_port;
  legacy.bitrate = config.bitrate;
  legacy.rtsp_app = config.rtsp_app;
  legacy.rtsp_stream = config.rtsp_stream;
  legacy.rtsp_bind = config.rtsp_bind;
  legacy.rtsp_viewers = config.rtsp_viewers;
  return legacy;
}

// The complete conversion. A new field belongs in the innermost layer whose users need it, since
// the outer layers then receive it as well.
brannik::AppConfig LegacySettings(const AppConfigV2& config) {
  brannik::AppConfig legacy = StreamSettings(config);
  legacy.frame_limit = config.frame_limit;
  legacy.perf_interval_ms = config.perf_interval_ms;
  legacy.dump_h264 = config.dump_h264;
  legacy.dump_mjpg = config.dump_mjpg;
  legacy.dump_h264_path = config.dump_h264_path;
  legacy.dump_mjpg_path = config.dump_mjpg_path;
  return legacy;
}

}  // namespace velkor
