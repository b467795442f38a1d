// The process-wide FFmpeg library table: loading by file name, entry points, error texts.
// FFmpeg's headers are included for the version constant only; every call goes through the
// table filled by dlsym.
#include "source/libav_api.h"

#include <dlfcn.h>

#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

#include "source/libav_demux_testing.h"

namespace velkor {

namespace {

// AV_LOG_ERROR: error messages only.
constexpr int kLibavLogLevelError = 16;
constexpr int kErrorTextBytes = 256;

// Candidate file names per library, tried from left to right: the unversioned name first, then the
// newer major before the older. libavutil numbers its majors differently, 57 going with
// libavformat 59 and 56 with 58.
struct LibraryNames {
  std::vector<std::string> avformat{"libavformat.so", "libavformat.so.59", "libavformat.so.58"};
  std::vector<std::string> avcodec{"libavcodec.so", "libavcodec.so.59", "libavcodec.so.58"};
  std::vector<std::string> avutil{"libavutil.so", "libavutil.so.57", "libavutil.so.56"};
};

// The names to try; `api` is the one instance, named for its mutex.
LibraryNames& Names([[maybe_unused]] const LibavApi& api) REQUIRES(api.mutex) {
  static LibraryNames* names = new LibraryNames();
  return *names;
}

void* OpenFirst(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // RTLD_NOW binds all undefined functions at load time, so a library with unresolved ones fails
    // here and the next name is tried, instead of failing at a later call.
    if (void* handle = dlopen(name.c_str(), RTLD_NOW)) return handle;
  }
  return nullptr;
}

// Stores the symbol's address in the typed slot, null when absent. `missing` keeps only the first
// name that failed, so callers can resolve a whole list and check once at the end.
template <typename Fn>
bool Resolve(void* library, const char* name, Fn* slot, std::string* missing) {
  *slot = reinterpret_cast<Fn>(dlsym(library, name));
  if (*slot == nullptr && missing->empty()) *missing = name;
  return *slot != nullptr;
}

// Fills the table in two stages, libraries then symbols, and sets `loaded` only after both
// succeed. After a failure the table may be partly filled.
bool LoadLocked(LibavApi& api) REQUIRES(api.mutex) {
  struct Library {
    void** handle;
    const std::vector<std::string>* names;
    const char* label;
  };
  const Library libraries[] = {
      {&api.avformat, &Names(api).avformat, "libavformat"},
      {&api.avcodec, &Names(api).avcodec, "libavcodec"},
      {&api.avutil, &Names(api).avutil, "libavutil"},
  };
  for (const Library& library : libraries) {
    // A handle from an earlier failed attempt is reused, so a retry opens only the libraries still
    // lacking.
    if (*library.handle == nullptr) *library.handle = OpenFirst(*library.names);
    if (*library.handle == nullptr) {
      api.error = std::string("Unable to load ") + library.label + " shared library";
      return false;
    }
  }

  // Required entry points in a fixed order: the first missing one is reported.
  std::string missing;
  Resolve(api.avformat, "avformat_network_init", &api.avformat_network_init, &missing);
  Resolve(api.avformat, "avformat_network_deinit", &api.avformat_network_deinit, &missing);
  Resolve(api.avformat, "avformat_open_input", &api.avformat_open_input, &missing);
  Resolve(api.avformat, "avformat_find_stream_info", &api.avformat_find_stream_info, &missing);
  Resolve(api.avformat, "avformat_close_input", &api.avformat_close_input, &missing);
  Resolve(api.avformat, "av_read_frame", &api.av_read_frame, &missing);
  Resolve(api.avformat, "av_find_best_stream", &api.av_find_best_stream, &missing);
  Resolve(api.avutil, "av_strerror", &api.av_strerror, &missing);
  Resolve(api.avutil, "av_dict_set", &api.av_dict_set, &missing);
  Resolve(api.avutil, "av_dict_free", &api.av_dict_free, &missing);
  Resolve(api.avcodec, "av_packet_alloc", &api.av_packet_alloc, &missing);
  Resolve(api.avcodec, "av_packet_ref", &api.av_packet_ref, &missing);
  Resolve(api.avcodec, "av_packet_free", &api.av_packet_free, &missing);
  Resolve(api.avcodec, "av_packet_unref", &api.av_packet_unref, &missing);
  // Optional names are collected apart so that their absence does not fail the load; their slots
  // stay null and must be tested before use.
  std::string optional_missing;
  Resolve(api.avutil, "av_log_set_level", &api.av_log_set_level, &optional_missing);
  Resolve(api.avcodec, "avcodec_get_name", &api.avcodec_get_name, &optional_missing);
  Resolve(api.avutil, "av_get_pix_fmt_name", &api.av_get_pix_fmt_name, &optional_missing);
  Resolve(api.avformat, "avformat_version", &api.avformat_version, &optional_missing);
  Resolve(api.avformat, "avformat_alloc_context", &api.avformat_alloc_context, &optional_missing);
  // If av_dict_set and av_packet_ref were both absent, the error would name av_dict_set, which is
  // resolved first.
  if (!missing.empty()) {
    api.error = "Missing symbol: " + missing;
    return false;
  }
  api.loaded = true;
  return true;
}

}  // namespace

void SetLibavLibraryNamesForTesting(const std::vector<std::string>& avformat,
                                    const std::vector<std::string>& avcodec,
                                    const std::vector<std::string>& avutil) {
  LibavApi& api = GetLibavApi();
  MutexLock lock(api.mutex);
  Names(api).avformat = avformat;
  Names(api).avcodec = avcodec;
  Names(api).avutil = avutil;
  // Once loading has succeeded, new names have no effect, because the table is not loaded again.
  if (!api.loaded) {
    // Forget partial loads so that the new names are the ones tried (handles are not closed:
    // the libraries are never unloaded).
    api.avformat = nullptr;
    api.avcodec = nullptr;
    api.avutil = nullptr;
  }
}

LibavApi& GetLibavApi() {
  // Never destroyed: packets handed out may be released during static destruction.
  static LibavApi* api = new LibavApi();
  return *api;
}

bool EnsureLibavLoaded(std::string* error) {
  LibavApi& api = GetLibavApi();
  MutexLock lock(api.mutex);
  if (api.loaded) return true;
  if (LoadLocked(api)) return true;
  if (error != nullptr) *error = api.error;
  return false;
}

bool LibavStreamLayoutMatches() {
  LibavApi& api = GetLibavApi();
  MutexLock lock(api.mutex);
  // The version packs the major above the low 16 bits: 59.27.100 is 3873636, and shifting right by
  // 16 gives 59. Without the optional avformat_version the layout counts as not matching.
  return api.loaded && api.avformat_version != nullptr &&
         (api.avformat_version() >> 16) == LIBAVFORMAT_VERSION_MAJOR;
}

int LoadedLibavformatMajor() {
  LibavApi& api = GetLibavApi();
  MutexLock lock(api.mutex);
  if (!api.loaded || api.avformat_version == nullptr) return -1;
  return static_cast<int>(api.avformat_version() >> 16);
}

std::string LibavErrorText(int code) {
  LibavApi& api = GetLibavApi();
  int (*strerror_fn)(int, char*, size_t) = nullptr;
  {
    // The pointer is copied under the lock and called after its release. It may be set even when
    // loading failed on another symbol, and is null if symbols were never resolved.
    MutexLock lock(api.mutex);
    strerror_fn = api.av_strerror;
  }
  char buffer[kErrorTextBytes];
  std::memset(buffer, 0, sizeof(buffer));
  if (strerror_fn != nullptr && strerror_fn(code, buffer, sizeof(buffer)) == 0) {
    return std::string(buffer);
  }
  return "ffmpeg error " + std::to_string(code);
}

// Uses the table without the lock: after a successful load its pointers are not written again.
// avformat_network_init is a required symbol, so it needs no null test, unlike av_log_set_level.
bool PrepareLibavForInput(std::string* error) {
  if (!EnsureLibavLoaded(error)) return false;
  LibavApi& api = GetLibavApi();
  api.avformat_network_init();
  if (api.av_log_set_level != nullptr) api.av_log_set_level(kLibavLogLevelError);
  return true;
}

}  // namespace velkor
