// The quick device methods: "device.list" (its payload is never read), "device.identify" and
// "device.watch".
#pragma once

#include "ipc/message.h"
#include "platform/services.h"

namespace quarvel::handlers {

ipc::IpcMessage device_list(const ipc::Request& request, platform::DevicePlatform& devices);
ipc::IpcMessage device_identify(const ipc::Request& request, platform::DevicePlatform& devices);
ipc::IpcMessage device_watch(const ipc::Request& request, platform::DevicePlatform& devices);

}  // namespace quarvel::handlers
