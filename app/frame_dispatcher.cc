/*
 * Fans each frame out to the stream branches and gathers their counters. Dispatch just submits;
 * the handlers run on the branches' own worker threads, and DumpStats formats the snapshots that
 * GetBranchStats takes.
 */
#include "app/frame_dispatcher.h"

#include <sstream>
#include <utility>

namespace velkor {

FrameDispatcher::~FrameDispatcher() { ClearBranches(); }

void FrameDispatcher::AddBranch(std::shared_ptr<StreamBranch> branch) {
  if (branch) branches_.push_back(std::move(branch));
}

void FrameDispatcher::ClearBranches() {
  for (const auto& branch : branches_) branch->Stop();
  branches_.clear();
}

bool FrameDispatcher::Dispatch(const UnifiedFrame& frame) {
  bool accepted = false;
  // Submit stands left of ||, so a branch still gets the frame after an earlier one accepted it.
  for (const auto& branch : branches_) accepted = branch->Submit(frame) || accepted;
  return accepted;
}

std::vector<BranchStats> FrameDispatcher::GetBranchStats() const {
  std::vector<BranchStats> stats;
  stats.reserve(branches_.size());
  for (const auto& branch : branches_) stats.push_back(branch->GetStats());
  return stats;
}

std::string FrameDispatcher::DumpStats() const {
  std::ostringstream out;
  bool first = true;
  for (const BranchStats& s : GetBranchStats()) {
    if (!first) out << " | ";
    first = false;
    out << StreamRoleText(s.role) << ": submitted=" << s.submitted << " dropped=" << s.dropped
        << " processed=" << s.processed << " queue=" << s.queue_depth;
  }
  return out.str();
}

}  // namespace velkor
