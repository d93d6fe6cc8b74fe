// The cancel tokens of the running cancellable jobs (downloads, flashing, content copy), by job id.
// One registry exists per process, kept in the application state and shared through
// std::shared_ptr by the jobs entered in it. It knows nothing of jobs beyond their ids: it never
// starts, stops or waits for one.
#pragma once

#include "support/cancel_token.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace quarvel::sidecar {

class JobRegistry {
 public:
  // Enters the job's token; an entry already present under the id is replaced and its token left
  // clear. ("register" is a reserved word.)
  void register_job(std::string job_id, CancelToken token);

  // Removes the entry, if any. Jobs call it as they end, whatever the outcome.
  void unregister(std::string_view job_id);

  // Removes the entry and sets its token (under the lock, so the token is set before the caller
  // answers); true when the id was registered. An id that was cancelled already, ended, or never
  // registered answers false and changes nothing.
  [[nodiscard]] bool cancel(std::string_view job_id);

 private:
  std::mutex mutex_;
  std::map<std::string, CancelToken, std::less<>> tokens_;
};

}  // namespace quarvel::sidecar
