#include "support/file_read_os.h"

namespace quarvel::file_read_os {

// Windows takes no such advice: its large pages are a separate allocation that needs a privilege.
void advise_huge_pages(void*, std::size_t) {}

}  // namespace quarvel::file_read_os
