// The command-line parser on arbitrary argument vectors: the input is split at 0x00 bytes into
// arguments after the program name. Whatever it accepts must hold the settings that can work.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/app_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = {"tesmora"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(current);
  if (words.size() > 64) return 0;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);
  velkor::AppConfigV2 config;
  const bool ok = velkor::AppConfigV2::Parse(static_cast<int>(words.size()), argv.data(), &config);
  // After --help or --version nothing past the option is read or checked.
  if (ok && !config.help && !config.version) {
    if (config.rtsp_port < 1 || config.rtsp_port > 65535) std::abort();
    if (config.camera_width < 2 || config.camera_width % 2 != 0) std::abort();
    if (!(config.enable_main || config.enable_sub || config.enable_ai)) std::abort();
    if (config.rtsp_app.empty() || config.rtsp_app.find('/') != std::string::npos) std::abort();
  }
  config.ResolvedRtspInputUrl();
  config.DisplayRtspInputUrl();
  return 0;
}
