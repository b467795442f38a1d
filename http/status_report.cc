/*
 * Renders a WebStatus as JSON for the statistics and as Prometheus text for the metrics. Both
 * reports read the status one accessor at a time, so figures from different accessors may belong
 * to slightly different moments. The metrics add process figures from /proc and system calls; a
 * source that cannot be read yields 0 and the rest of the report is still written. Texts from the
 * status pass through DumpValid or LabelValue on their way out, which keeps one odd name from
 * spoiling the whole answer.
 */
#include "http/status_report.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "common/version.h"

namespace velkor {
namespace {

// The JSON text of `value`, bytes that are not UTF-8 replaced by U+FFFD: the texts come from
// outside (paths, addresses, names) and may be in any encoding.
std::string DumpValid(const nlohmann::json& value) {
  // The library's default handler throws on invalid UTF-8, so a single bad byte in a path would
  // cost the whole report. The indent of -1 keeps the text on one line.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A label value as valid UTF-8, with backslash, double quote and line feed escaped, as the text
// format asks.
std::string LabelValue(const std::string& text) {
  // A round trip: the dump replaces invalid bytes, and the parse takes off the quotes and JSON
  // escapes the dump added. Without the parse those would end up in the label.
  const std::string value = nlohmann::json::parse(DumpValid(text)).get<std::string>();
  std::string out;
  for (const char c : value) {
    // Comparing single bytes is enough, since no byte of a multi-byte UTF-8 character equals an
    // ASCII one. The name a"b comes out as a\"b.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The text format wants these two lines once per metric name, ahead of its samples, so call this
// once and then write all samples of that name together. `help` is written as it is and must hold
// no line feed or backslash.
void Family(std::ostringstream& out, const char* name, const char* type, const char* help) {
  out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
}

}  // namespace

uint64_t ResidentMemoryBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  // The second figure is the resident size, counted in pages: 25600 pages of 4096 bytes are
  // 104857600 bytes.
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

namespace {

// Seconds since the epoch at which this process started: its start in clock ticks after boot
// (/proc/self/stat, field 22) plus the boot time (/proc/stat, btime). 0 when unreadable.
double ProcessStartTimeSeconds() {
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold blanks: count from its end.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0.0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The first field after the parenthesis is number 3, so `i` is the field's own number. If the
  // text ends before field 22, the loop stops and the result is 0.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i < 22) continue;
    std::ifstream boot_file("/proc/stat");
    std::string key;
    uint64_t boot = 0;
    // Goes through the file word by word, as the number of words before btime varies. If it is not
    // found, `boot` stays 0 and the function gives up below.
    while (boot_file >> key) {
      if (key == "btime" && boot_file >> boot) break;
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    if (boot == 0 || ticks <= 0) return 0.0;
    // For example, a boot time of 1000 and 12345 ticks at 100 per second give 1123.45.
    return static_cast<double>(boot) +
           std::strtod(field.c_str(), nullptr) / static_cast<double>(ticks);
  }
  return 0.0;
}

// User and system CPU time of the whole process, all threads.
double ProcessCpuSeconds() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0.0;
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  // Summed over threads, this can grow faster than the clock: two fully busy threads add about 2
  // per second.
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Open file descriptors of the process (the directory's own included, as node_exporter counts).
size_t OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  // Here 0 means that the directory could not be opened, not that nothing is open.
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Descriptors are listed by number, so a leading dot marks only the "." and ".." entries.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// kVersion is "1.0.0" or "1.0.0 (git 380ae38-dirty)": the version and the revision.
std::pair<std::string, std::string> VersionParts() {
  const std::string text = kVersion;
  const size_t space = text.find(' ');
  // Without a blank, `space` is npos and substr takes the whole text: "1.0.0" gives that version
  // and an empty revision.
  const std::string version = text.substr(0, space);
  std::string revision;
  const size_t git = text.find("(git ");
  if (git != std::string::npos) {
    // Skips the five characters of "(git "; from "1.0.0 (git 380ae38-dirty)" this leaves
    // "380ae38-dirty)", and the next step drops the parenthesis.
    revision = text.substr(git + 5);
    if (!revision.empty() && revision.back() == ')') revision.pop_back();
  }
  return {version, revision};
}

// Zones by name: {"door": {"person": 2}}; lines by name: {"gate": {"person": {"in": 3,
// "out": 1}}}.
nlohmann::json ZoneCountsObject(const ZoneCounts& counts) {
  using nlohmann::json;
  // Both keys start as empty objects, so a setup without zones or lines yields {} and not null.
  // StatsJson relies on both being there.
  json out = {{"zones", json::object()}, {"lines", json::object()}};
  for (const auto& [zone, labels] : counts.zones) out["zones"][zone] = labels;
  for (const auto& [line, labels] : counts.lines) {
    json totals = json::object();
    for (const auto& [label, total] : labels) {
      // nlohmann turns a list of pairs that each begin with a string into an object, not an array.
      totals[label] = {{"in", total.in}, {"out", total.out}};
    }
    out["lines"][line] = std::move(totals);
  }
  return out;
}

}  // namespace

std::string ZoneCountsJson(const ZoneCounts& counts) { return DumpValid(ZoneCountsObject(counts)); }

std::string StatsJson(const WebStatus& status) {
  using nlohmann::json;
  const InputStatus input = status.Input();
  json out;
  out["input"] = {{"source", input.source},        {"location", input.location},
                  {"codec", input.codec},          {"width", input.width},
                  {"height", input.height},        {"fps", input.fps},
                  {"reconnects", input.reconnects}};
  out["input"]["up"] = status.InputUp();
  const double down_since = status.InputDownSince();
  // A negative value is written as null, so that a client cannot take it for a time.
  out["input"]["down_since"] = down_since >= 0.0 ? json(down_since) : json();
  json streams = json::array();
  for (const auto& tap : status.streams()) {
    const StreamCounters c = tap->counters();
    const std::shared_ptr<const Nv12Snapshot> picture = tap->Latest();
    // A negative client count is shown as 0. The counters are unsigned, so `drops` never subtracts
    // more than pictures_in: 100 in and 98 out give 2, while 100 in and 101 out give 0 instead of
    // wrapping to a huge number.
    json stream = {{"name", tap->name()},
                   {"role", tap->role()},
                   {"rtsp_url", tap->rtsp_url()},
                   {"fps", c.fps},
                   {"bitrate", c.bitrate},
                   {"clients", c.clients < 0 ? 0 : c.clients},
                   {"pictures_in", c.pictures_in},
                   {"published", c.pictures_out},
                   {"drops", c.pictures_in - std::min(c.pictures_in, c.pictures_out)}};
    stream["width"] = tap->width();
    stream["height"] = tap->height();
    streams.push_back(std::move(stream));
  }
  out["streams"] = std::move(streams);
  const DetectionStatus d = status.Detection();
  const uint64_t matches = d.match_hits + d.match_misses;
  // Read once, so that detections_per_s and uptime_s rest on the same figure.
  const double uptime = status.UptimeSeconds();
  // The mean goes from microseconds to milliseconds: 3 inferences in 45000 us give 15. Each ratio
  // falls back to 0.0 while its divisor is 0, since a NaN would be dumped as null and change the
  // field's type.
  out["detection"] = {
      {"model", d.model},
      {"inferences", d.inferences},
      {"mean_inference_ms",
       d.inferences == 0 ? 0.0 : static_cast<double>(d.inference_us) / 1000.0 / d.inferences},
      {"detections", d.detections},
      {"detections_per_s", uptime > 0 ? static_cast<double>(d.detections) / uptime : 0.0},
      {"match_hit_rate",
       matches == 0 ? 0.0 : static_cast<double>(d.match_hits) / static_cast<double>(matches)},
      {"detections_by_label", d.detections_by_label}};
  json zones = ZoneCountsObject(status.Zones());
  out["zones"] = std::move(zones["zones"]);
  out["lines"] = std::move(zones["lines"]);
  out["uptime_s"] = uptime;
  return DumpValid(out);
}

std::string MetricsText(const WebStatus& status) {
  std::ostringstream out;
  // The default of 6 digits would turn 1234567.8 into 1.23457e+06. Integers are not affected.
  out << std::setprecision(10);
  // One row per metric family. `value` is a plain function pointer, so the lambdas in the table
  // can capture nothing and must work from the counters alone.
  struct PerStream {
    const char* name;
    const char* type;
    const char* help;
    uint64_t (*value)(const StreamCounters&);
  };
  static const PerStream kPerStream[] = {
      {"tesmora_pictures_in_total", "counter", "Pictures handed to the stream's output.",
       [](const StreamCounters& c) { return c.pictures_in; }},
      {"tesmora_pictures_out_total", "counter", "Pictures encoded and published on the stream.",
       [](const StreamCounters& c) { return c.pictures_out; }},
      {"tesmora_pictures_dropped_total", "counter",
       "Pictures handed to the stream's output but not published.",
       [](const StreamCounters& c) {
         // The same clamp as for `drops` in StatsJson; keep the two alike so that both reports
         // agree.
         return c.pictures_in - std::min(c.pictures_in, c.pictures_out);
       }},
      {"tesmora_published_bytes_total", "counter", "Encoded bytes published on the stream.",
       [](const StreamCounters& c) { return c.bytes_out; }},
      {"tesmora_rtsp_clients", "gauge", "RTSP clients playing the stream.",
       [](const StreamCounters& c) {
         // The clamp comes before the cast: -1 would otherwise turn into 18446744073709551615.
         return static_cast<uint64_t>(c.clients < 0 ? 0 : c.clients);
       }},
  };
  // Each tap is read once, before anything is written, so a stream's in, out and dropped figures
  // fit together. counters[i] belongs to streams()[i], which needs the list to keep its order
  // during the call.
  std::vector<StreamCounters> counters;
  for (const auto& tap : status.streams()) counters.push_back(tap->counters());
  // Metrics outside, streams inside: the format wants all samples of one family in a single group.
  for (const PerStream& metric : kPerStream) {
    Family(out, metric.name, metric.type, metric.help);
    for (size_t i = 0; i < counters.size(); ++i) {
      out << metric.name << "{stream=\"" << LabelValue(status.streams()[i]->name()) << "\"} "
          << metric.value(counters[i]) << "\n";
    }
  }

  Family(out, "tesmora_input_reconnects_total", "counter",
         "Reconnects of the input after it dropped.");
  out << "tesmora_input_reconnects_total " << status.Input().reconnects << "\n";

  const DetectionStatus d = status.Detection();
  Family(out, "tesmora_inference_seconds", "histogram",
         "Time of one detection (preprocessing and the run).");
  // Nothing is summed here, so d.buckets must already be cumulative, as the format requires: with
  // bounds 0.01 and 0.02, runs of 0.005 s and 0.015 s count as 1 and 2.
  for (size_t i = 0; i < kInferenceBuckets.size(); ++i) {
    out << "tesmora_inference_seconds_bucket{le=\"" << kInferenceBuckets[i] << "\"} "
        << d.buckets[i] << "\n";
  }
  // The +Inf bucket has to equal the _count sample; both take d.inferences from the same `d`.
  out << "tesmora_inference_seconds_bucket{le=\"+Inf\"} " << d.inferences << "\n";
  // Prometheus uses base units, so 2500000 us are written as 2.5.
  out << "tesmora_inference_seconds_sum " << static_cast<double>(d.inference_us) / 1e6 << "\n";
  out << "tesmora_inference_seconds_count " << d.inferences << "\n";

  Family(out, "tesmora_detections_total", "counter", "Objects detected, by label.");
  for (const auto& [label, count] : d.detections_by_label) {
    out << "tesmora_detections_total{label=\"" << LabelValue(label) << "\"} " << count << "\n";
  }
  Family(out, "tesmora_detection_matches_total", "counter",
         "Pictures of the ai stream by whether a detection result matched their time.");
  out << "tesmora_detection_matches_total{result=\"hit\"} " << d.match_hits << "\n";
  out << "tesmora_detection_matches_total{result=\"miss\"} " << d.match_misses << "\n";

  Family(out, "tesmora_input_up", "gauge",
         "1 while input pictures arrive (the latest at most 2 s ago), else 0.");
  out << "tesmora_input_up " << (status.InputUp() ? 1 : 0) << "\n";

  Family(out, "tesmora_live_tracks", "gauge", "Confirmed live tracks, by label.");
  for (const auto& [label, count] : status.LiveTracks()) {
    out << "tesmora_live_tracks{label=\"" << LabelValue(label) << "\"} " << count << "\n";
  }
  const ZoneCounts zones = status.Zones();
  // With no zones the family is left out together with its header; lines are handled the same way
  // below.
  if (!zones.zones.empty()) {
    Family(out, "tesmora_zone_objects", "gauge", "Tracked objects in the zone now, by label.");
    for (const auto& [zone, labels] : zones.zones) {
      for (const auto& [label, count] : labels) {
        out << "tesmora_zone_objects{zone=\"" << LabelValue(zone) << "\",label=\""
            << LabelValue(label) << "\"} " << count << "\n";
      }
    }
  }
  if (!zones.lines.empty()) {
    Family(out, "tesmora_line_crossings_total", "counter",
           "Tracked objects that crossed the line, by label and direction (in: to the left "
           "walking from its first point to its second).");
    for (const auto& [line, labels] : zones.lines) {
      for (const auto& [label, totals] : labels) {
        // Gives two samples per label, so 3 in and 1 out become one line each. The first pair
        // spells out its type because the loop could not deduce one from bare braces.
        for (const auto& [direction, count] :
             {std::pair<const char*, uint64_t>{"in", totals.in}, {"out", totals.out}}) {
          out << "tesmora_line_crossings_total{line=\"" << LabelValue(line) << "\",label=\""
              << LabelValue(label) << "\",direction=\"" << direction << "\"} " << count << "\n";
        }
      }
    }
  }
  const EventSinkHealth sinks = status.EventSinks();
  // A sink that is not in use gets no sample, which keeps it distinct from one that is
  // disconnected or has dropped 0 events.
  if (sinks.mqtt) {
    Family(out, "tesmora_mqtt_connected", "gauge",
           "1 while the MQTT broker holds the session, else 0.");
    out << "tesmora_mqtt_connected " << (sinks.mqtt_connected ? 1 : 0) << "\n";
  }
  // Both sinks share one family, so its header is written once if either is in use, before the
  // separate checks.
  if (sinks.mqtt || sinks.file) {
    Family(
        out, "tesmora_events_dropped_total",
        "counter", "Track events a sink could not deliver (the MQTT queue was full, the events file could not take a line).");
    if (sinks.mqtt)
      out << "tesmora_events_dropped_total{sink=\"mqtt\"} " << sinks.mqtt_dropped << "\n";
    if (sinks.file)
      out << "tesmora_events_dropped_total{sink=\"file\"} " << sinks.file_dropped << "\n";
  }

  // The revision is an empty label value when kVersion carries no git part.
  const auto [version, revision] = VersionParts();
  Family(out, "tesmora_build_info", "gauge",
         "Always 1: the version and revision running, as labels.");
  out << "tesmora_build_info{version=\"" << LabelValue(version) << "\",revision=\""
      << LabelValue(revision) << "\"} 1\n";

  // The process_ names from here on are those the Prometheus client libraries use, so common
  // dashboards and queries find them.
  Family(out, "process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.");
  // Seconds since the epoch take ten digits before the point, so the usual precision of 10 would
  // cut the hundredths. The stream's format is set back afterwards for the values that follow.
  out << "process_start_time_seconds " << std::fixed << std::setprecision(2)
      << ProcessStartTimeSeconds() << std::defaultfloat << std::setprecision(10) << "\n";
  Family(out, "process_cpu_seconds_total", "counter",
         "Total user and system CPU time spent in seconds.");
  out << "process_cpu_seconds_total " << ProcessCpuSeconds() << "\n";
  Family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  out << "process_open_fds " << OpenFds() << "\n";
  Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out << "process_resident_memory_bytes " << ResidentMemoryBytes() << "\n";
  Family(out, "tesmora_uptime_seconds", "gauge", "Seconds since tesmora started.");
  out << "tesmora_uptime_seconds " << status.UptimeSeconds() << "\n";
  return out.str();
}

}  // namespace velkor
