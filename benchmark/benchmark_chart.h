// benchmark_summary.svg: the report's frame rates as a bar chart that reads without the tables.
//
// Three panels, each on its own linear scale from 0 and every bar labelled with its value:
// encode frame rate (pure) per resolution, one bar per codec; MJPEG decode frame rate (pure and
// pipeline) per resolution; inference frame rate per model. A failed item has no bar and reads
// "failed"; a partial decode is marked "partial". Plain SVG 1.1 text, viewable in any browser
// or image viewer offline. Building cannot fail.
#pragma once

#include <string>

#include "benchmark/benchmark_runner.h"

namespace pellam {

std::string BuildSvgChart(const BenchmarkReport& report);

}  // namespace pellam
