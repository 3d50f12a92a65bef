// Temporary folders, environment overrides and unsigned JWTs for the
// sign-in tests.
#pragma once

#include <string>
#include <string_view>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_supergrok_auth::testing {

using kelvo_base::testing::mode_of;
using kelvo_base::testing::ScopedEnv;
using kelvo_base::testing::TempDir;

inline std::string jwt(std::string_view payload) {
  return kelvo_base::base64url_encode(R"({"alg":"none"})") + "." + kelvo_base::base64url_encode(payload) + ".sig";
}

}  // namespace kelvo_supergrok_auth::testing
