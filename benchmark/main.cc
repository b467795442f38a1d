// pellam: measures MPP encode/decode and YOLOv8 inference and writes the reports.
// Exit status 0 on success and after --help, 1 on a command-line error or a failed run.
#include <iostream>
#include <utility>

#include "benchmark/benchmark_config.h"
#include "benchmark/benchmark_runner.h"
#include "common/logger.h"

int main(int argc, char** argv) {
  pellam::BenchmarkConfig config;
  if (!pellam::BenchmarkConfig::Parse(argc, argv, &config)) return 1;
  if (config.help || config.version) return 0;
  velkor::Logger::Instance().SetVerbose(config.detail_info);

  pellam::BenchmarkRunner runner(std::move(config));
  pellam::BenchmarkReport report;
  if (!runner.Run(&report)) {
    std::cerr << "Benchmark failed: " << runner.error() << "\n";
    return 1;
  }
  std::cout << "Benchmark completed.\n"
            << "Markdown summary: " << report.markdown_path << "\n"
            << "Video CSV: " << report.video_csv_path << "\n"
            << "Inference CSV: " << report.inference_csv_path << "\n"
            << "Chart: " << report.chart_path << "\n";
  return 0;
}
