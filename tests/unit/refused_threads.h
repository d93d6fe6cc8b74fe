// Thread starts that fail as on a system out of threads, for the life of the object: the next
// `allowed` starts go ahead, then `refused` of them fail.
#pragma once

#include "support/runtime.h"

namespace quarvel::testing_support {

class RefusedThreadStarts {
 public:
  RefusedThreadStarts(int allowed, int refused) { refuse_thread_starts_for_tests(allowed, refused); }
  ~RefusedThreadStarts() { refuse_thread_starts_for_tests(0, 0); }
  RefusedThreadStarts(const RefusedThreadStarts&) = delete;
  RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;
};

// The text of a refused start, as every caller reports it.
inline std::string refused_thread_text() {
  return thread_start_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

}  // namespace quarvel::testing_support
