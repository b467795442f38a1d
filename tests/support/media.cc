/*
 * Runs ffmpeg and ffprobe as child processes with time limits and turns their exit codes, output
 * and files into results for the tests. Generated clips and JPEG decoding go through Ffmpeg(),
 * checks of files and streams through ProbeVideo(); DecodeJpeg() needs both, first the probe for
 * the size, then the decoding to raw bytes. The state that outlasts a call is the test-media
 * folder on disk, which CachedMedia() shares between processes. Failure comes back as false, an
 * empty path or an empty codec.
 */
#include "tests/support/media.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "tests/support/process.h"

namespace testing_support {

bool Ffmpeg(const std::vector<std::string>& args, std::string* error) {
  std::vector<std::string> argv = {"ffmpeg",    "-nostdin", "-hide_banner",
                                   "-loglevel", "error",    "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = RunProcess(argv, 120000);
  if (error != nullptr) *error = r.timed_out ? "ffmpeg timed out" : r.err;
  return r.exit_code == 0 && !r.timed_out;
}

std::string CachedMedia(const std::string& name,
                        const std::function<bool(const std::string& path)>& make) {
  const std::string root = std::string(TESMORA_BINARY_DIR) + "/test-media";
  // On later calls this fails because the folder exists, which does no harm, so the result is not
  // looked at.
  mkdir(root.c_str(), 0755);
  const std::string path = root + "/" + name;
  struct stat info {};
  // The name alone decides a cache hit and the content is not compared: a `make` that produces
  // something else needs another name.
  if (stat(path.c_str(), &info) == 0) return path;
  // The private name keeps the file name extension, which tells ffmpeg the container.
  const std::string tmp = root + "/.tmp." + std::to_string(getpid()) + "." + name;
  // A process that had the same pid earlier may have left a partial result under this name.
  RunProcess({"rm", "-rf", tmp}, 30000);
  bool made = make(tmp);
  // rename() replaces a file atomically; onto a folder another process made first it fails,
  // and that folder is as good as ours.
  if (made && std::rename(tmp.c_str(), path.c_str()) != 0) made = stat(path.c_str(), &info) == 0;
  // After a successful rename nothing is left here; otherwise this clears a partial result or the
  // folder that lost the race.
  RunProcess({"rm", "-rf", tmp}, 30000);
  return made ? path : std::string();
}

std::string MakeMjpegPictures(int width, int height, int frames) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  return CachedMedia("camera_" + size + "_" + std::to_string(frames) + ".mjpg",
                     [&](const std::string& path) {
                       return Ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30",
                                      "-frames:v", std::to_string(frames), "-c:v", "mjpeg",
                                      "-pix_fmt", "yuvj420p", "-q:v", "5", "-f", "mjpeg", path});
                     });
}

StreamInfo ProbeVideo(const std::string& location, const std::vector<std::string>& options,
                      int timeout_ms) {
  std::vector<std::string> argv = {"ffprobe", "-v", "error"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(),
              {"-select_streams", "v:0", "-count_frames", "-show_entries",
               "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", location});
  const ProcessResult r = RunProcess(argv, timeout_ms);
  StreamInfo info;
  char codec[32] = {0};
  // "mjpeg,640,480,25" gives the four conversions. If the count is not a number, the codec stays
  // empty although width and height are already set, so callers test the codec.
  if (r.exit_code == 0 && std::sscanf(r.out.c_str(), "%31[^,],%d,%d,%d", codec, &info.width,
                                      &info.height, &info.frames) == 4) {
    info.codec = codec;
  }
  return info;
}

bool DecodeJpeg(const std::vector<uint8_t>& jpeg, DecodedJpeg* out, std::string* error) {
  TempDir dir;
  const std::string in = dir.File("picture.jpg");
  const std::string raw = dir.File("picture.rgb");
  if (!WriteBytes(in, jpeg)) {
    *error = "cannot write " + in;
    return false;
  }
  const StreamInfo info = ProbeVideo(in, {"-f", "jpeg_pipe"});
  if (info.codec != "mjpeg" || info.width <= 0 || info.height <= 0) {
    *error = "ffprobe does not read it as a JPEG picture (codec '" + info.codec + "')";
    return false;
  }
  if (!Ffmpeg({"-f", "jpeg_pipe", "-i", in, "-f", "rawvideo", "-pix_fmt", "rgb24", raw}, error))
    return false;
  out->width = info.width;
  out->height = info.height;
  out->rgb = ReadBytes(raw);
  // Three bytes a pixel without padding: a 4 x 2 picture must give 24 bytes.
  if (out->rgb.size() != static_cast<size_t>(info.width) * info.height * 3) {
    *error = "ffmpeg gave " + std::to_string(out->rgb.size()) + " bytes of RGB";
    return false;
  }
  return true;
}

StreamInfo ProbeRtsp(const std::string& url, int seconds, const std::string& transport) {
  return ProbeVideo(
      url, {"-rtsp_transport", transport, "-read_intervals", "%+" + std::to_string(seconds)},
      30000);
}

std::map<std::string, std::string> ParseKeyValues(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c"; lines without one
    // are skipped.
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

}  // namespace testing_support
