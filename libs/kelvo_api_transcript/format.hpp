// The API transcript format: one JSON object per line recording a client
// session with the app server (a header, then requests with their responses,
// notifications, runtime events, terminal input and frames, artifacts and
// broadcast lags), written while the client runs and read back for replay.
//
// Every record is an object tagged by "kind" with its members beside it:
//
//   {"kind":"api.request","seq":3,"atMs":120,"client":"tui","request":{...}}
//
// Keys are camelCase; the writer puts "kind" first and the members in
// declaration order; the reader takes them in any order and ignores unknown
// ones.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api_transcript {

// Default of schema_version in a newly built header. TranscriptFormatError reports a found version
// beside the supported one, so raise this number together with a change that older readers would
// misread.
inline constexpr std::uint32_t kSchemaVersion = 1;

// The 80 by 24 default belongs to a size that was not set; the sizes in Resize and RecordedFrame
// start at 0 by 0 instead. Sixteen bits limit each dimension to 65535.
struct RecordedTerminalSize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  friend bool operator==(const RecordedTerminalSize&, const RecordedTerminalSize&) = default;
};
// There is no struct_variant() here because a size is a plain object nested under "terminal", not
// an alternative of a tagged variant.
constexpr auto json_record(kelvo_base::JsonTag<RecordedTerminalSize>) {
  using kelvo_base::field;
  using T = RecordedTerminalSize;
  return kelvo_base::record<T>("RecordedTerminalSize", field("cols", &T::cols), field("rows", &T::rows));
}

namespace detail {
// A free function so that its address can be handed to skip_if, which then leaves null metadata
// out of the header.
bool json_is_null(const kelvo_base::Json& value);
// One character (one Unicode scalar value) as a one-character text.
kelvo_base::Json write_char(const std::optional<std::string>& c);
// Inverse of write_char. Throws kelvo_base::JsonError when the value is neither null nor a string,
// or when the string is not exactly one character long.
std::optional<std::string> read_char(const kelvo_base::Json& json);
}  // namespace detail

// Describes the session as a whole. It is the one alternative of ApiTranscriptRecord without seq
// and at_ms.
struct ApiTranscriptHeader {
  std::uint32_t schema_version = kSchemaVersion;
  kelvo_base::DateTime created_at;
  std::string kelvo_version;
  std::string cwd;
  RecordedTerminalSize terminal;
  std::vector<std::string> features;
  // Free-form JSON, where null means that there is no metadata.
  kelvo_base::Json metadata;
  friend bool operator==(const ApiTranscriptHeader&, const ApiTranscriptHeader&) = default;
};
// An empty features list and null metadata are left out of the line, and with_default() covers the
// missing keys on reading. A header written without them therefore reads back equal to the
// original.
constexpr auto json_record(kelvo_base::JsonTag<ApiTranscriptHeader>) {
  using kelvo_base::field;
  using T = ApiTranscriptHeader;
  return kelvo_base::record<T>("ApiTranscriptHeader", field("schemaVersion", &T::schema_version),
                               field("createdAt", &T::created_at), field("kelvoVersion", &T::kelvo_version),
                               field("cwd", &T::cwd), field("terminal", &T::terminal),
                               field("features", &T::features).skip_if_empty().with_default(),
                               field("metadata", &T::metadata).skip_if(&detail::json_is_null).with_default())
      .struct_variant();
}

// Starts with seq and at_ms, the pair that each record type after the header carries. record_seq
// relies on the member name seq, so a new record type needs it too.
struct ApiRequest {
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  std::string client;
  // Kept as raw JSON, so reading a transcript does not check the request against the API's own
  // types.
  kelvo_base::Json request;
  // Includes seq and at_ms, so the same request recorded at two different moments gives two
  // unequal records.
  friend bool operator==(const ApiRequest&, const ApiRequest&) = default;
};
// The strings are the stored keys and are independent of the member names: a member can be renamed
// freely, but a changed string no longer matches existing transcripts.
constexpr auto json_record(kelvo_base::JsonTag<ApiRequest>) {
  using kelvo_base::field;
  using T = ApiRequest;
  return kelvo_base::record<T>("ApiRequest", field("seq", &T::seq), field("atMs", &T::at_ms),
                               field("client", &T::client), field("request", &T::request))
      .struct_variant();
}

struct ApiResponse {
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  // The seq of the request being answered, separate from the response's own seq. If a request has
  // seq 3 and two notifications take 4 and 5, its response has seq 6 and request_seq 3.
  std::uint64_t request_seq = 0;
  kelvo_base::Json response;
  friend bool operator==(const ApiResponse&, const ApiResponse&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ApiResponse>) {
  using kelvo_base::field;
  using T = ApiResponse;
  return kelvo_base::record<T>("ApiResponse", field("seq", &T::seq), field("atMs", &T::at_ms),
                               field("requestSeq", &T::request_seq), field("response", &T::response))
      .struct_variant();
}

// Unlike ApiResponse it has no request_seq, as it is not tied to a request.
struct ApiNotification {
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  kelvo_base::Json notification;
  friend bool operator==(const ApiNotification&, const ApiNotification&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ApiNotification>) {
  using kelvo_base::field;
  using T = ApiNotification;
  return kelvo_base::record<T>("ApiNotification", field("seq", &T::seq), field("atMs", &T::at_ms),
                               field("notification", &T::notification))
      .struct_variant();
}

struct RuntimeEvent {
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  // Nested one level down, so a "kind" or "seq" inside the envelope cannot collide with the keys
  // of the record itself.
  kelvo_base::Json envelope;
  friend bool operator==(const RuntimeEvent&, const RuntimeEvent&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RuntimeEvent>) {
  using kelvo_base::field;
  using T = RuntimeEvent;
  return kelvo_base::record<T>("RuntimeEvent", field("seq", &T::seq), field("atMs", &T::at_ms),
                               field("envelope", &T::envelope))
      .struct_variant();
}

enum class RecordedExtensionDirection { Subscribe, Emit, Receive };
// These texts are stored in transcripts. Renaming an enumerator leaves files readable, while
// changing its text does not.
constexpr auto json_enum(kelvo_base::JsonTag<RecordedExtensionDirection>) {
  using D = RecordedExtensionDirection;
  return kelvo_base::enum_names<D>("RecordedExtensionDirection",
                                   {{D::Subscribe, "subscribe"}, {D::Emit, "emit"}, {D::Receive, "receive"}});
}

// The inner part of an ExtensionEvent. It has no sequence number or time because the enclosing
// record holds both.
struct RecordedExtensionEvent {
  std::string extension_id;
  std::string topic;
  // The default serves values built in code; the codec does not mark this key with_default().
  RecordedExtensionDirection direction = RecordedExtensionDirection::Emit;
  kelvo_base::Json payload;
  friend bool operator==(const RecordedExtensionEvent&, const RecordedExtensionEvent&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RecordedExtensionEvent>) {
  using kelvo_base::field;
  using T = RecordedExtensionEvent;
  return kelvo_base::record<T>("RecordedExtensionEvent", field("extensionId", &T::extension_id),
                               field("topic", &T::topic), field("direction", &T::direction),
                               field("payload", &T::payload));
}

// Wraps the event instead of merging its members, which gives
// {"kind":"extension.event","seq":8,"atMs":40,"event":{"extensionId":"x","topic":"t","direction":"emit","payload":null}}.
struct ExtensionEvent {
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  RecordedExtensionEvent event;
  friend bool operator==(const ExtensionEvent&, const ExtensionEvent&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ExtensionEvent>) {
  using kelvo_base::field;
  using T = ExtensionEvent;
  return kelvo_base::record<T>("ExtensionEvent", field("seq", &T::seq), field("atMs", &T::at_ms),
                               field("event", &T::event))
      .struct_variant();
}

// ---- terminal input -------------------------------------------------------

enum class RecordedMouseButton { Left, Right, Middle };
// Used by Down, Up and Drag; the moved and scroll events carry no button.
constexpr auto json_enum(kelvo_base::JsonTag<RecordedMouseButton>) {
  using B = RecordedMouseButton;
  return kelvo_base::enum_names<B>("RecordedMouseButton", {{B::Left, "left"}, {B::Right, "right"}, {B::Middle, "middle"}});
}

namespace mouse {
// Down, Up and Drag have the same shape but must stay separate types, since the type alone selects
// the tag: {"kind":"down","button":"left"} against {"kind":"up","button":"left"}.
struct Down {
  RecordedMouseButton button = RecordedMouseButton::Left;
  friend bool operator==(const Down&, const Down&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Down>) {
  return kelvo_base::record<Down>("RecordedMouseEventKind::Down", kelvo_base::field("button", &Down::button))
      .struct_variant();
}
struct Up {
  RecordedMouseButton button = RecordedMouseButton::Left;
  friend bool operator==(const Up&, const Up&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Up>) {
  return kelvo_base::record<Up>("RecordedMouseEventKind::Up", kelvo_base::field("button", &Up::button))
      .struct_variant();
}
struct Drag {
  RecordedMouseButton button = RecordedMouseButton::Left;
  friend bool operator==(const Drag&, const Drag&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Drag>) {
  return kelvo_base::record<Drag>("RecordedMouseEventKind::Drag", kelvo_base::field("button", &Drag::button))
      .struct_variant();
}
// This type and the four scroll types have no members and no json_record. The tag is all that
// tells them apart in JSON, as in {"kind":"moved"}, and two values of the same type always compare
// equal.
struct Moved {
  friend bool operator==(const Moved&, const Moved&) = default;
};
struct ScrollDown {
  friend bool operator==(const ScrollDown&, const ScrollDown&) = default;
};
struct ScrollUp {
  friend bool operator==(const ScrollUp&, const ScrollUp&) = default;
};
struct ScrollLeft {
  friend bool operator==(const ScrollLeft&, const ScrollLeft&) = default;
};
struct ScrollRight {
  friend bool operator==(const ScrollRight&, const ScrollRight&) = default;
};
// The codec sits in namespace mouse, where lookup of the variant finds it.
using RecordedMouseEventKind = std::variant<Down, Up, Drag, Moved, ScrollDown, ScrollUp, ScrollLeft, ScrollRight>;
// Tags belong to alternatives by position, so this list and the variant must keep the same order:
// index 4 is both ScrollDown and "scroll-down". Swapping two scroll tags here would still compile,
// but would reverse the direction of recorded scrolling.
constexpr auto json_variant(kelvo_base::JsonTag<RecordedMouseEventKind>) {
  return kelvo_base::internally_tagged<RecordedMouseEventKind>(
      "RecordedMouseEventKind", "kind",
      {"down", "up", "drag", "moved", "scroll-down", "scroll-up", "scroll-left", "scroll-right"});
}
}  // namespace mouse

using mouse::RecordedMouseEventKind;


namespace input {
struct Key {
  std::string code;
  // A string because one character can take up to four bytes in UTF-8. Whoever fills it must keep
  // to one character: write_char does not check the length, and read_char rejects anything else.
  std::optional<std::string> character;  // one character
  std::vector<std::string> modifiers;
  friend bool operator==(const Key&, const Key&) = default;
};
// The stored key is "char", a reserved word in C++, hence the different member name. A Key with
// code "x" and neither character nor modifiers is written as {"type":"key","code":"x"}.
constexpr auto json_record(kelvo_base::JsonTag<Key>) {
  using kelvo_base::field;
  return kelvo_base::record<Key>("RecordedUiInput::Key", field("code", &Key::code),
                                 field("char", &Key::character)
                                     .with_codec(&detail::write_char, &detail::read_char)
                                     .skip_if_absent()
                                     .with_default(),
                                 field("modifiers", &Key::modifiers).skip_if_empty().with_default())
      .struct_variant();
}
// Carries the whole pasted text in one event, where Key has room for a single character.
struct Paste {
  std::string text;
  friend bool operator==(const Paste&, const Paste&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Paste>) {
  return kelvo_base::record<Paste>("RecordedUiInput::Paste", kelvo_base::field("text", &Paste::text))
      .struct_variant();
}
struct Mouse {
  RecordedMouseEventKind kind;
  std::uint16_t column = 0;
  std::uint16_t row = 0;
  std::vector<std::string> modifiers;
  friend bool operator==(const Mouse&, const Mouse&) = default;
};
// The "kind" member is itself a tagged object, so the word appears twice:
// {"type":"mouse","kind":{"kind":"down","button":"left"},"column":10,"row":5}. This is also why
// RecordedUiInput needs a tag other than "kind", which would clash with this member.
constexpr auto json_record(kelvo_base::JsonTag<Mouse>) {
  using kelvo_base::field;
  return kelvo_base::record<Mouse>("RecordedUiInput::Mouse", field("kind", &Mouse::kind),
                                   field("column", &Mouse::column), field("row", &Mouse::row),
                                   field("modifiers", &Mouse::modifiers).skip_if_empty().with_default())
      .struct_variant();
}
// Holds the same two values as RecordedTerminalSize, but as an alternative of RecordedUiInput it
// is tagged "resize" and has its members beside the tag.
struct Resize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Resize&, const Resize&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Resize>) {
  using kelvo_base::field;
  return kelvo_base::record<Resize>("RecordedUiInput::Resize", field("cols", &Resize::cols),
                                    field("rows", &Resize::rows))
      .struct_variant();
}
struct ReplayControl {
  // Plain text without a fixed set of values, so an unfamiliar command is read without an error
  // and is left to the code that acts on it.
  std::string command;
  friend bool operator==(const ReplayControl&, const ReplayControl&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReplayControl>) {
  return kelvo_base::record<ReplayControl>("RecordedUiInput::ReplayControl",
                                           kelvo_base::field("command", &ReplayControl::command))
      .struct_variant();
}
using RecordedUiInput = std::variant<Key, Paste, Mouse, Resize, ReplayControl>;
// Must stay in namespace input: the variant is a std type, and argument-dependent lookup reaches
// this function through the namespace of its alternatives. The tags follow the order of the
// variant, so index 4 is ReplayControl and "replay-control".
constexpr auto json_variant(kelvo_base::JsonTag<RecordedUiInput>) {
  return kelvo_base::internally_tagged<RecordedUiInput>("RecordedUiInput", "type",
                                                        {"key", "paste", "mouse", "resize", "replay-control"});
}
}  // namespace input

using input::RecordedUiInput;


struct UiInput {
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  // Written as an object under "event", which keeps its "type" tag, and the "kind" of a mouse
  // event, apart from the "kind" of the record.
  RecordedUiInput event;
  friend bool operator==(const UiInput&, const UiInput&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<UiInput>) {
  using kelvo_base::field;
  using T = UiInput;
  return kelvo_base::record<T>("UiInput", field("seq", &T::seq), field("atMs", &T::at_ms), field("event", &T::event))
      .struct_variant();
}

// ---- frames and artifacts ---------------------------------------------------

struct RecordedArtifactRef {
  // Names the artifact's location; the content itself is not part of the reference.
  std::string path;
  std::string media_type;
  // When absent, the key is left out and not written as null. The same goes for bytes, so an
  // artifact of 0 bytes stays distinct from one of unknown size.
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> bytes;
  friend bool operator==(const RecordedArtifactRef&, const RecordedArtifactRef&) = default;
};
// A plain object without struct_variant(), since it occurs only inside RecordedFrame and Artifact.
constexpr auto json_record(kelvo_base::JsonTag<RecordedArtifactRef>) {
  using kelvo_base::field;
  using T = RecordedArtifactRef;
  return kelvo_base::record<T>("RecordedArtifactRef", field("path", &T::path), field("mediaType", &T::media_type),
                               field("sha256", &T::sha256).skip_if_absent(),
                               field("bytes", &T::bytes).skip_if_absent());
}

// Carries its own size, so one frame can be interpreted without searching back for the last
// resize. The hash is a plain member while the text is optional, so frames can be compared even
// when their text was not kept.
struct RecordedFrame {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string text_hash;  // "sha256:" + 64 hexadecimal digits of the normalised text
  // No value and an empty string differ: the first drops the key, the second records a frame whose
  // text is empty.
  std::optional<std::string> text;
  // References that belong to this frame; a reference recorded on its own goes into an Artifact
  // record.
  std::vector<RecordedArtifactRef> artifacts;
  friend bool operator==(const RecordedFrame&, const RecordedFrame&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<RecordedFrame>) {
  using kelvo_base::field;
  using T = RecordedFrame;
  return kelvo_base::record<T>("RecordedFrame", field("cols", &T::cols), field("rows", &T::rows),
                               field("textHash", &T::text_hash), field("text", &T::text).skip_if_absent(),
                               field("artifacts", &T::artifacts).skip_if_empty().with_default());
}

struct UiFrame {
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  RecordedFrame frame;
  friend bool operator==(const UiFrame&, const UiFrame&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<UiFrame>) {
  using kelvo_base::field;
  using T = UiFrame;
  return kelvo_base::record<T>("UiFrame", field("seq", &T::seq), field("atMs", &T::at_ms), field("frame", &T::frame))
      .struct_variant();
}

// Gives a single reference its own place in the sequence, independent of any frame.
struct Artifact {
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  RecordedArtifactRef artifact;
  friend bool operator==(const Artifact&, const Artifact&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Artifact>) {
  using kelvo_base::field;
  using T = Artifact;
  return kelvo_base::record<T>("Artifact", field("seq", &T::seq), field("atMs", &T::at_ms),
                               field("artifact", &T::artifact))
      .struct_variant();
}

// Marks a gap in the named stream, with skipped as its size, so that a reader can tell missed
// messages from a quiet period. The lag record takes a seq itself.
struct BroadcastLag {
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  std::string stream;
  std::uint64_t skipped = 0;
  friend bool operator==(const BroadcastLag&, const BroadcastLag&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<BroadcastLag>) {
  using kelvo_base::field;
  using T = BroadcastLag;
  return kelvo_base::record<T>("BroadcastLag", field("seq", &T::seq), field("atMs", &T::at_ms),
                               field("stream", &T::stream), field("skipped", &T::skipped))
      .struct_variant();
}

// The header variant holds the ApiTranscriptHeader itself.
using ApiTranscriptRecord = std::variant<ApiTranscriptHeader, ApiRequest, ApiResponse, ApiNotification, RuntimeEvent,
                                         ExtensionEvent, UiInput, UiFrame, Artifact, BroadcastLag>;
// The ten tags match the ten alternatives by position: index 0 is the header, 1 is "api.request",
// 9 is "broadcast.lag". A new record type needs its tag at the same index as its place in the
// variant; adding both at the end leaves the existing pairs untouched.
constexpr auto json_variant(kelvo_base::JsonTag<ApiTranscriptRecord>) {
  return kelvo_base::internally_tagged<ApiTranscriptRecord>(
      "ApiTranscriptRecord", "kind",
      {"header", "api.request", "api.response", "api.notification", "runtime.event", "extension.event", "ui.input",
       "ui.frame", "artifact", "broadcast.lag"});
}

// The "seq" of a record; nothing for a header.
std::optional<std::uint64_t> record_seq(const ApiTranscriptRecord& record) noexcept;

// A header of a schema version this library does not know.
class TranscriptFormatError : public kelvo_base::Error {
 public:
  // Takes both versions from the caller and does not read kSchemaVersion itself. With found 2 and
  // supported 1 the message is "unsupported transcript schema version 2; supported version is 1".
  TranscriptFormatError(std::uint32_t found, std::uint32_t supported);
  // Lets a handler compare the versions without parsing the message.
  std::uint32_t found() const noexcept { return found_; }
  std::uint32_t supported() const noexcept { return supported_; }

 private:
  std::uint32_t found_;
  std::uint32_t supported_;
};

}  // namespace kelvo_api_transcript
