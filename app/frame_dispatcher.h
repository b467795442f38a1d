// Hands every decoded frame to all stream branches, in the order they were added.
// The branch list has no lock: add and clear branches only while nothing dispatches.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/stream_branch.h"

namespace velkor {

class FrameDispatcher {
 public:
  FrameDispatcher() = default;
  ~FrameDispatcher();
  FrameDispatcher(const FrameDispatcher&) = delete;
  FrameDispatcher& operator=(const FrameDispatcher&) = delete;

  void AddBranch(std::shared_ptr<StreamBranch> branch);  // null is ignored
  // Stops every branch in order (each drains its queue), then drops the references.
  void ClearBranches();
  // Submits to every branch; true when at least one accepted the frame.
  bool Dispatch(const UnifiedFrame& frame);
  std::vector<BranchStats> GetBranchStats() const;
  // "main: submitted=N dropped=N processed=N queue=N | sub: ..."; empty with no branches.
  std::string DumpStats() const;

 private:
  std::vector<std::shared_ptr<StreamBranch>> branches_;
};

}  // namespace velkor
