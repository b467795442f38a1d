// The text forms of a run's status: the JSON of /api/stats and the Prometheus text format of
// /metrics. Pure functions of a WebStatus; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "http/web_status.h"

namespace velkor {

// {"input": {...}, "streams": [...], "detection": {...}, "zones": {...}, "lines": {...},
//  "uptime_s": ...}
std::string StatsJson(const WebStatus& status);

// The zones' and lines' counts as /api/stats gives them, one JSON object without a newline:
// {"zones": {"door": {"person": 2}}, "lines": {"gate": {"person": {"in": 3, "out": 1}}}}.
std::string ZoneCountsJson(const ZoneCounts& counts);

// Prometheus text exposition format 0.0.4: every metric with HELP and TYPE, counters ending in
// _total, a `stream` label on the per-stream metrics.
std::string MetricsText(const WebStatus& status);

// Resident memory of this process in bytes (from /proc/self/statm), 0 when unknown.
uint64_t ResidentMemoryBytes();

}  // namespace velkor
