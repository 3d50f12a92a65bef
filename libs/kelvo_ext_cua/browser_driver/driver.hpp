// The Linux browser driver behind the runner launcher: each call is one
// process that finds (or starts) the Chromium of its session, speaks the
// remote debugging protocol to it and answers with the driver result
// document {"driver_version", "is_error", "observation"}.
//
// One headless Chromium per session label, kept between calls in
// <state root>/<label>/ (its process, debugging endpoint and profile). The
// driver serves the browser tools; desktop tools answer an error observation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_cua::browser_driver {

struct DriverOptions {
  std::filesystem::path state_root;  // KELVO_CUA_BROWSER_HOME, else /tmp/kelvo-cua-browser-<uid>
  std::string chromium = "chromium";  // KELVO_CUA_CHROMIUM
  std::uint64_t step_timeout_ms = 20000;
};

DriverOptions driver_options_from_environment();

// The result document of one driver call. Throws kelvo_base::Error only for
// a call that cannot be answered at all (bad arguments, no state folder).
kelvo_base::Task<kelvo_base::Json> run_driver_tool(DriverOptions options, std::string tool, kelvo_base::Json arguments);

}  // namespace kelvo_ext_cua::browser_driver
