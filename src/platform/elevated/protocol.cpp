/*
 * Carries the helper's pipe records both ways: the client turns a job into one line with
 * serialize_elevated_job and the helper reads it back with parse_elevated_job, and the helper
 * writes events with serialize_elevated_event that the client reads with parse_elevated_event.
 * Writing is driven by declared_record tables and reading by record tables, one per struct, so a
 * key renamed in one table must be renamed in the other as well. Events are read as a tagged
 * value: the "kind" member picks the variant, then the other members are read into it.
 * ElevatedLineReader cuts the pipe's byte stream into the lines these parsers take.
 */
#include "platform/elevated/protocol.h"

#include "support/json_errors.h"
#include "support/json_records.h"
#include "support/json_writer.h"
#include "support/log.h"
#include "support/os_error.h"
#include "support/utf8.h"

#include <fmt/format.h>

#include <array>
#include <utility>

namespace quarvel::platform {

namespace {

using json::Kind;
using json::Reader;
using json::record;
using json::required_field;
using json::Step;
using json::Value;

// ---- Writing --------------------------------------------------------------------------------
// Members in declared order; texts lossy, so a line is always written.

using json::declared_record;
using json::fixed_member;
using json::list_of;
using json::member;
using json::put_lossy;

// The keys here and in kReadSpec must name the same members; sizeBytes goes through the member's
// optional, so a spec covering the rest of the disk still writes its key.
constexpr auto kWriteSpec = declared_record<ElevatedSpec>(
    member<&ElevatedSpec::fs, put_lossy>("fs"), member<&ElevatedSpec::size_bytes>("sizeBytes"),
    member<&ElevatedSpec::cluster_bytes>("clusterBytes"), member<&ElevatedSpec::label, put_lossy>("label"));

using Job = ElevatedPrepareJob;
// The specs go out as a list of nested records written by kWriteSpec, so every spec has the same
// four keys in the same order.
constexpr auto kWriteJob = declared_record<Job>(
    member<&Job::disk_id, put_lossy>("diskId"), member<&Job::disk_size_bytes>("diskSizeBytes"),
    member<&Job::expected_identity_hash, put_lossy>("expectedIdentityHash"),
    member<&Job::specs, list_of<json::nested_record<kWriteSpec>, ElevatedSpec>>("specs"),
    member<&Job::volume_id_base>("volumeIdBase"),
    member<&Job::volume_letters, list_of<put_lossy, std::string>>("volumeLetters"));

// Each tag text holds its own quotation marks, so it is already a complete JSON string value for
// the "kind" member.
inline constexpr std::string_view kPhaseTag = "\"phase\"";
inline constexpr std::string_view kProgressTag = "\"progress\"";
inline constexpr std::string_view kDoneTag = "\"done\"";
inline constexpr std::string_view kFailedTag = "\"failed\"";

using PhaseEvent = ElevatedEvent::Phase;
using ProgressEvent = ElevatedEvent::Progress;
using DoneEvent = ElevatedEvent::Done;
using FailedEvent = ElevatedEvent::Failed;
// "kind" is written first in each event, though readers accept it anywhere among the members.
constexpr auto kWritePhase = declared_record<PhaseEvent>(fixed_member<PhaseEvent, kPhaseTag>("kind"),
                                                         member<&PhaseEvent::phase, put_lossy>("phase"));
constexpr auto kWriteProgress = declared_record<ProgressEvent>(
    fixed_member<ProgressEvent, kProgressTag>("kind"), member<&ProgressEvent::ratio>("ratio"));
constexpr auto kWriteDone = declared_record<DoneEvent>(fixed_member<DoneEvent, kDoneTag>("kind"));
constexpr auto kWriteFailed = declared_record<FailedEvent>(
    fixed_member<FailedEvent, kFailedTag>("kind"), member<&FailedEvent::code, put_lossy>("code"),
    member<&FailedEvent::message, put_lossy>("message"));

// One overload for each variant alternative; serialize_elevated_event picks among them through
// std::visit on the event's value.
json::Written write_event(std::string& out, const PhaseEvent& e) {
  return json::write_record(out, e, kWritePhase);
}
json::Written write_event(std::string& out, const ProgressEvent& e) {
  return json::write_record(out, e, kWriteProgress);
}
json::Written write_event(std::string& out, const DoneEvent& e) {
  return json::write_record(out, e, kWriteDone);
}
json::Written write_event(std::string& out, const FailedEvent& e) {
  return json::write_record(out, e, kWriteFailed);
}

// ---- Reading the job ------------------------------------------------------------------------

constexpr auto read_size = json::read_optional<std::uint64_t, json::read_u64>;

// The quoted name is the record's name as readers report it.
constexpr auto kReadSpec =
    record<ElevatedSpec>("struct ElevatedSpec", required_field<&ElevatedSpec::fs, json::read_string>("fs"),
                         // The writer always gives the key; a reader takes an absent one as null.
                         json::optional_field<&ElevatedSpec::size_bytes, read_size>("sizeBytes"),
                         required_field<&ElevatedSpec::cluster_bytes, json::read_u32>("clusterBytes"),
                         required_field<&ElevatedSpec::label, json::read_string>("label"));

// Wraps the table in a plain function so read_list can take it as a template argument.
Step read_spec(Reader& r, ElevatedSpec& out) {
  return json::read_record(r, out, kReadSpec);
}

constexpr auto read_specs = json::read_list<ElevatedSpec, read_spec>;
constexpr auto read_letters = json::read_list<std::string, json::read_string>;

// All six keys are required, so a job line from a writer that drops any of them is refused as a
// whole.
constexpr auto kReadJob =
    record<Job>("struct ElevatedPrepareJob", required_field<&Job::disk_id, json::read_string>("diskId"),
                required_field<&Job::disk_size_bytes, json::read_u64>("diskSizeBytes"),
                required_field<&Job::expected_identity_hash, json::read_string>("expectedIdentityHash"),
                required_field<&Job::specs, read_specs>("specs"),
                required_field<&Job::volume_id_base, json::read_u32>("volumeIdBase"),
                required_field<&Job::volume_letters, read_letters>("volumeLetters"));

// ---- Reading an event -----------------------------------------------------------------------
// The tag may come anywhere among the members; failures of building the variant from the other
// members are placed at the end of the value.

enum class Variant : std::uint8_t { Phase, Progress, Done, Failed };
// The order must match enum Variant: build_event casts the index of the matched name to Variant,
// so "done", at index 2, becomes Variant::Done.
constexpr std::array<std::string_view, 4> kVariantNames = {"phase", "progress", "done", "failed"};
constexpr json::TagSpec kEventTag{"kind", kVariantNames, "internally tagged enum ElevatedEvent"};

// Any number, read as a double.
json::Decoded<double> take_f64(Value& v) {
  // A whole number such as 1 comes in as Kind::Unsigned and is returned as 1.0, so a ratio written
  // without a fraction is still accepted.
  switch (v.kind) {
    case Kind::Unsigned: return static_cast<double>(v.unsigned_value);
    case Kind::Negative: return static_cast<double>(v.negative_value);
    case Kind::Float: return v.float_value;
    default: return std::unexpected(json_errors::invalid_type(json::describe(v), "f64"));
  }
}

// These readers take from a Value (take_string) and not from the stream, because read_tagged has
// already read the other members while it looked for the tag.
constexpr auto kPhase = record<PhaseEvent>("struct variant ElevatedEvent::Phase",
                                           required_field<&PhaseEvent::phase, json::take_string>("phase"))
                            .with_surplus(json::SurplusText::ElementsInSequence);
constexpr auto kProgress = record<ProgressEvent>("struct variant ElevatedEvent::Progress",
                                                 required_field<&ProgressEvent::ratio, take_f64>("ratio"))
                               .with_surplus(json::SurplusText::ElementsInSequence);
// Further members of a "done" object are ignored; the array form has no room for any.
constexpr auto kDone = record<DoneEvent, Value&>("struct variant ElevatedEvent::Done")
                           .with_surplus(json::SurplusText::ElementsInSequence);
constexpr auto kFailed =
    record<FailedEvent>("struct variant ElevatedEvent::Failed",
                        required_field<&FailedEvent::code, json::take_string>("code"),
                        required_field<&FailedEvent::message, json::take_string>("message"))
        .with_surplus(json::SurplusText::ElementsInSequence);

// Fills a default E from the members set aside next to the tag, then wraps it as the matching
// alternative of ElevatedEvent.
template <class E, std::size_t N>
std::expected<ElevatedEvent, std::string> read_variant(Value& rest, const json::Record<Value&, E, N>& spec) {
  E event;
  if (auto read = json::read_record<Value&>(rest, event, spec); !read)
    return std::unexpected(std::move(read.error()));
  return ElevatedEvent{std::move(event)};
}

// The variant index comes from the matched position in kVariantNames.
std::expected<ElevatedEvent, std::string> build_event(json::Tagged& tagged) {
  switch (static_cast<Variant>(tagged.variant)) {
    case Variant::Phase: return read_variant(tagged.rest, kPhase);
    case Variant::Progress: return read_variant(tagged.rest, kProgress);
    case Variant::Done: return read_variant(tagged.rest, kDone);
    case Variant::Failed: return read_variant(tagged.rest, kFailed);
  }
  // Reached only if the index lies outside the four cases above.
  return std::unexpected(std::string("unreachable event variant"));
}

}  // namespace

// ---- Public ---------------------------------------------------------------------------------

std::string describe(const ElevatedEvent& event) {
  // One call operator per alternative, so the visit below covers every kind of event.
  struct Describe {
    std::string operator()(const ElevatedEvent::Phase& e) const {
      return fmt::format("Phase {{ phase: {} }}", json_errors::quoted_form(e.phase));
    }
    std::string operator()(const ElevatedEvent::Progress& e) const {
      return fmt::format("Progress {{ ratio: {} }}", log::debug_float(e.ratio));
    }
    std::string operator()(const ElevatedEvent::Done&) const { return "Done"; }
    std::string operator()(const ElevatedEvent::Failed& e) const {
      return fmt::format("Failed {{ code: {}, message: {} }}", json_errors::quoted_form(e.code),
                         json_errors::quoted_form(e.message));
    }
  };
  // The quoted_form calls above show texts in quotes, giving `Phase { phase: "locking" }` for a
  // locking phase.
  return std::visit(Describe{}, event.value);
}

// The Written result is dropped: with lossy texts each event still yields its line.
std::string serialize_elevated_event(const ElevatedEvent& event) {
  std::string out;
  std::visit([&out](const auto& e) { (void)write_event(out, e); }, event.value);
  return out;
}

// The job's Written result is dropped for the same reason as for events.
std::string serialize_elevated_job(const ElevatedPrepareJob& job) {
  std::string out;
  (void)json::write_record(out, job, kWriteJob);
  return out;
}

std::expected<ElevatedPrepareJob, std::string> parse_elevated_job(std::string_view text) {
  return json::read_document(text, kReadJob);
}

// The order matters: the tag is found first, then the variant is built from the set-aside members,
// then the rest of the text must be only white space.
std::expected<ElevatedEvent, std::string> parse_elevated_event(std::string_view text) {
  Reader reader(text);
  auto tagged = json::read_tagged(reader, kEventTag, json::SetAside::Read);
  if (!tagged) return std::unexpected(tagged.error().display());
  auto event = build_event(*tagged);
  // A fault in the set-aside members is reported at the reader's current place, the end of the
  // value, since those members have already been read past.
  if (!event) return std::unexpected(reader.error(std::move(event.error())).display());
  if (auto end = reader.end(); !end) return std::unexpected(end.error().display());
  return event;
}

namespace {
// One text covers both a clean end of stream and one inside a line, so a caller cannot tell them
// apart.
constexpr std::string_view kEndedInLine = "stream ended before a line feed";
}  // namespace

// The buffer size and the line limit are both fixed here, so every reader shares the same 64 KiB
// cap.
ElevatedLineReader::ElevatedLineReader(Source source)
    : lines_(std::move(source), kMaxElevatedLine, kElevatedReadBuffer) {}

// The first failure is kept in failure_ and returned again on every later call without reading
// more.
std::expected<std::string, std::string> ElevatedLineReader::next(BlankLines blanks) {
  if (failure_) return std::unexpected(*failure_);
  auto line = next_line(blanks);
  if (!line) failure_ = line.error();
  return line;
}

// The loop repeats only to pass over a blank line under BlankLines::Skip; every other path
// returns.
std::expected<std::string, std::string> ElevatedLineReader::next_line(BlankLines blanks) {
  for (;;) {
    switch (lines_.next()) {
      case BoundedLineReader::Status::Line: break;
      case BoundedLineReader::Status::End: return std::unexpected(std::string(kEndedInLine));
      case BoundedLineReader::Status::TooLong:
        return std::unexpected(fmt::format("line longer than {} bytes", kMaxElevatedLine));
      case BoundedLineReader::Status::Error: return std::unexpected(os_error_text(lines_.error()));
    }
    // A stream that ends inside a line stops there: the part that came is never read as a line.
    if (!lines_.line_terminated()) return std::unexpected(std::string(kEndedInLine));
    const std::string_view line = lines_.line();
    // The ASCII flag skips the UTF-8 check, since a line of only ASCII bytes is already valid
    // UTF-8.
    if (!lines_.line_is_ascii() && !is_valid_utf8(line))
      return std::unexpected(std::string("stream did not contain valid UTF-8"));
    // With BlankLines::Keep a line of only white space comes back as an empty string; the helper
    // reads its job this way, so a blank first line reaches parse_elevated_job and is refused
    // there.
    const std::string_view trimmed = trim_unicode_whitespace(line);
    if (trimmed.empty() && blanks == BlankLines::Skip) continue;
    return std::string(trimmed);
  }
}

}  // namespace quarvel::platform
