// The session cell: the host's current SessionState behind a reader-writer lock. Written only by
// "system.setSession"; read by manifest requests and copied by each download as it starts. Shared
// through std::shared_ptr; it starts empty on every start (the token is never persisted).
#pragma once

#include "ipc/session_state.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace quarvel::manifest {

class SharedSession {
 public:
  SharedSession() = default;
  SharedSession(const SharedSession&) = delete;
  SharedSession& operator=(const SharedSession&) = delete;

  [[nodiscard]] ipc::SessionState snapshot() const {
    std::shared_lock lock(mutex_);
    return state_;
  }

  // A copy of the bearer token, if one is stored.
  [[nodiscard]] std::optional<std::string> access_token() const {
    std::shared_lock lock(mutex_);
    return state_.access_token;
  }

  // Replaces the whole state: a field absent from the new state is removed.
  void replace(ipc::SessionState state) {
    std::unique_lock lock(mutex_);
    state_ = std::move(state);
  }

 private:
  mutable std::shared_mutex mutex_;
  ipc::SessionState state_;
};

}  // namespace quarvel::manifest
