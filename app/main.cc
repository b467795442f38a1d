// tesmora: one live video input in, up to three H.264 RTSP streams out.
#include "common/app_config.h"
#include "common/logger.h"

int main(int argc, char** argv) {
  velkor::AppConfigV2 config;
  if (!velkor::AppConfigV2::Parse(argc, argv, &config)) return 1;
  if (config.help) return 0;
  velkor::Logger::Instance().SetVerbose(config.detail_info);
  return 0;
}
