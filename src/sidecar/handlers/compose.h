// "uf2.compose": the job that places a sealed catalog's wire image into a firmware image and
// writes the result. The request is answered with the job id at once; the job reports through
// events ("phaseChanged", "progress", then "completed" or "failed") that carry that id.
#pragma once

#include "catalog/catalog_key.h"
#include "ipc/message.h"
#include "sidecar/handlers/uf2_payloads.h"
#include "sidecar/job_channel.h"
#include "sidecar/jobs.h"
#include "sidecar/outbound.h"
#include "uf2/composer.h"

#include <memory>
#include <string>
#include <utility>

namespace quarvel::handlers {

struct ComposeJobInput {
  std::string job_id;
  std::string firmware_path;
  std::string catalog_path;
  std::string output_path;
  uf2::ComposeRules rules;
};

// Runs the whole job on the calling thread; its results leave only as events. It cannot be
// cancelled: it is never registered and looks at no token.
void compose_job(const ComposeJobInput& input, catalog::CatalogKeyStore& keys,
                 const sidecar::OutboundSender& sender);

// The error code of a composition fault and the fault's display text.
std::pair<std::string, std::string> uf2_error_code(const uf2::Uf2Error& error);

// Takes the next composition id and prepares the job.
sidecar::NewJob uf2_compose(Uf2ComposePayload payload, sidecar::JobCounters& counters,
                            std::shared_ptr<catalog::CatalogKeyStore> keys, sidecar::OutboundSender sender);

}  // namespace quarvel::handlers
