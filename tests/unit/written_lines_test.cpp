// The exact bytes of every record this process writes: the host's envelope, the log entry, the
// manifest list entry and the elevated pipe records. Key order is part of each line: the host
// envelope and the pipe records keep their declared order, the log entry and the manifest list
// entry are sorted.
#include "ipc/log_entry.h"
#include "ipc/message.h"
#include "manifest/documents.h"
#include "platform/elevated/protocol.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quarvel {
namespace {

using nlohmann::json;

// Returns the written text, or the error prefixed with "error: ", so a failing writer shows up as
// a mismatched string.
std::string envelope(const ipc::IpcMessage& m) {
  std::string out;
  auto r = ipc::serialize_ipc_message(m, out);
  return r ? out : "error: " + r.error();
}

std::string log_line(const ipc::LogEntry& entry) {
  std::string out;
  auto r = ipc::write_log_entry(entry, out);
  return r ? out : "error: " + r.error();
}

// write_json returns nothing here, so the line is whatever it appended.
std::string list_line(const manifest::ManifestListEntry& entry) {
  std::string out;
  manifest::write_json(out, entry);
  return out;
}

// Sets each field the expected line lists, with extremes: the largest 64-bit and 32-bit unsigned
// values and the lowest 32-bit int. That int is written as -2147483647 - 1 because 2147483648
// alone does not fit an int. The quote in the title checks escaping, and false booleans are still
// written when set.
manifest::ManifestListEntry every_list_field() {
  manifest::ManifestListEntry e;
  e.id = "i";
  e.version = "1.2.0";
  e.url = "https://h/f";
  e.sha256 = "ab";
  e.size_bytes = 18446744073709551615ULL;
  e.yanked = true;
  e.title = "T\"";
  e.family_id = "0xe48bff56";
  e.compatible_models = std::vector<std::string>{"m1", "m2"};
  e.composition = manifest::FirmwareComposition{"0x10100000", 65536};
  e.changelog = "c";
  e.deprecated = false;
  e.compatible_firmware = ">=1";
  e.rom_count = 4294967295U;
  e.description = "d";
  e.is_recommended = true;
  e.is_featured = false;
  e.is_new = true;
  e.sort_order = -2147483647 - 1;
  return e;
}

// Leaves optional fields unset, so they are omitted. The expected line still shows url, sha256,
// sizeBytes and yanked with empty or zero values, and an empty model list written as [].
manifest::ManifestListEntry fewest_list_fields() {
  manifest::ManifestListEntry e;
  e.id = "";
  e.compatible_models = std::vector<std::string>{};
  return e;
}

TEST(WrittenLines, EveryWriterGivesTheExactBytes) {
  struct Case {
    const char* what;
    std::function<std::string()> write;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"request",
       [] {
         // Payload keys come out sorted, a before z, while the envelope keeps type, id, method,
         // payload and apiVersion in declared order.
         return envelope(ipc::Request{"1", "m", json({{"z", 1}, {"a", 0.25}}), "0.1.0"});
       },
       R"({"type":"request","id":"1","method":"m","payload":{"a":0.25,"z":1},"apiVersion":"0.1.0"})"},
      {"success",
       [] {
         // The number 1e-7 prints as 1e-07.
         return envelope(ipc::response_ok("9", json::array({1e-7, "x"})));
       },
       R"({"type":"response","id":"9","ok":true,"result":[1e-07,"x"]})"},
      {"failure",
       [] {
         // The details object is sorted like any JSON object, while the error object keeps code,
         // message, details, retriable order.
         return envelope(
             ipc::response_err("2", {"NET.TIMEOUT", "slow", json({{"b", 1}, {"a", nullptr}}), true}));
       },
       R"({"type":"response","id":"2","ok":false,"error":{"code":"NET.TIMEOUT","message":"slow","details":{"a":null,"b":1},"retriable":true}})"},
      {"event",
       [] {
         // An empty payload object is written as {} rather than null.
         return envelope(ipc::Event{"j", "e", json::object()});
       },
       R"({"type":"event","jobId":"j","event":"e","payload":{}})"},
      {"success from text", [] { return envelope(ipc::response_ok_text("7", R"({"k":1})")); },
       R"({"type":"response","id":"7","ok":true,"result":{"k":1}})"},
      {"log entry",
       [] {
         // Log entries sort all keys, and the newline in the message is escaped as \n.
         return log_line({"2026-01-02T03:04:05.678Z", log::Level::Warn, "quarvel::x", "m\n",
                          json({{"z", 1.5}, {"a", "b"}})});
       },
       R"({"fields":{"a":"b","z":1.5},"level":"WARN","message":"m\n","target":"quarvel::x","timestamp":"2026-01-02T03:04:05.678Z"})"},
      {"log entry without fields",
       [] {
         // With no fields, the fields key is omitted entirely.
         return log_line({"t", log::Level::Trace, "g", "", std::nullopt});
       },
       R"({"level":"TRACE","message":"","target":"g","timestamp":"t"})"},
      {"list entry with every field", [] { return list_line(every_list_field()); },
       R"({"changelog":"c","compatibleFirmware":">=1","compatibleModels":["m1","m2"],)"
       R"("composition":{"catalogTargetAddr":"0x10100000","maxCatalogSize":65536},"deprecated":false,)"
       R"("description":"d","familyId":"0xe48bff56","id":"i","isFeatured":false,"isNew":true,)"
       R"("isRecommended":true,"romCount":4294967295,"sha256":"ab","sizeBytes":18446744073709551615,)"
       R"("sortOrder":-2147483648,"title":"T\"","url":"https://h/f","version":"1.2.0","yanked":true})"},
      {"list entry with the fewest fields", [] { return list_line(fewest_list_fields()); },
       R"({"compatibleModels":[],"id":"","sha256":"","sizeBytes":0,"url":"","yanked":false})"},
      {"pipe job",
       [] {
         // Backslashes in the disk path are doubled in the output, and a spec without a size is
         // written as null rather than omitted.
         return platform::serialize_elevated_job(
             {"\\\\.\\PhysicalDrive2",
              64,
              "h",
              {{"fat32", std::nullopt, 4096, ""}, {"fat16", 32, 512, "L"}},
              7,
              {"E", "F"}});
       },
       R"({"diskId":"\\\\.\\PhysicalDrive2","diskSizeBytes":64,"expectedIdentityHash":"h","specs":[)"
       R"({"fs":"fat32","sizeBytes":null,"clusterBytes":4096,"label":""},)"
       R"({"fs":"fat16","sizeBytes":32,"clusterBytes":512,"label":"L"}],"volumeIdBase":7,"volumeLetters":["E","F"]})"},
      {"pipe event",
       [] {
         // Event alternatives are tagged with a kind key ahead of their own fields.
         return platform::serialize_elevated_event({platform::ElevatedEvent::Failed{"C", "m"}});
       },
       R"({"kind":"failed","code":"C","message":"m"})"},
      {"pipe progress",
       [] { return platform::serialize_elevated_event({platform::ElevatedEvent::Progress{-0.000125}}); },
       R"({"kind":"progress","ratio":-0.000125})"},
  };
  // Streams the case name so a failure says which writer broke.
  for (const auto& c : cases) EXPECT_EQ(c.write(), c.line) << c.what;
}

}  // namespace
}  // namespace quarvel
