/*
 * Fills BenchmarkConfig from the command line and supplies the fixed tables and path lookups that
 * a run draws on. Parse stores the raw settings, splits list options with SplitList, refuses names
 * missing from the tables, and then raises numbers that are too small. SelectResolutions and
 * SelectModels later turn the accepted names into table entries, using the same comparison as the
 * check, so a name that passed Parse is found again. The path helpers build on one another:
 * FindModelFile walks ModelSearchDirectories, which uses ExecutableDirectory and JoinPath.
 */
#include "benchmark/benchmark_config.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>

#include "common/app_config.h"
#include "common/version.h"

namespace pellam {
namespace {

// --version has no short form; its code lies above every character.
constexpr int kOptVersion = 0x400;

bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
  // The sizes must be compared first, because this form of std::equal reads as many characters
  // from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           // The lambda takes unsigned char because std::tolower is undefined for negative values
           // other than EOF, which a plain char can hold for non-ASCII bytes.
           return std::tolower(x) == std::tolower(y);
         });
}

// One selection rule for both tables: `Entry` has a `name`.
template <typename Entry>
std::vector<Entry> Select(const std::vector<Entry>& table, const std::vector<std::string>& wanted) {
  if (wanted.empty()) return table;
  std::vector<Entry> selected;
  // Loops over the request, not the table, so the request sets the order and repeats stay:
  // "4k,720p,4k" yields 4k, 720p and 4k again.
  for (const std::string& name : wanted) {
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const Entry& entry) { return EqualsIgnoreCase(entry.name, name); });
    if (it != table.end()) selected.push_back(*it);
  }
  return selected;
}

// A name that is in no table would be left out of the run without a word, and the reports would
// look complete: refuse it, naming the ones there are.
template <typename Entry>
bool CheckNames(const char* option, const std::vector<Entry>& table,
                const std::vector<std::string>& wanted) {
  for (const std::string& name : wanted) {
    const bool known = std::any_of(table.begin(), table.end(), [&](const Entry& entry) {
      return EqualsIgnoreCase(entry.name, name);
    });
    if (known) continue;
    // The list of known names is built just for the message, and the first unknown name ends the
    // check. An empty request passes without entering the loop.
    std::string names;
    for (const Entry& entry : table) names += (names.empty() ? "" : ",") + entry.name;
    std::cerr << "Unknown name in " << option << ": " << name << " (known: " << names << ")\n";
    return false;
  }
  return true;
}

}  // namespace

bool BenchmarkConfig::Parse(int argc, char** argv, BenchmarkConfig* config) {
  if (config == nullptr) return false;
  // Each long option returns the letter of its short form, so one switch serves both. Case
  // matters: 'm' is the model directory and 'M' the model list, 'w' the codec warm-up and 'W' the
  // inference one. The all-zero last entry ends the table for getopt_long.
  static const option kLongOptions[] = {
      {"output-dir", required_argument, nullptr, 'o'},
      {"model-dir", required_argument, nullptr, 'm'},
      {"resolutions", required_argument, nullptr, 'r'},
      {"models", required_argument, nullptr, 'M'},
      {"fps", required_argument, nullptr, 'f'},
      {"codec-warmup", required_argument, nullptr, 'w'},
      {"codec-frames", required_argument, nullptr, 'c'},
      {"infer-warmup", required_argument, nullptr, 'W'},
      {"infer-frames", required_argument, nullptr, 'i'},
      {"detail-info", no_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kOptVersion},
      {nullptr, 0, nullptr, 0},
  };
  // A colon marks an option that takes an argument. This string and the table above have to agree
  // on that for each letter.
  static const char kShortOptions[] = "o:m:r:M:f:w:c:W:i:dh";
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "pellam";

  // 0 rather than 1 makes glibc's scanner forget all state of an earlier scan (a cluster of
  // short options cut short); scanning still starts at argv[1].
  optind = 0;
  int opt;
  // Options are applied as they come, so a repeated one replaces the earlier value; lists are not
  // merged.
  while ((opt = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
    switch (opt) {
      case 'o':
        config->output_dir = optarg;
        break;
      case 'm':
        config->model_dir = optarg;
        break;
      case 'r':
        config->resolutions = SplitList(optarg);
        break;
      case 'M':
        config->models = SplitList(optarg);
        break;
      case 'f':
        config->fps = velkor::ToInt(optarg);
        break;
      case 'w':
        config->codec_warmup = velkor::ToInt(optarg);
        break;
      case 'c':
        config->codec_frames = velkor::ToInt(optarg);
        break;
      case 'W':
        config->infer_warmup = velkor::ToInt(optarg);
        break;
      case 'i':
        config->infer_frames = velkor::ToInt(optarg);
        break;
      case 'd':
        config->detail_info = true;
        break;
      // Help and version return at once: later options are not read, names are not checked and
      // numbers are not adjusted. The caller has to look at `help` and `version` before using the
      // other settings.
      case 'h':
        config->help = true;
        PrintUsage(program);
        return true;
      case kOptVersion:
        config->version = true;
        std::cout << "pellam " << velkor::kVersion << "\n";
        return true;
      default:  // getopt_long has already printed its diagnostic
        PrintUsage(program);
        return false;
    }
  }
  // Checked after the scan, so it is the final lists that count: a bad --models value replaced by
  // a later good one is accepted. A bad resolution is reported first and hides a bad model name.
  if (!CheckNames("--resolutions", ResolutionTable(), config->resolutions) ||
      !CheckNames("--models", ModelTable(), config->models)) {
    return false;
  }
  // Warm-up counts may be 0, but the frame rate and the measured counts are at least 1. For
  // example, --fps 0 becomes 1 and --codec-warmup -5 becomes 0.
  if (config->fps <= 0) config->fps = 1;
  if (config->codec_warmup < 0) config->codec_warmup = 0;
  if (config->codec_frames <= 0) config->codec_frames = 1;
  if (config->infer_warmup < 0) config->infer_warmup = 0;
  if (config->infer_frames <= 0) config->infer_frames = 1;
  return true;
}

// The defaults and names in this text are typed in by hand. Changing an initialiser in
// BenchmarkConfig or an entry of the tables means changing it here as well.
void BenchmarkConfig::PrintUsage(const std::string& name) {
  std::cout << "Usage: " << name << " [options]\n"
            << "  --output-dir <path>         结果输出目录，默认 ./benchmark_results\n"
            << "  --model-dir <path>          模型目录，默认自动搜索 ./model 和 ../model\n"
            << "  --resolutions <items>       分辨率列表，逗号分隔: 720p,1080p,2k,4k,8k\n"
            << "  --models <items>            模型列表，逗号分隔: yolov8n,yolov8s,yolov8m\n"
            << "  --fps <value>               目标帧率，默认 30\n"
            << "  --codec-warmup <value>      编解码预热帧数，默认 20\n"
            << "  --codec-frames <value>      编解码测量帧数，默认 120\n"
            << "  --infer-warmup <value>      推理预热帧数，默认 20\n"
            << "  --infer-frames <value>      推理测量帧数，默认 200\n"
            << "  --detail-info               打开详细日志\n"
            << "  --help                      显示帮助\n"
            << "  --version                   显示程序名与版本\n"
            << "\nExamples:\n"
            << "  " << name << " --output-dir ./benchmark_results\n"
            << "  " << name << " --resolutions 1080p,4k --models yolov8n,yolov8m\n";
  std::cout.flush();
}

// Columns are name, width, height, then the MJPEG, H.264 and H.265 bitrates. The table is built on
// the first call and lives until the program ends, so the returned reference stays valid. Its
// order is the order of selection when no resolutions were asked for.
const std::vector<ResolutionProfile>& ResolutionTable() {
  static const std::vector<ResolutionProfile> kTable = {
      {"720p", 1280, 720, 20000000, 4000000, 4000000},
      {"1080p", 1920, 1080, 30000000, 8000000, 8000000},
      {"2k", 2560, 1440, 45000000, 16000000, 16000000},
      {"4k", 3840, 2160, 60000000, 32000000, 32000000},
      {"8k", 7680, 4320, 90000000, 64000000, 64000000},
  };
  return kTable;
}

const std::vector<InferenceModelProfile>& ModelTable() {
  // The second column is a bare file name, with no directory, in the form FindModelFile expects.
  static const std::vector<InferenceModelProfile> kTable = {
      {"yolov8n", "yolov8n_rk3588.rknn"},
      {"yolov8s", "yolov8s_rk3588.rknn"},
      {"yolov8m", "yolov8m_rk3588.rknn"},
  };
  return kTable;
}

const std::vector<VideoCodecProfile>& VideoCodecs() {
  // These names are also compared literally in CodecColour and BitrateOf. A result with a new name
  // would get the fallback colour and be reported with the H.264 bitrate until both are extended.
  static const std::vector<VideoCodecProfile> kCodecs = {{"mjpg"}, {"h264"}, {"h265"}};
  return kCodecs;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  // Closes the current item, dropping it if nothing was collected. It runs at each comma and once
  // more after the loop, since the last item has no comma behind it. The text " 1080P, ,4 k" gives
  // "1080p" and "4k".
  auto finish = [&] {
    if (!item.empty()) items.push_back(item);
    item.clear();
  };
  for (const char c : text) {
    if (c == ',') {
      finish();
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      item.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  finish();
  return items;
}

std::vector<ResolutionProfile> SelectResolutions(const BenchmarkConfig& config) {
  return Select(ResolutionTable(), config.resolutions);
}

std::vector<InferenceModelProfile> SelectModels(const BenchmarkConfig& config) {
  return Select(ModelTable(), config.models);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  // Looks at the end of a alone: "model/" and "x.rknn" join without a second slash, while "out"
  // and "/x" give "out//x".
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string CurrentWorkingDirectory() {
  char buffer[4096];
  // getcwd also fails when the path does not fit the buffer; "." still works as a prefix for
  // relative paths.
  if (getcwd(buffer, sizeof(buffer)) == nullptr) return ".";
  return buffer;
}

std::string ExecutableDirectory() {
  char buffer[4096];
  // readlink writes no terminating zero, so the string below is built from the returned length n.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return CurrentWorkingDirectory();
  const std::string target(buffer, static_cast<size_t>(n));
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos) return CurrentWorkingDirectory();
  return target.substr(0, slash);
}

std::string ResolveOutputDirectory(const std::string& configured) {
  if (!configured.empty() && configured[0] == '/') return configured;
  // With the working directory /data/run, "out" becomes /data/run/out and an empty setting becomes
  // /data/run/benchmark_results.
  return JoinPath(CurrentWorkingDirectory(), configured.empty() ? "benchmark_results" : configured);
}

std::vector<std::string> ModelSearchDirectories(const std::string& model_dir) {
  std::vector<std::string> directories;
  // A configured directory is put in front of the defaults and does not replace them, so a model
  // missing there can still be picked up from the other two places.
  if (!model_dir.empty()) directories.push_back(model_dir);
  directories.push_back("model");
  // For an executable at /opt/app/bin/pellam this is /opt/app/bin/../model. The ".." is left for
  // the system to resolve when the file is looked up.
  directories.push_back(JoinPath(ExecutableDirectory(), "../model"));
  return directories;
}

std::string FindModelFile(const std::string& model_dir, const std::string& file_name) {
  for (const std::string& directory : ModelSearchDirectories(model_dir)) {
    const std::string candidate = JoinPath(directory, file_name);
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts. A directory that happens to
    // carry the model's name is passed over and the search goes on.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return "";
}

}  // namespace pellam
