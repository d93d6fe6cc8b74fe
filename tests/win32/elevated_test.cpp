// The storage queries under Wine, and the executable's elevated helper mode seen from a pipe
// server that this test serves (the role the sidecar's own client plays).
#include "win32_support.h"

#include "platform/disks/storage_rows.h"
#include "platform/elevated/protocol.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace quarvel::win32_test {
namespace {

TEST(Win32Wmi, WineHasTheStorageClassesButNoDiskInThem) {
  if (!under_wine()) GTEST_SKIP() << "Windows lists its own disks";
  for (int i = 0; i < 2; ++i) {  // repeating the set-up is harmless
    auto com = os::com_initialize();
    ASSERT_TRUE(com) << com.error();
  }
  auto snapshot = platform::enumerate_storage_wmi();
  ASSERT_TRUE(snapshot) << snapshot.error().display();
  EXPECT_TRUE(snapshot->disks.empty());
  EXPECT_TRUE(snapshot->partitions.empty());
  EXPECT_TRUE(snapshot->volumes.empty());
}

TEST(Win32Usb, WinesConfigurationManagerRefusesTheDeviceInterfaceList) {
  if (!under_wine()) GTEST_SKIP() << "Windows lists its USB devices";
  auto devices = os::list_usb_devices();
  ASSERT_FALSE(devices);
  EXPECT_EQ(devices.error().code, os::kErrorInvalidFunction);
}

TEST(Win32Wmi, AQueryReadsEachPropertyByItsType) {
  ASSERT_TRUE(os::com_initialize());
  auto connection = os::WmiConnection::connect("ROOT\\CIMV2");
  ASSERT_TRUE(connection) << connection.error();
  constexpr std::array<std::string_view, 4> kProperties = {"Caption", "Primary", "TotalVisibleMemorySize",
                                                           "OSType"};
  auto rows = connection->query(
      "SELECT Caption,Primary,TotalVisibleMemorySize,OSType FROM Win32_OperatingSystem", kProperties);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = rows->front();
  ASSERT_EQ(row.size(), kProperties.size());
  const auto* caption = os::find_property(row, "Caption");
  ASSERT_NE(caption, nullptr);
  EXPECT_TRUE(std::holds_alternative<std::string>(*caption));
  EXPECT_EQ(*os::find_property(row, "Primary"), os::CimValue{true});
  // A 64-bit number arrives as decimal text and is read as a number.
  const auto* memory = os::find_property(row, "TotalVisibleMemorySize");
  ASSERT_TRUE(memory != nullptr && std::holds_alternative<std::uint64_t>(*memory));
  EXPECT_GT(std::get<std::uint64_t>(*memory), 0u);
  EXPECT_EQ(*os::find_property(row, "OSType"), os::CimValue{std::int64_t{18}});  // "WINNT"

  constexpr std::array<std::string_view, 1> kUnknown = {"NoSuchProperty"};
  auto refused = connection->query("SELECT Caption FROM Win32_OperatingSystem", kUnknown);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "property NoSuchProperty: HRESULT 0x80041002");  // WBEM_E_NOT_FOUND
}

// ---- The helper mode of the sidecar executable -------------------------------------------------

std::optional<std::string> sidecar_path() {
  if (auto given = setting("QUARVEL_WIN32_TEST_SIDECAR")) return given;
  auto self = os::current_executable_path();
  if (!self) return std::nullopt;
  auto beside = std::filesystem::path(*self).parent_path() / "quarvel-sidecar.exe";
  if (!std::filesystem::exists(beside)) return std::nullopt;
  return beside.string();
}

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Serves the helper one job and collects every line it writes until it closes the pipe.
std::vector<std::string> lines_for_job(const std::string& sidecar, const platform::ElevatedPrepareJob& job) {
  auto server = os::PipeServer::create(unique_pipe_name("helper"));
  EXPECT_TRUE(server) << server.error().text();
  if (!server) return {};
  const std::array<std::string, 3> arguments = {"--elevated", "--pipe", server->name()};
  auto helper = os::LaunchedProcess::launch_elevated(sidecar, arguments);
  EXPECT_TRUE(helper) << helper.error().text();
  if (!helper) return {};
  std::vector<std::string> lines;
  {
    auto pipe = server->accept_from(*helper, kPatience);
    EXPECT_TRUE(pipe) << pipe.error().text();
    if (pipe && pipe->write_all(platform::serialize_elevated_job(job) + "\n")) {
      std::string pending;
      std::array<char, 4096> buffer{};
      for (;;) {
        auto got = pipe->read(buffer, kPatience);
        EXPECT_TRUE(got) << got.error().text();
        if (!got || *got == 0) break;
        pending.append(buffer.data(), *got);
        EXPECT_LT(pending.size(), 1u << 20);
      }
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
        lines.push_back(pending.substr(0, end));
      if (!pending.empty()) lines.push_back(pending);
    }
  }
  EXPECT_TRUE(helper->has_exited(kPatience));
  end_process(*helper);
  return lines;
}

TEST(Win32ElevatedHelper, RefusesADiskItCannotFindItselfAndWritesNothing) {
  auto sidecar = sidecar_path();
  if (!sidecar)
    GTEST_SKIP() << "no quarvel-sidecar.exe beside the tests and QUARVEL_WIN32_TEST_SIDECAR is not set";
  // A device the helper could write to if it took the job's word: the image behind the wrapper's letter.
  auto letter = setting("QUARVEL_WIN32_TEST_DEVICE").value_or("Q");
  auto image = setting("QUARVEL_WIN32_TEST_DEVICE_IMAGE");
  auto before = image ? file_bytes(*image) : std::string();

  struct Case {
    std::string disk_id;
    std::string code;
    std::string message;
  } cases[] = {
      // Not a disk of this machine (Wine lists none).
      {"\\\\.\\PhysicalDrive7", "DISK.NOT_FOUND", "disk not found: \\\\.\\PhysicalDrive7"},
      // A volume the helper could write if it took the job's word for the disk.
      {fmt::format("\\\\.\\{}:", letter), "SYSTEM.INTERNAL",
       "internal error: refusing a disk id that is not a physical drive path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disk_id);
    if (!under_wine() && c.disk_id.ends_with("7")) continue;  // Windows may list that disk
    const platform::ElevatedPrepareJob job{.disk_id = c.disk_id,
                                           .disk_size_bytes = 8u << 20,
                                           .expected_identity_hash = std::string(64, 'a'),
                                           .specs = {{"fat32", std::nullopt, 512, "CARD"}},
                                           .volume_id_base = 1,
                                           .volume_letters = {letter}};
    // One line, the failure: no phase line, so it never came to lock, open or write a device.
    EXPECT_EQ(lines_for_job(*sidecar, job), std::vector<std::string>{platform::serialize_elevated_event(
                                                {platform::ElevatedEvent::Failed{c.code, c.message}})});
  }
  if (image) {
    EXPECT_TRUE(file_bytes(*image) == before) << "the image behind " << letter << ": changed";
  }
}

}  // namespace
}  // namespace quarvel::win32_test
