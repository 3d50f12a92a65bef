/*
 * Range-checks the computer-use settings without changing them: an absent program stays absent,
 * and the default path is checked in its place.
 */
#include "kelvo_config/cua.hpp"

#include "kelvo_base/error.hpp"

namespace kelvo_config {

void CuaConfig::validate() const {
  const std::string_view path = program ? std::string_view(*program) : kDefaultCuaProgram;
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) {
    throw kelvo_base::Error("cua.program must be an absolute executable path");
  }
  // Tests the optional, not path: local-macos without a program passes, although path then holds
  // the default.
  if (program && backend == CuaBackend::LocalMacos) {
    throw kelvo_base::Error("cua.program is only valid for backend = runner");
  }
  if (timeout_ms < 1000 || timeout_ms > 120000) {
    throw kelvo_base::Error("cua.timeout_ms must be between 1000 and 120000");
  }
  if (max_image_dimension > 4096) {
    throw kelvo_base::Error("cua.max_image_dimension must be 0 (native) or at most 4096");
  }
}

}  // namespace kelvo_config
