// The quick disk methods: one platform operation each, awaited on the request loop, answered with
// its result or the platform's own error.
#pragma once

#include "platform/services.h"
#include "sidecar/handlers/platform_payloads.h"
#include "sidecar/handlers/reply.h"

namespace quarvel::handlers {

Reply disk_list(const DiskListPayload& payload, platform::DiskPlatform& disks);
Reply disk_identify(const DiskIdentifyPayload& payload, platform::DiskPlatform& disks);
Reply disk_mount(const DiskMountPayload& payload, platform::DiskPlatform& disks);
Reply disk_unmount(const DiskUnmountPayload& payload, platform::DiskPlatform& disks);
Reply disk_eject(const DiskEjectPayload& payload, platform::DiskPlatform& disks);
Reply disk_warm_privileges(const DiskWarmPrivilegesPayload& payload, platform::DiskPlatform& disks);
Reply disk_validate_sd(const DiskValidateSdPayload& payload, platform::DiskPlatform& disks);

}  // namespace quarvel::handlers
