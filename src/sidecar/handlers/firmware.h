// "firmware.validate": checks a firmware UF2 file, optionally against the values of its manifest
// entry, and answers the validation report. Runs inline on the request loop's thread.
#pragma once

#include "firmware/validate.h"
#include "sidecar/handlers/reply.h"
#include "sidecar/handlers/uf2_payloads.h"

#include <nlohmann/json_fwd.hpp>

namespace quarvel::handlers {

Reply firmware_validate(const FirmwareValidatePayload& payload);

// {"issues": [{"code", "message", "severity"}], "metadata"?: {...}, "valid"}; "metadata" is left
// out when the image has no record.
nlohmann::json firmware_report_json(const firmware::FirmwareValidationReport& report);

}  // namespace quarvel::handlers
