// "uf2.parse": describes a UF2 file (blocks, primary family, address span, structural findings).
// Runs inline on the request loop's thread and returns the whole response.
#pragma once

#include "ipc/message.h"

namespace quarvel::handlers {

ipc::IpcMessage uf2_parse(const ipc::Request& request);

}  // namespace quarvel::handlers
