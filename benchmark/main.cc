// pellam: measures MPP encode/decode and YOLOv8 inference and writes the reports.
// Exit status 0 on success and after --help, 1 on a command-line error, a failed run or a run cut
// short by a signal.
#include <iostream>
#include <utility>

#include "benchmark/benchmark_config.h"
#include "benchmark/benchmark_runner.h"
#include "common/logger.h"
#include "common/stop_request.h"

int main(int argc, char** argv) {
  pellam::BenchmarkConfig config;
  if (!pellam::BenchmarkConfig::Parse(argc, argv, &config)) return 1;
  if (config.help || config.version) return 0;
  velkor::Logger::Instance().SetVerbose(config.detail_info);

  // Ctrl-C (or SIGTERM) ends the run at the next step with the reports of what was measured;
  // a second one ends it at once.
  velkor::InstallStopSignalHandlers();

  pellam::BenchmarkRunner runner(std::move(config));
  pellam::BenchmarkReport report;
  const bool ok = runner.Run(&report);
  // A run cut short has written its reports all the same; any other failure has not.
  const bool reports_written = ok || (!report.cut_short.empty() && !report.chart_path.empty() &&
                                      runner.error().rfind("Run cut short", 0) == 0);
  if (!ok && !reports_written) {
    std::cerr << "Benchmark failed: " << runner.error() << "\n";
    return 1;
  }
  if (ok) {
    std::cout << "Benchmark completed.\n";
  } else {
    std::cerr << "Benchmark cut short: " << report.cut_short
              << "; the reports hold the steps measured.\n";
  }
  std::cout << "Markdown summary: " << report.markdown_path << "\n"
            << "Video CSV: " << report.video_csv_path << "\n"
            << "Inference CSV: " << report.inference_csv_path << "\n"
            << "Chart: " << report.chart_path << "\n";
  return ok ? 0 : 1;
}
