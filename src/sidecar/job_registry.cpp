/*
 * Keeps cancel tokens by job id behind one mutex. cancel sets the token and erases the entry in
 * one locked step, so a second cancel of the same registration returns false.
 */
#include "sidecar/job_registry.h"

#include <utility>

namespace quarvel::sidecar {

void JobRegistry::register_job(std::string job_id, CancelToken token) {
  std::lock_guard lock(mutex_);
  tokens_.insert_or_assign(std::move(job_id), std::move(token));
}

void JobRegistry::unregister(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  if (auto it = tokens_.find(job_id); it != tokens_.end()) tokens_.erase(it);
}

bool JobRegistry::cancel(std::string_view job_id) {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(job_id);
  if (it == tokens_.end()) return false;
  it->second.cancel();
  tokens_.erase(it);
  return true;
}

}  // namespace quarvel::sidecar
