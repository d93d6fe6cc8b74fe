// The quick disk methods: one platform operation each, awaited on the request loop, answered with
// its result, "invalid payload for <method>: ..." for a payload that does not decode, or the
// platform's own error.
#pragma once

#include "ipc/message.h"
#include "platform/services.h"

namespace quarvel::handlers {

ipc::IpcMessage disk_list(const ipc::Request& request, platform::DiskPlatform& disks);
ipc::IpcMessage disk_identify(const ipc::Request& request, platform::DiskPlatform& disks);
ipc::IpcMessage disk_mount(const ipc::Request& request, platform::DiskPlatform& disks);
ipc::IpcMessage disk_unmount(const ipc::Request& request, platform::DiskPlatform& disks);
ipc::IpcMessage disk_eject(const ipc::Request& request, platform::DiskPlatform& disks);
ipc::IpcMessage disk_warm_privileges(const ipc::Request& request, platform::DiskPlatform& disks);
ipc::IpcMessage disk_validate_sd(const ipc::Request& request, platform::DiskPlatform& disks);

}  // namespace quarvel::handlers
