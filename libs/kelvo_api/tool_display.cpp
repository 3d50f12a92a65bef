/*
 * Builds the display payload of a tool call by layering writes over one JSON object, and reads
 * notes and an image back out of such objects. tool_display_payload writes the arguments' fields
 * first and the result's after them, so a later write of a key replaces the earlier value. The two
 * computer-use helpers apply one size rule: one decides what tool_display_arguments keeps, the
 * other what the payload copies, and they have to agree for the kept view to give the same
 * payload. The same image and notes keys are used for writing and for reading.
 */
#include "kelvo_api/tool_display.hpp"

#include <array>
#include <cstddef>

#include "kelvo_api/media.hpp"
#include "kelvo_base/json_escaped.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::transcript {
namespace {

using kelvo_base::Json;
using kelvo_base::JsonObject;

// In the order in which they enter a payload.
constexpr std::array<std::string_view, 26> kDisplayKeys = {
    "path", "dir", "directory", "file", "action", "query", "url", "pattern", "regex", "glob", "command", "cmd",
    "shell_command", "name", "displayName", "skill", "shown", "total_lines", "next_offset", "truncated", "engine",
    "candidate_files", "verified_files", "elapsed_ms", "index_bytes", "index_build_time_ms"};

// Inclusive and counted in bytes, not characters: 500 bytes pass, 501 do not.
constexpr std::size_t kMaxDisplayStringBytes = 500;
// Computer-use arguments are copied whole only while they stay small enough
// to keep every stored result line modest.
constexpr std::size_t kMaxComputerArgumentsBytes = 32768;
constexpr std::size_t kMaxComputerNotes = 8;
constexpr std::size_t kMaxComputerNoteChars = 160;
// Measures the base64 text, not the image: 12 MiB of text is 12582912 characters, which decode to
// about 9 MiB.
constexpr std::size_t kMaxInlineImageBase64Bytes = 12 * 1024 * 1024;

constexpr std::string_view kViewImageKey = "__view_image";
constexpr std::string_view kComputerNotesKey = "computer_notes";
constexpr std::string_view kComputerUsePrefix = "cua_";

constexpr std::array<std::string_view, 4> kImageMediaTypes = {"image/png", "image/gif", "image/jpeg", "image/webp"};

// Null, arrays, objects and empty strings are refused. A refused value in the result therefore
// leaves the argument's value standing: arguments with "path": "a" and a result with "path": ""
// still show "a".
bool is_display_value(const Json& value) {
  if (value.is_bool() || value.is_number()) return true;
  // A string kept as its escaped bytes is never decoded to be measured.
  if (const auto* escaped = value.if_escaped_string()) {
    // This test has to come before if_string below, so that an overlong string is turned away by
    // its size alone.
    if ((*escaped)->decoded_size() > kMaxDisplayStringBytes) return false;
  }
  if (const std::string* text = value.if_string()) {
    return !text->empty() && text->size() <= kMaxDisplayStringBytes;
  }
  return false;
}

bool is_blank(std::string_view text) { return kelvo_base::trim(text).empty(); }

// Takes the bytes of the value's keys and strings from `budget`; false once
// they alone exceed it (its compact text, with quotes and escapes, is then
// longer still).
bool strings_fit(const Json& value, std::size_t& budget) {
  // Compares before it subtracts, so the unsigned budget never wraps below zero. An exact fit
  // leaves 0 and still passes.
  auto take = [&budget](std::size_t bytes) {
    if (bytes > budget) return false;
    budget -= bytes;
    return true;
  };
  if (const auto* escaped = value.if_escaped_string()) return take((*escaped)->decoded_size());
  if (const std::string* text = value.if_string()) return take(text->size());
  // Only keys and strings are charged. Numbers, booleans, null and punctuation cost nothing, so
  // true means "not yet ruled out" and the caller still has to measure the written text.
  if (const JsonObject* object = value.if_object()) {
    for (const auto& [key, member] : *object) {
      if (!take(key.size()) || !strings_fit(member, budget)) return false;
    }
  } else if (const kelvo_base::JsonArray* array = value.if_array()) {
    for (const Json& element : *array) {
      if (!strings_fit(element, budget)) return false;
    }
  }
  return true;
}

// Whether copy_computer_use_arguments copies the object whole. Arguments
// whose strings alone are too long are not written out to tell.
bool computer_use_arguments_fit(const Json& arguments) {
  std::size_t budget = kMaxComputerArgumentsBytes;
  if (!strings_fit(arguments, budget)) return false;
  std::string text;
  try {
    kelvo_base::write_json(text, arguments);
  } catch (const kelvo_base::JsonError&) {
    // Arguments that cannot be written count as not fitting, which matches
    // copy_computer_use_arguments, where the same error copies nothing.
    return false;
  }
  return text.size() <= kMaxComputerArgumentsBytes;
}

// The text is written only to be measured. On an error or an oversized text the payload keeps just
// the display fields it already has.
void copy_computer_use_arguments(JsonObject& payload, const JsonObject& arguments) {
  std::string text;
  try {
    kelvo_base::write_json(text, Json(arguments));
  } catch (const kelvo_base::JsonError&) {
    return;
  }
  if (text.size() > kMaxComputerArgumentsBytes) return;
  // Display keys already present get the same values again. What this adds is the rest: keys
  // outside the vocabulary, and values that is_display_value refuses, such as nested objects or
  // strings over 500 bytes.
  for (const auto& [key, value] : arguments) payload.insert_or_assign(key, value);
}

}  // namespace

void merge_display_fields(JsonObject& payload, const Json* source) {
  if (source == nullptr || !source->is_object()) return;
  // Walks the vocabulary, not the source, so new keys enter the payload in the order of
  // kDisplayKeys however the source orders them.
  for (std::string_view key : kDisplayKeys) {
    const Json* value = source->find(key);
    if (value != nullptr && is_display_value(*value)) payload.insert_or_assign(std::string(key), *value);
  }
}

// The tool's name is not known here, so arguments that fit are kept whole for every tool, in case
// the call turns out to be a computer-use one.
Json tool_display_arguments(const Json& arguments) {
  if (!arguments.is_object()) return Json();  // only an object's keys are shown
  // A computer-use call shows arguments this small whole.
  if (computer_use_arguments_fit(arguments)) return arguments;
  // Otherwise only the display keys: a computer-use copy of them adds
  // nothing to what they put in the payload.
  JsonObject view;
  merge_display_fields(view, &arguments);
  return Json(std::move(view));
}

std::optional<JsonObject> tool_display_payload(std::optional<std::string_view> name, const Json* arguments,
                                               const Json* result) {
  JsonObject payload;
  merge_display_fields(payload, arguments);
  // Runs between the two merges: it may overwrite what came from the arguments, but the result's
  // fields still win over it.
  if (name && name->starts_with(kComputerUsePrefix) && arguments != nullptr) {
    if (const JsonObject* object = arguments->if_object()) copy_computer_use_arguments(payload, *object);
  }
  merge_display_fields(payload, result);
  if (result != nullptr && result->is_object()) {
    // The image skips is_display_value, whose 500-byte limit would refuse it. Its type, size and
    // encoding are checked when tool_result_image reads it.
    if (const Json* image = result->find(kViewImageKey)) payload.insert_or_assign(std::string(kViewImageKey), *image);
    std::vector<std::string> notes = tool_result_computer_notes(result);
    // Without usable notes the key is not written at all, so an otherwise empty payload stays
    // empty and becomes nullopt below.
    if (!notes.empty()) {
      kelvo_base::JsonArray array;
      array.reserve(notes.size());
      for (std::string& note : notes) array.emplace_back(std::move(note));
      payload.insert_or_assign(std::string(kComputerNotesKey), Json(std::move(array)));
    }
  }
  if (payload.empty()) return std::nullopt;
  return payload;
}

std::vector<std::string> tool_result_computer_notes(const Json* value) {
  std::vector<std::string> notes;
  if (value == nullptr) return notes;
  const Json* array = value->find(kComputerNotesKey);
  if (array == nullptr || !array->is_array()) return notes;
  for (const Json& element : array->get_array()) {
    // Counts the notes kept, not the elements seen: blank strings and other types use up no place.
    // Three blanks followed by nine good notes give the first eight good ones.
    if (notes.size() == kMaxComputerNotes) break;
    const std::string* text = element.if_string();
    if (text == nullptr || is_blank(*text)) continue;
    // Measured in characters, so multi-byte text is not cut early. A note of 160 characters stays
    // as it is; one of 161 becomes 159 and the ellipsis, 160 again. Reading notes back from a
    // finished payload therefore changes nothing.
    if (kelvo_base::char_count(*text) <= kMaxComputerNoteChars) {
      notes.push_back(*text);
    } else {
      std::string cut(kelvo_base::truncate_chars(*text, kMaxComputerNoteChars - 1));
      cut += "\u2026";
      notes.push_back(std::move(cut));
    }
  }
  return notes;
}

// The returned views own nothing, so the payload has to stay alive and unchanged for as long as
// the image is in use.
std::optional<ToolResultImage> tool_result_image(const Json* payload) {
  if (payload == nullptr) return std::nullopt;
  const Json* image = payload->find(kViewImageKey);
  // Each step passes a missing value on as null, so one test at the end covers an absent image, an
  // absent URL and a URL that is not a string.
  const Json* url = image != nullptr ? image->find("image_url") : nullptr;
  const std::string* text = url != nullptr ? url->if_string() : nullptr;
  if (text == nullptr) return std::nullopt;

  auto parts = kelvo_api::media::parse_data_url(*text);
  if (!parts) return std::nullopt;
  std::string_view media_type = parts->media_type;
  bool supported = false;
  // The comparison is exact, so the type has to be spelled as in the list, in lower case.
  for (std::string_view known : kImageMediaTypes) supported = supported || media_type == known;
  if (!supported) return std::nullopt;

  std::string_view data = parts->base64;
  // The size is tested before decoding, so an oversized text is never decoded.
  if (data.empty() || data.size() > kMaxInlineImageBase64Bytes) return std::nullopt;
  // The decoded bytes are dropped. Decoding only proves that the text is valid, and the caller
  // gets the base64 itself.
  if (!kelvo_base::try_base64_decode(data)) return std::nullopt;
  return ToolResultImage{media_type, data};
}

}  // namespace kelvo_api::transcript
