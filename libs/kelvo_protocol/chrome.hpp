// Params of the browser methods that the server passes on to the browser
// bridge: each record is read from the request and written again as the
// parameters of one bridge command, without the keys it leaves out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_protocol {

// Without a tab id the request names no tab, and the bridge command then carries no "tabId" key
// either.
struct ChromeNavigateParams {
  std::optional<std::int64_t> tab_id;
  std::string url;
  // Defaulted, so a member added later takes part in the comparison by itself; the field list
  // below must be extended by hand.
  friend bool operator==(const ChromeNavigateParams&, const ChromeNavigateParams&) = default;
};
// The tag argument selects the description for one type. The type is a template argument of the
// tag, so an unqualified call finds this function by argument-dependent lookup in the type's own
// namespace; it has to stay in kelvo_protocol beside the struct.
constexpr auto json_record(kelvo_base::JsonTag<ChromeNavigateParams>) {
  using kelvo_base::field;
  // Each field ties a JSON key to a member pointer. Renaming the member leaves the protocol as it
  // is, while changing the string changes what clients and the bridge must send and expect.
  return kelvo_base::record<ChromeNavigateParams>("ChromeNavigateParams",
                                                  field("tabId", &ChromeNavigateParams::tab_id).skip_if_absent(),
                                                  field("url", &ChromeNavigateParams::url));
}

struct ChromeTabOpenParams {
  std::string url;
  std::optional<bool> active;  // false is sent as false
  friend bool operator==(const ChromeTabOpenParams&, const ChromeTabOpenParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromeTabOpenParams>) {
  using kelvo_base::field;
  // Skipping goes by absence and not by value: an optional that holds false keeps its "active"
  // key, so the bridge can tell an explicit false from no choice at all.
  return kelvo_base::record<ChromeTabOpenParams>("ChromeTabOpenParams", field("url", &ChromeTabOpenParams::url),
                                                 field("active", &ChromeTabOpenParams::active).skip_if_absent());
}

struct ChromeTabsGroupParams {
  std::vector<std::int64_t> tab_ids;  // the handler refuses an empty list
  std::optional<std::string> title;
  friend bool operator==(const ChromeTabsGroupParams&, const ChromeTabsGroupParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromeTabsGroupParams>) {
  using kelvo_base::field;
  // No length rule is attached to "tabIds", so the record can hold an empty list and would write
  // it as one; the refusal has to happen before the command is sent.
  return kelvo_base::record<ChromeTabsGroupParams>("ChromeTabsGroupParams",
                                                   field("tabIds", &ChromeTabsGroupParams::tab_ids),
                                                   field("title", &ChromeTabsGroupParams::title).skip_if_absent());
}
// The refusal text for an empty tab_ids, kept beside the record whose rule it states.
inline constexpr std::string_view kChromeEmptyTabIds = "Invalid params: tabIds must contain at least one tab id";

struct ChromePageSnapshotParams {
  std::optional<std::int64_t> tab_id;
  // A plain vector and not an optional, so "nothing listed" and "key not given" are the same state
  // here.
  std::vector<std::string> include;
  friend bool operator==(const ChromePageSnapshotParams&, const ChromePageSnapshotParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromePageSnapshotParams>) {
  using kelvo_base::field;
  using P = ChromePageSnapshotParams;
  // The two rules on "include" belong together: an empty list is left out on writing, and a
  // missing key stands for the default, the empty list, on reading. Dropping one of them would
  // break the round trip.
  return kelvo_base::record<P>("ChromePageSnapshotParams", field("tabId", &P::tab_id).skip_if_absent(),
                               field("include", &P::include).skip_if_empty().with_default());
}

// Selector, ref and text are independent optionals. The record neither demands one of them nor
// forbids several at once, so a choice between them is not made here.
struct ChromePageGetTextParams {
  std::optional<std::int64_t> tab_id;
  std::optional<std::string> selector;
  std::optional<std::string> ref;  // an element of an earlier snapshot
  std::optional<std::string> text;
  friend bool operator==(const ChromePageGetTextParams&, const ChromePageGetTextParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromePageGetTextParams>) {
  using kelvo_base::field;
  using P = ChromePageGetTextParams;
  // An optional that holds an empty string is present and keeps its key; just a missing value
  // drops it.
  return kelvo_base::record<P>("ChromePageGetTextParams", field("tabId", &P::tab_id).skip_if_absent(),
                               field("selector", &P::selector).skip_if_absent(),
                               field("ref", &P::ref).skip_if_absent(), field("text", &P::text).skip_if_absent());
}

// "chrome/debug/console" and "chrome/debug/network".
struct ChromeDebugReadParams {
  std::optional<std::int64_t> tab_id;
  // No range is attached in this record: zero or a negative number is carried as given.
  std::optional<std::int64_t> limit;
  friend bool operator==(const ChromeDebugReadParams&, const ChromeDebugReadParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromeDebugReadParams>) {
  using kelvo_base::field;
  return kelvo_base::record<ChromeDebugReadParams>("ChromeDebugReadParams",
                                                   field("tabId", &ChromeDebugReadParams::tab_id).skip_if_absent(),
                                                   field("limit", &ChromeDebugReadParams::limit).skip_if_absent());
}

struct ChromePermissionsListParams {
  // An absent origin drops the key and is not turned into an empty string, which would be a value
  // of its own.
  std::optional<std::string> origin;
  friend bool operator==(const ChromePermissionsListParams&, const ChromePermissionsListParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromePermissionsListParams>) {
  return kelvo_base::record<ChromePermissionsListParams>(
      "ChromePermissionsListParams",
      kelvo_base::field("origin", &ChromePermissionsListParams::origin).skip_if_absent());
}

struct ChromePermissionsUpdateParams {
  std::string origin;
  // Kept as raw JSON, so this layer does not depend on the shape of the permissions.
  kelvo_base::Json perms;  // required; null is passed on as null
  friend bool operator==(const ChromePermissionsUpdateParams&, const ChromePermissionsUpdateParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromePermissionsUpdateParams>) {
  using kelvo_base::field;
  // Neither field has a skip rule. A null in perms is a value like others and is written under its
  // key, which keeps it apart from a key that was not given.
  return kelvo_base::record<ChromePermissionsUpdateParams>(
      "ChromePermissionsUpdateParams", field("origin", &ChromePermissionsUpdateParams::origin),
      field("perms", &ChromePermissionsUpdateParams::perms));
}

struct ChromeRecordingStopParams {
  std::string recording_id;
  friend bool operator==(const ChromeRecordingStopParams&, const ChromeRecordingStopParams&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ChromeRecordingStopParams>) {
  // The id is text and is written even when empty; no rule here looks at its form.
  return kelvo_base::record<ChromeRecordingStopParams>(
      "ChromeRecordingStopParams", kelvo_base::field("recordingId", &ChromeRecordingStopParams::recording_id));
}

// The bridge command that a browser method sends ("chrome/tabs/navigate" ->
// "tab/navigate"), or empty for a method that is not passed on.
std::string_view chrome_bridge_command(std::string_view method) noexcept;

}  // namespace kelvo_protocol
