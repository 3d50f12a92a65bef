// The message a call fails with, for tests that check error texts.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "kelvo_base/error.hpp"

namespace kelvo_core::testing {

// What `action` throws, or "no error" when it returns.
inline std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

// What `action` throws as a kelvo_base::Error, or "<no error>" when it returns;
// any other exception fails the test.
inline std::string kelvo_error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const kelvo_base::Error& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace kelvo_core::testing
