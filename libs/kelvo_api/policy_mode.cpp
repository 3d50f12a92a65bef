/*
 * Turns policy modes and verdicts into text and JSON and back, and supplies the built-in and user
 * rules of each mode. Reading a decision accepts an object or a two-element array; both forms
 * first resolve the tag to an index and then let that index choose how the details are read. The
 * same index is the position of the alternative in the variant, so the name table, the reader's
 * cases and the variant must keep one order.
 */
#include "kelvo_api/policy_mode.hpp"

#include <iterator>
#include <ostream>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_api::policy_mode {

using kelvo_base::Json;
using kelvo_base::JsonObject;

std::string_view debug_name(PolicyMode mode) noexcept {
  switch (mode) {
    case PolicyMode::Default: return "Default";
    case PolicyMode::AcceptAll: return "AcceptAll";
    case PolicyMode::Plan: return "Plan";
    case PolicyMode::Bypass: return "Bypass";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; the switch has no
  // default label, so compilers can warn when a new mode lacks a case.
  return "Default";
}

std::ostream& operator<<(std::ostream& out, PolicyMode mode) { return out << debug_name(mode); }

PolicyMode parse_policy_mode(std::string_view text) {
  std::string_view value = kelvo_base::trim(text);
  if (auto mode = kelvo_base::enum_from_name<PolicyMode>(value)) return *mode;
  // Tried only after the shared name lookup fails: " yolo " is trimmed to "yolo", misses there and
  // becomes Bypass here.
  for (const auto& typed : kPolicyModeTypedNames) {
    if (typed.name == value) return typed.value;
  }
  throw kelvo_base::Error("unsupported policy mode " + kelvo_base::debug_quote(value) +
                          "; expected default, accept_all, plan, or bypass");
}

// ---------------------------------------------------------------------------
// PolicyDecision

namespace {

constexpr std::string_view kTagKey = "decision";
constexpr std::string_view kContentKey = "details";
constexpr std::string_view kExpecting = "adjacently tagged enum PolicyDecision";
// Indexed like PolicyDecision::Variant.
constexpr std::string_view kDecisionNames[] = {"allowed", "requires_approval", "auto_approved", "denied"};

// Returns the position of the name in kDecisionNames, so "denied" gives 3. A tag that is not a
// string and a string not in the table fail with different errors.
std::size_t read_tag(const Json& j) {
  const std::string* name = j.if_string();
  if (name == nullptr) kelvo_base::throw_invalid_type(j, "variant identifier");
  for (std::size_t i = 0; i < std::size(kDecisionNames); ++i) {
    if (kDecisionNames[i] == *name) return i;
  }
  kelvo_base::throw_unknown_variant(*name, kDecisionNames);
}

PolicyDecision read_details(std::size_t tag, const Json& details) {
  switch (tag) {
    case 0:
      // Explicit null details are accepted for this tag, which lets the array form ["allowed",
      // null] be read; even an empty object is refused.
      if (!details.is_null()) kelvo_base::throw_invalid_type(details, "unit variant PolicyDecision::Allowed");
      return PolicyDecision::Allowed{};
    case 1: return kelvo_base::from_json<PolicyDecision::RequiresApproval>(details);
    case 2: return kelvo_base::from_json<PolicyDecision::AutoApproved>(details);
    // Stands for index 3, the only one left, since read_tag returns nothing above it.
    default: return kelvo_base::from_json<PolicyDecision::Denied>(details);
  }
}

// The tag alone: only the variant without details may stand so.
PolicyDecision tag_only(std::size_t tag) {
  // Even requires_approval and auto_approved, whose single field is optional, need the details
  // key: {"decision":"auto_approved"} fails as a missing "details".
  if (tag != 0) kelvo_base::throw_missing_field(kContentKey);
  return PolicyDecision::Allowed{};
}

bool is_duplicated(const JsonObject& o, std::string_view key) {
  const std::vector<std::string>* dups = o.duplicate_keys();
  if (dups == nullptr) return false;
  for (const std::string& d : *dups) {
    if (d == key) return true;
  }
  return false;
}

PolicyDecision read_object(const JsonObject& o) {
  // Keys other than the tag and the content are skipped; a parse that kept
  // only the later of two equal keys marks them, and a repeated tag or content
  // fails the read. The tag may come before or after the content.
  std::ptrdiff_t tag_at = -1;
  // Positions start at -1 for "not seen", which is why they are signed; 0 is a real position.
  std::ptrdiff_t content_at = -1;
  std::ptrdiff_t i = 0;
  for (const auto& [key, value] : o) {
    if (key == kTagKey) tag_at = i;
    if (key == kContentKey) content_at = i;
    ++i;
  }
  // Decides which repeated key the error names: the one that stands first, if it is repeated,
  // otherwise the other. With "details" at 0 and "decision" at 1, both repeated, the error names
  // "details".
  const bool tag_first = tag_at >= 0 && (content_at < 0 || tag_at < content_at);
  const bool dup_tag = is_duplicated(o, kTagKey);
  const bool dup_content = is_duplicated(o, kContentKey);
  if (dup_tag || dup_content) {
    if (tag_first) kelvo_base::throw_duplicate_field(dup_tag ? kTagKey : kContentKey);
    if (content_at >= 0) kelvo_base::throw_duplicate_field(dup_content ? kContentKey : kTagKey);
  }
  if (tag_at < 0) kelvo_base::throw_missing_field(kTagKey);
  const std::size_t tag = read_tag(o.member(static_cast<std::size_t>(tag_at)).second);
  // {"decision":"allowed"} gives tag_at 0 and content_at -1 and ends here as Allowed. The tag has
  // been read by now, so an unknown name is reported before absent details.
  if (content_at < 0) return tag_only(tag);
  return read_details(tag, o.member(static_cast<std::size_t>(content_at)).second);
}

}  // namespace

std::string_view PolicyDecision::decision_name() const noexcept { return kDecisionNames[value.index()]; }

Json json_write(const PolicyDecision& v) {
  JsonObject o;
  o.reserve(2);
  o.push_back_new(std::string(kTagKey), Json(std::string(v.decision_name())));
  std::visit(
      [&o](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        // Allowed gets no details key at all, not a null one; the other alternatives write theirs
        // even when the optional inside is empty.
        if constexpr (!std::is_same_v<A, PolicyDecision::Allowed>) {
          o.push_back_new(std::string(kContentKey), kelvo_base::to_json(alt));
        }
      },
      v.value);
  return Json(std::move(o));
}

PolicyDecision json_read(kelvo_base::JsonTag<PolicyDecision>, const Json& j) {
  if (const JsonObject* o = j.if_object()) return read_object(*o);
  if (const kelvo_base::JsonArray* a = j.if_array()) {
    // Exactly two elements are required, so ["allowed"] alone is refused although the object form
    // may leave the details out.
    if (a->size() < 2) kelvo_base::throw_invalid_length(a->size(), kExpecting);
    if (a->size() > 2) kelvo_base::throw_invalid_length(a->size(), "fewer elements in array");
    return read_details(read_tag((*a)[0]), (*a)[1]);
  }
  kelvo_base::throw_invalid_type(j, kExpecting);
}

std::string json_expecting(kelvo_base::JsonTag<PolicyDecision>) { return std::string(kExpecting); }

// ---------------------------------------------------------------------------
// Mode configuration

AutoApproveSet AutoApproveSet::accept_all() {
  return AutoApproveSet{{"fs.write", "fs.edit", "fs.multi_edit", "apply_patch", "write_file", "edit", "multi_edit",
                         "process.spawn", "shell", "exec_command", "write_stdin", "vcs/select", "vcs/snapshot/create",
                         "vcs/restore", "vcs/lines/switch", "vcs/sync"}};
}

// The first entry in list order wins: for "shell", {"*", "shell"} yields "*" and {"shell", "*"}
// yields "shell". The pointer refers into tools and is valid only while that vector is neither
// changed nor destroyed.
const std::string* AutoApproveSet::matching_rule(std::string_view name) const noexcept {
  for (const std::string& entry : tools) {
    if (entry == "*" || entry == name) return &entry;
  }
  return nullptr;
}

bool AutoApproveSet::contains_tool(std::string_view name) const noexcept { return matching_rule(name) != nullptr; }

const std::vector<std::string>& UserAutoApprove::for_mode(PolicyMode mode) const noexcept {
  switch (mode) {
    case PolicyMode::AcceptAll: return accept_all;
    case PolicyMode::Plan: return plan;
    case PolicyMode::Bypass: return bypass;
    // Leaves the switch so that Default and any value outside the enumerators share the final
    // return.
    case PolicyMode::Default: break;
  }
  return default_mode;
}

// The three flags follow the member order: write, process, network.
PolicyModeConfig PolicyModeConfig::bypass() { return PolicyModeConfig{AutoApproveSet{{"*"}}, {}, true, true, true}; }

PolicyModeConfig PolicyModeConfig::for_mode(PolicyMode mode) {
  switch (mode) {
    case PolicyMode::AcceptAll: return PolicyModeConfig{AutoApproveSet::accept_all(), {}, true, true, true};
    // Plan mode refuses writes; the gate asks before a process-like call
    // as in the default mode.
    case PolicyMode::Plan: return PolicyModeConfig{{}, {}, false, true, true};
    case PolicyMode::Bypass: return bypass();
    case PolicyMode::Default: break;
  }
  // The member defaults are the default mode's rules: nothing approved ahead, no tool denied, and
  // write, process and network calls all permitted.
  return PolicyModeConfig{};
}

}  // namespace kelvo_api::policy_mode
