// The inference phase while the detection engine is not part of the build: the model file is
// still looked for, and each model's result fails with a text that says why.
#include "benchmark/benchmark_runner.h"

namespace pellam {

InferenceBenchmarkResult RunInferenceBenchmark(const BenchmarkConfig& config,
                                               const InferenceModelProfile& model,
                                               ProgressLine* /*progress*/) {
  InferenceBenchmarkResult result;
  result.model_name = model.name;
  result.model_path = FindModelFile(config.model_dir, model.file_name);
  result.error = result.model_path.empty() ? "Model file not found"
                                           : "Detection engine is not part of this build";
  return result;
}

}  // namespace pellam
