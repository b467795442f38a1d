// tesmora: one live video input in, up to three H.264 RTSP streams out.
#include <utility>

#include "app/yolo_rtsp_application.h"
#include "common/app_config.h"
#include "common/logger.h"
#include "common/stop_request.h"

int main(int argc, char** argv) {
  // SIGINT/SIGTERM/SIGHUP stop the run as the end of its input does (status 0), from the first
  // moment on, opening and probing the input included; a second one ends the process at once.
  velkor::InstallStopSignalHandlers();
  velkor::AppConfigV2 config;
  if (!velkor::AppConfigV2::Parse(argc, argv, &config)) return 1;
  if (config.help || config.version) return 0;
  velkor::Logger::Instance().SetVerbose(config.detail_info);

  velkor::YoloRtspApplication app(std::move(config));
  if (app.Run()) return 0;
  velkor::LogMessage(velkor::Logger::kError, "APP") << "tesmora exited with failure\n";
  return 1;
}
