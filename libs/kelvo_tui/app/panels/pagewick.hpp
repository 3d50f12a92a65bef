// The progress of one pagewick browser task as plain timeline text: its
// manifest, critical points, latest run and validation errors, read loosely
// from the workspace's status document (a missing or mistyped member takes
// its default, so drawing never fails).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_tui::app::pagewick {

// "pagewick/artifacts" for the workspace; its "workspace" member (the status
// document). Throws std::exception with the transport or decode text.
kelvo_base::Task<kelvo_base::Json> pagewick_artifacts(std::shared_ptr<kelvo_app_client::AppClient> client,
                                                      std::string workspace);

std::string render_pagewick_progress(const kelvo_base::Json& status);
// The run whose "runId" equals "latestRun"; none without one.
const kelvo_base::Json* latest_run(const kelvo_base::Json& status);
// The text items cut to 140 characters, one per line.
std::string render_string_lines(const kelvo_base::JsonArray& items);
// The array found by following object keys from `value`; none when a key is
// missing or the end is not an array.
const kelvo_base::JsonArray* lines_at(const kelvo_base::Json& value, const std::vector<std::string_view>& keys);

}  // namespace kelvo_tui::app::pagewick
