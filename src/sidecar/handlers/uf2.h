// "uf2.parse": describes a UF2 file (blocks, primary family, address span, structural findings).
// Runs inline on the request loop's thread.
#pragma once

#include "sidecar/handlers/reply.h"
#include "sidecar/handlers/uf2_payloads.h"

namespace quarvel::handlers {

Reply uf2_parse(const Uf2ParsePayload& payload);

}  // namespace quarvel::handlers
