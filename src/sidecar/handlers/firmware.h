// "firmware.validate": checks a firmware UF2 file, optionally against the values of its manifest
// entry, and answers the validation report. Runs inline on the request loop's thread.
#pragma once

#include "firmware/validate.h"
#include "ipc/message.h"

#include <nlohmann/json.hpp>

namespace quarvel::handlers {

ipc::IpcMessage firmware_validate(const ipc::Request& request);

// {"issues": [{"code", "message", "severity"}], "metadata"?: {...}, "valid"}; "metadata" is left
// out when the image has no record.
nlohmann::json firmware_report_json(const firmware::FirmwareValidationReport& report);

}  // namespace quarvel::handlers
