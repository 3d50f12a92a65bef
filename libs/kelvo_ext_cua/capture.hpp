// Turns a driver observation that carries a screenshot into a verified
// capture: a bounded PNG that really decodes and matches its claimed size,
// the image for the model, and snapshot ids made unique to the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"
#include "kelvo_ext_cua/specs.hpp"

namespace kelvo_ext_cua {

struct Capture {
  std::string capture_id;
  std::optional<std::string> snapshot_id;  // scoped, when the observation had one
  kelvo_base::Json view_image;             // {"image_url": data URL, "detail": "original"}
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Removes the screenshot from `observation` and rewrites its snapshot id and
// element tokens under `scope`. On failure the screenshot may be gone.
Checked<Capture> take_capture(kelvo_base::Json& observation, std::string_view scope);

}  // namespace kelvo_ext_cua
