/*
 * Renders a BenchmarkReport as a Markdown summary and two CSV tables, and holds the file helpers
 * for storing such text. The three builders touch no files: each collects its output in a Text
 * stream and returns the finished string. Markdown is meant for reading, with one decimal and
 * zeros for failed items, while the CSV rows carry the stored numbers as they are. WriteTextFile
 * does not create directories, so EnsureDirectoryExists has to have succeeded for the target
 * directory first.
 */
#include "benchmark/benchmark_report.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iomanip>
#include <locale>
#include <sstream>

namespace pellam {
namespace {

// A stream that writes numbers the same way whatever the process locale is.
class Text {
 public:
  // A new stream takes the global C++ locale, which might group digits or use a decimal comma.
  // Under such a locale a width of 1920 could print as "1,920" and break a CSV column.
  Text() { out_.imbue(std::locale::classic()); }
  // Markdown: fixed notation, one decimal.
  Text& Fixed1(double value) {
    out_ << std::fixed << std::setprecision(1) << value;
    // Puts the stream back to its default form. Without this, numbers written later through
    // General or << would keep the fixed notation and single decimal. Fixed1 itself prints 29.97
    // as "30.0".
    out_.unsetf(std::ios::floatfield);
    out_ << std::setprecision(6);
    return *this;
  }
  // CSV: the default stream form, which is printf's %g with precision 6.
  Text& General(double value) {
    // Six significant digits: 1234.5678 is written as 1234.57 and 12345678.0 as 1.23457e+07.
    out_ << value;
    return *this;
  }
  // A plain << of a bool would print 1 or 0; the CSV columns use words.
  Text& Bool(bool value) {
    out_ << (value ? "true" : "false");
    return *this;
  }
  // Returns Text and not the inner stream, so that a chain can go on to Fixed1, General or Bool.
  // Manipulators such as std::endl do not fit this template; write "\n" instead.
  template <typename T>
  Text& operator<<(const T& value) {
    out_ << value;
    return *this;
  }
  std::string str() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

std::string LocalTime(std::time_t when) {
  std::tm local{};
  // localtime_r fills the caller's struct, whereas localtime shares a static one. The result is in
  // the process's time zone, and the text does not name that zone.
  localtime_r(&when, &local);
  char buffer[64];
  const size_t n = std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

// A result carries the bitrates of all three codecs, and this picks the one that applies to its
// own. Any name other than "mjpg" and "h265" gets the H.264 value.
int32_t BitrateOf(const EncodeBenchmarkResult& result) {
  if (result.codec_name == "mjpg") return result.mjpeg_bitrate;
  if (result.codec_name == "h265") return result.h265_bitrate;
  return result.h264_bitrate;
}

}  // namespace

// Chosen when the program is compiled, by PELLAM_ON_BOARD; nothing is probed at run time.
// PlatformShortName switches on the same macro, so the Markdown summary and the chart title agree.
const char* PlatformDescription() {
#ifdef PELLAM_ON_BOARD
  return "RK3588 board libraries (MPP, RGA, RKNN runtime)";
#else
  return "PC with software stand-ins of the board libraries (FFmpeg, x264, x265, libyuv, OpenCV DNN); "
         "these are not RK3588 figures";
#endif
}

const char* PlatformShortName() {
#ifdef PELLAM_ON_BOARD
  return "RK3588 board";
#else
  return "PC stand-ins, not RK3588";
#endif
}

std::string BuildMarkdownReport(const BenchmarkConfig& config, const BenchmarkReport& report) {
  // Supplies the current time. The overload below takes the time as an argument, so the same
  // inputs can be rendered again with the same timestamp.
  return BuildMarkdownReport(config, report, std::time(nullptr));
}

std::string BuildMarkdownReport(const BenchmarkConfig& config, const BenchmarkReport& report,
                                std::time_t generated_at) {
  Text md;
  md << "# RK3588 Benchmark Summary\n\n"
     << "- platform: " << PlatformDescription() << "\n";
  // Placed near the top so that a reader learns of missing steps before reaching the tables.
  if (!report.cut_short.empty()) {
    md << "- cut_short: " << report.cut_short
       << "; this summary holds only the steps measured before the stop\n";
  }
  md << "- generated_at: " << LocalTime(generated_at) << "\n"
     << "- target_fps: " << config.fps << "\n"
     << "- codec_frames: warmup " << config.codec_warmup << " + measured " << config.codec_frames
     << "\n"
     << "- infer_frames: warmup " << config.infer_warmup << " + measured " << config.infer_frames
     << "\n\n";

  md << "## Video Encode Benchmark (YUV420 -> MJPG / H264 / H265)\n\n"
     << "| Resolution | Size | Codec | Bitrate(Mbps) | Pure Encode FPS | Pipeline FPS | Pure Avg(ms) "
        "| Pure P95(ms) | Encoded Size(MB) | Status |\n"
     << "| --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | --- |\n";
  for (const EncodeBenchmarkResult& r : report.encode_results) {
    // A failed row shows 0.0 for the rates and times, whatever the result holds. Its bitrate and
    // encoded size are printed regardless of success.
    const bool ok = r.success;
    md << "| " << r.resolution_name << " | " << r.width << "x" << r.height << " | " << r.codec_name
       << " | ";
    md.Fixed1(BitrateOf(r) / 1000000.0) << " | ";
    md.Fixed1(ok ? r.pure_encode_fps : 0.0) << " | ";
    md.Fixed1(ok ? r.encode_pipeline_fps : 0.0) << " | ";
    md.Fixed1(ok ? r.pure_avg_ms : 0.0) << " | ";
    md.Fixed1(ok ? r.pure_p95_ms : 0.0) << " | ";
    // Size is divided by 1024 * 1024, while the bitrate above uses a decimal million: 15728640
    // bytes print as 15.0, and 30000000 bit/s as 30.0.
    md.Fixed1(static_cast<double>(r.encoded_bytes) / 1048576.0) << " | ";
    md << (ok ? std::string("OK") : r.error) << " |\n";
  }

  md << "\n## Video Decode Benchmark (MJPG -> YUV420)\n\n"
     << "| Resolution | Size | Decode Frames | Pure Decode FPS | Pipeline FPS | Pure Avg(ms) | Pure "
        "P95(ms) | Status |\n"
     << "| --- | --- | --- | ---: | ---: | ---: | ---: | --- |\n";
  for (const DecodeBenchmarkResult& r : report.decode_results) {
    const bool ok = r.success;
    md << "| " << r.resolution_name << " | " << r.width << "x" << r.height << " | ";
    // Shows decoded against expected frames, such as 118/120, which makes a shortfall visible in
    // the row itself. A failed decode prints a dash.
    if (ok) {
      md << r.decoded_frames << "/" << r.expected_decoded_frames;
    } else {
      md << "-";
    }
    md << " | ";
    md.Fixed1(ok ? r.pure_decode_fps : 0.0) << " | ";
    md.Fixed1(ok ? r.decode_pipeline_fps : 0.0) << " | ";
    md.Fixed1(ok ? r.pure_avg_ms : 0.0) << " | ";
    md.Fixed1(ok ? r.pure_p95_ms : 0.0) << " | ";
    // Failure is tested before `partial`, so a result with both marks reads "decode failed".
    md << (!ok ? "decode failed" : r.partial ? "decode partial" : "OK") << " |\n";
  }

  md << "\n## YOLOv8 640x640 Inference Benchmark\n\n"
     << "| Model | Path | Infer FPS | Infer Avg(ms) | Infer P95(ms) | Preprocess Avg(ms) | NPU "
        "Avg(ms) | Status |\n"
     << "| --- | --- | ---: | ---: | ---: | ---: | ---: | --- |\n";
  for (const InferenceBenchmarkResult& r : report.inference_results) {
    const bool ok = r.success;
    md << "| " << r.model_name << " | " << (r.model_path.empty() ? "-" : r.model_path) << " | ";
    md.Fixed1(ok ? r.infer_fps : 0.0) << " | ";
    md.Fixed1(ok ? r.infer_avg_ms : 0.0) << " | ";
    md.Fixed1(ok ? r.infer_p95_ms : 0.0) << " | ";
    md.Fixed1(ok ? r.preprocess_avg_ms : 0.0) << " | ";
    md.Fixed1(ok ? r.npu_avg_ms : 0.0) << " | ";
    md << (ok ? std::string("OK") : r.error) << " |\n";
  }

  // The flag is gathered over all three lists first, because the heading has to come before the
  // first entry.
  bool any_failure = false;
  for (const auto& r : report.encode_results) any_failure |= !r.success;
  for (const auto& r : report.decode_results) any_failure |= !r.success;
  for (const auto& r : report.inference_results) any_failure |= !r.success;
  if (any_failure) {
    md << "\n## Failure Details\n\n";
    for (const auto& r : report.encode_results) {
      if (!r.success) {
        md << "- encode/" << r.resolution_name << "/" << r.codec_name << ": " << r.error << "\n";
      }
    }
    for (const auto& r : report.decode_results) {
      if (!r.success || r.partial) {
        md << "- decode/" << r.resolution_name << "/mjpg: " << r.error << "\n";
      }
    }
    for (const auto& r : report.inference_results) {
      if (!r.success) md << "- infer/" << r.model_name << ": " << r.error << "\n";
    }
  }
  if (!report.notices.empty()) {
    md << "\n## Notices\n\n";
    for (const std::string& notice : report.notices) md << "- " << notice << "\n";
  }
  return md.str();
}

std::string BuildVideoCsv(const BenchmarkReport& report) {
  Text csv;
  // Encode and decode results share these 22 columns, and each kind of row fills the other's with
  // false, 0 or nothing. A new column has to be added to the header and to both row writers at the
  // same position.
  csv << "type,resolution,width,height,codec_name,bitrate_bps,encode_success,pure_encode_fps,"
         "encode_pipeline_fps,pure_encode_avg_ms,pure_encode_p95_ms,decode_success,decode_partial,"
         "decoded_frames,expected_decoded_frames,pure_decode_fps,decode_pipeline_fps,"
         "pure_decode_avg_ms,pure_decode_p95_ms,encoded_bytes,encode_error,decode_error\n";
  for (const EncodeBenchmarkResult& r : report.encode_results) {
    csv << "encode," << CsvEscape(r.resolution_name) << "," << r.width << "," << r.height << ","
        << CsvEscape(r.codec_name) << "," << BitrateOf(r) << ",";
    csv.Bool(r.success) << ",";
    csv.General(r.pure_encode_fps) << ",";
    csv.General(r.encode_pipeline_fps) << ",";
    csv.General(r.pure_avg_ms) << ",";
    csv.General(r.pure_p95_ms) << ",";
    // Eight fillers stand for decode_success through pure_decode_p95_ms. The comma before the line
    // end leaves decode_error empty.
    csv << "false,false,0,0,0,0,0,0," << r.encoded_bytes << "," << CsvEscape(r.error) << ",\n";
  }
  for (const DecodeBenchmarkResult& r : report.decode_results) {
    csv << "decode," << CsvEscape(r.resolution_name) << "," << r.width << "," << r.height
        << ",mjpg," << r.mjpeg_bitrate << ",false,0,0,0,0,";
    csv.Bool(r.success) << ",";
    csv.Bool(r.partial) << ",";
    csv << r.decoded_frames << "," << r.expected_decoded_frames << ",";
    csv.General(r.pure_decode_fps) << ",";
    csv.General(r.decode_pipeline_fps) << ",";
    csv.General(r.pure_avg_ms) << ",";
    csv.General(r.pure_p95_ms) << ",";
    // Zero for encoded_bytes, an empty encode_error, then the decode error in the last column.
    csv << "0,," << CsvEscape(r.error) << "\n";
  }
  return csv.str();
}

std::string BuildInferenceCsv(const BenchmarkReport& report) {
  Text csv;
  csv << "model_name,model_path,success,infer_fps,infer_avg_ms,infer_p95_ms,preprocess_avg_ms,"
         "npu_avg_ms,error\n";
  for (const InferenceBenchmarkResult& r : report.inference_results) {
    // Names, paths and error texts go through CsvEscape, since a comma or line break in one of
    // them would shift or split the row.
    csv << CsvEscape(r.model_name) << "," << CsvEscape(r.model_path) << ",";
    csv.Bool(r.success) << ",";
    csv.General(r.infer_fps) << ",";
    csv.General(r.infer_avg_ms) << ",";
    csv.General(r.infer_p95_ms) << ",";
    csv.General(r.preprocess_avg_ms) << ",";
    csv.General(r.npu_avg_ms) << ",";
    csv << CsvEscape(r.error) << "\n";
  }
  return csv.str();
}

std::string CsvEscape(const std::string& text) {
  // Text without a comma, quote or newline is returned unchanged. Otherwise it is wrapped in
  // quotes and inner quotes are doubled, so a,"b" becomes "a,""b""".
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

bool WriteTextFile(const std::string& path, const std::string& text) {
  // Binary mode keeps line ends as written, and trunc replaces the content of an existing file.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The data may still sit in the stream's buffer after write, so an error such as a full disk can
  // first show up here. Flushing before the state is tested lets the return value cover it.
  file.flush();
  return static_cast<bool>(file);
}

// Creates each missing level in turn, as mkdir accepts one at a time: for "/data/out/run" it
// checks /data, /data/out and /data/out/run. Levels made before a failure are left in place.
bool EnsureDirectoryExists(const std::string& path) {
  if (path.empty()) return false;
  if (path == ".") return true;
  std::string accumulated = path[0] == '/' ? "/" : "";
  size_t start = 0;
  // When no slash is left, end becomes the path's size and start moves one past it, which ends the
  // loop after the last piece.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string piece = path.substr(start, end - start);
    start = end + 1;
    // Leading, doubled and trailing slashes give empty pieces, and "." changes nothing. A ".." is
    // kept and passed on to the system.
    if (piece.empty() || piece == ".") continue;
    if (!accumulated.empty() && accumulated.back() != '/') accumulated.push_back('/');
    accumulated += piece;
    struct stat st {};
    if (stat(accumulated.c_str(), &st) != 0) {
      // Another process may create the same directory between the check and mkdir.
      if (mkdir(accumulated.c_str(), 0755) != 0 && errno != EEXIST) return false;
      // mkdir reports EEXIST for a plain file too, so a second stat confirms that what is there
      // now is a directory.
      if (stat(accumulated.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    } else if (!S_ISDIR(st.st_mode)) {
      return false;
    }
  }
  return true;
}

}  // namespace pellam
