// The web interface of a run (--http-port): the page, the API and the metrics of http/, fed by a
// WebStatus that the pipeline's threads write. Start shows every branch through a StreamTap and
// starts the server; a server that cannot listen is a warning, and the video goes on without it.
//
// Threads: Start, PublishInput and Stop on the main thread, Start after the branches are
// prepared and before the detection worker, Stop before the branches go. The WebStatus it
// shares is written by the threads its header names.
#pragma once

#include <memory>
#include <vector>

#include "common/app_config.h"
#include "events/event_sink.h"
#include "http/http_server.h"
#include "http/web_status.h"
#include "source/input_source.h"

namespace velkor {

class BranchOutput;

class WebInterface {
 public:
  // `config` outlives the interface.
  explicit WebInterface(const AppConfigV2& config) : config_(config) {}
  ~WebInterface() { Stop(); }
  WebInterface(const WebInterface&) = delete;
  WebInterface& operator=(const WebInterface&) = delete;

  const std::shared_ptr<WebStatus>& status() const { return status_; }

  // Taps `outputs`, describes the input and starts the server. Returns the sink of the page's
  // list of recent events, for the detection side, or null when there is none (no interface, or
  // no ai role).
  std::shared_ptr<EventSink> Start(const std::vector<std::shared_ptr<BranchOutput>>& outputs,
                                   const std::string& model_path, const IInputSource* source);
  // The input's description again (its probed size and rate, its reconnects).
  void PublishInput(const InputSnapshot* input);
  void Stop();

 private:
  const AppConfigV2& config_;
  const std::shared_ptr<WebStatus> status_ = std::make_shared<WebStatus>();
  std::unique_ptr<HttpServer> http_;
};

}  // namespace velkor
