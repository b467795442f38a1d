// Settings of pellam (BenchmarkConfig, filled from the command line by Parse), the built-in
// resolution and model tables with their selection rules, and the list and path helpers the
// runner uses to find its output directory and its model files.
//
// Everything here is plain data and pure functions apart from Parse/PrintUsage (the option
// scanner's global state, standard output) and the two functions that read the process's
// working directory and executable path. Used from the main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pellam {

struct BenchmarkConfig {
  std::string output_dir = "benchmark_results";
  std::string model_dir;
  std::vector<std::string> resolutions;  // empty: every resolution of the table
  std::vector<std::string> models;       // empty: every model of the table
  int32_t fps = 30;
  int32_t codec_warmup = 20;
  int32_t codec_frames = 120;
  int32_t infer_warmup = 20;
  int32_t infer_frames = 200;
  bool detail_info = false;
  bool help = false;
  bool version = false;  // --version: the name and version were printed

  // Reads the command line (getopt_long). True when the program may go on, or the usage was
  // printed for --help (`help` set), or the version for --version (`version` set); false after
  // printing the usage for an unknown option or a missing argument, and false with a message
  // naming the known ones for a resolution or model name that is in no table. Numbers never fail:
  // they are clamped to their smallest sensible value.
  static bool Parse(int argc, char** argv, BenchmarkConfig* config);
  static void PrintUsage(const std::string& program_name);
};

struct ResolutionProfile {
  std::string name;
  int32_t width = 0;
  int32_t height = 0;
  int32_t mjpeg_bitrate = 0;  // bits per second
  int32_t h264_bitrate = 0;
  int32_t h265_bitrate = 0;
};

struct InferenceModelProfile {
  std::string name;
  std::string file_name;
};

struct VideoCodecProfile {
  std::string name;  // "mjpg", "h264" or "h265"
};

const std::vector<ResolutionProfile>& ResolutionTable();
const std::vector<InferenceModelProfile>& ModelTable();
// Always "mjpg", "h264", "h265", in this order.
const std::vector<VideoCodecProfile>& VideoCodecs();

// Comma list: whitespace removed anywhere in an item, empty items dropped, lower case, order and
// duplicates kept.
std::vector<std::string> SplitList(const std::string& text);

// The whole table for an empty request; otherwise the first table entry matching each requested
// name (case-insensitively), in request order. Unknown names are skipped (Parse refuses them);
// repeats repeat.
std::vector<ResolutionProfile> SelectResolutions(const BenchmarkConfig& config);
std::vector<InferenceModelProfile> SelectModels(const BenchmarkConfig& config);

// b when a is empty, a when b is empty, else a and b with exactly the '/' a lacks. An absolute b
// is not treated specially.
std::string JoinPath(const std::string& a, const std::string& b);

// The process's working directory; "." when it cannot be read.
std::string CurrentWorkingDirectory();
// Directory of the running executable (the target of /proc/self/exe up to its last '/'); the
// working directory when the link cannot be read or holds no '/'.
std::string ExecutableDirectory();

// Absolute output directory: an absolute setting as it is, a relative one under the working
// directory, an empty one as "benchmark_results" under the working directory.
std::string ResolveOutputDirectory(const std::string& configured);

// Where a model file is looked for, in order: the configured model directory (when set),
// "model" under the working directory, then "../model" beside the executable.
std::vector<std::string> ModelSearchDirectories(const std::string& model_dir);
// The first candidate JoinPath(directory, file_name) that is a regular file; "" when none is.
std::string FindModelFile(const std::string& model_dir, const std::string& file_name);

}  // namespace pellam
