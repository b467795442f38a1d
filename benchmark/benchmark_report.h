// The three report documents of pellam, built in memory as whole strings, and the two file
// helpers that put them on disk.
//
// benchmark_summary.md (BuildMarkdownReport) is for people: one decimal everywhere, texts in
// cells as they are. video_codec_benchmark.csv (BuildVideoCsv, 22 columns) and
// yolov8_inference_benchmark.csv (BuildInferenceCsv, 9 columns) are for tools: numbers in
// printf's %g form, booleans as true/false, texts quoted by CsvEscape. Building cannot fail.
#pragma once

#include <ctime>
#include <string>

#include "benchmark/benchmark_config.h"
#include "benchmark/benchmark_runner.h"

namespace pellam {

// What the figures were measured on: the board's libraries, or their software stand-ins on a PC
// (set by the build). The summary's first line after the title says it, and the chart's title.
const char* PlatformDescription();
const char* PlatformShortName();

// `generated_at` is the local time written on the summary's line after the platform; the first
// form uses the time of the call.
std::string BuildMarkdownReport(const BenchmarkConfig& config, const BenchmarkReport& report);
std::string BuildMarkdownReport(const BenchmarkConfig& config, const BenchmarkReport& report,
                                std::time_t generated_at);
std::string BuildVideoCsv(const BenchmarkReport& report);
std::string BuildInferenceCsv(const BenchmarkReport& report);

// The text unchanged unless it holds a comma, a double quote or a line feed; then quoted, with
// each double quote doubled. Carriage returns are not special.
std::string CsvEscape(const std::string& text);

// Replaces the file at `path` with `text`, byte for byte. True when opening and writing worked.
bool WriteTextFile(const std::string& path, const std::string& text);

// Creates `path` and its missing parents with mode 0755. "" fails, "." succeeds at once; a piece
// that exists but is not a directory, or cannot be created, fails the call.
bool EnsureDirectoryExists(const std::string& path);

}  // namespace pellam
