// The JSON forms of the platform records, as the disk and device methods put them into results.
// They are JSON values, so keys come out sorted; absent optional fields are left out, never null.
#pragma once

#include "platform/records.h"

#include <nlohmann/json_fwd.hpp>

namespace quarvel::handlers {

nlohmann::json partition_json(const platform::PartitionInfo& partition);
nlohmann::json disk_json(const platform::DiskInfo& disk);
nlohmann::json device_json(const platform::DeviceInfo& device);
nlohmann::json verify_issue_json(const platform::VerifyIssue& issue);

}  // namespace quarvel::handlers
