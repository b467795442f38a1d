/*
 * Hands decoded pictures to a detection thread. Enqueue makes the copy before taking the mutex, so
 * a large picture does not hold up the worker, then pushes it and signals; Serve waits on the same
 * condition variable and pops one task at a time. Two flags end the thread: `running_` is read
 * between tasks, `stop_` under the mutex while waiting.
 */
#include "app/ai_worker.h"

#include <fcntl.h>

#include <utility>

#include "common/logger.h"

namespace velkor {

std::shared_ptr<AiFrameTask> AiFrameTask::Make(const brannik::DecodedFrame& frame) {
  auto task = std::make_shared<AiFrameTask>();
  task->frame = frame;
  // The copied frame still points at the decoder's memory. The address is set again only to the
  // task's own pixels, so without a byte copy the task offers just its descriptor.
  task->frame.virt_addr = nullptr;
  if (frame.virt_addr != nullptr && frame.hor_stride > 0 && frame.ver_stride > 0) {
    const size_t bytes =
        brannik::PictureBytes(frame.format, static_cast<uint32_t>(frame.hor_stride),
                              static_cast<uint32_t>(frame.ver_stride));
    if (bytes > 0) {
      task->pixels.assign(frame.virt_addr, frame.virt_addr + bytes);
      task->frame.virt_addr = task->pixels.data();
    }
  }
  if (frame.fd >= 0) {
    const int duplicate = fcntl(frame.fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return nullptr;
    task->owned_fd.reset(duplicate);
    task->frame.fd = duplicate;
  }
  return task;
}

bool AiWorker::Start(Handler handler) {
  DCHECK_RUN_ON(&owner_);
  if (thread_.joinable()) return true;
  handler_ = std::move(handler);
  running_ = true;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void AiWorker::Stop() {
  DCHECK_RUN_ON(&owner_);
  running_ = false;
  {
    // Setting the flag under the mutex keeps the worker from missing the wake-up between its test
    // and its wait.
    MutexLock lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

size_t AiWorker::QueueSize() const {
  MutexLock lock(mutex_);
  return queue_.size();
}

bool AiWorker::Enqueue(const brannik::DecodedFrame& frame) {
  std::shared_ptr<AiFrameTask> task = AiFrameTask::Make(frame);
  if (!task) return false;

  bool dropped = false;
  {
    MutexLock lock(mutex_);
    if (stop_) return false;
    dropped = queue_.Push(std::move(task));
  }
  wake_.notify_one();
  if (dropped) {
    const uint64_t drops = ++drops_;
    if (LogThinned(drops, 5, 60)) {
      LogMessage(Logger::kInfo, "APP")
          << "[AI] async queue dropped oldest frame, drop_count=" << drops << "\n";
    }
  }
  return true;
}

void AiWorker::Serve() {
  while (running_) {
    std::shared_ptr<AiFrameTask> task;
    {
      MutexLock lock(mutex_);
      while (queue_.empty() && !stop_) lock.Wait(wake_);
      if (queue_.empty()) return;  // stopped
      task = queue_.Pop();
    }
    handler_(task->frame);
  }
}

}  // namespace velkor
