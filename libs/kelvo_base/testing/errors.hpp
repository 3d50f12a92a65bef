// What a kelvo_base::Error thrown by a call says, for tests of exact
// messages.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "kelvo_base/error.hpp"

namespace kelvo_base::testing {

// The outermost message of the kelvo_base::Error that `fn` throws; a test
// failure (and "") when it throws none.
template <class F>
std::string error_of(F&& fn) {
  try {
    fn();
  } catch (const kelvo_base::Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no kelvo_base::Error thrown";
  return {};
}

// The whole chain ("outer: inner") of the kelvo_base::Error that `fn` throws.
template <class F>
std::string error_chain(F&& fn) {
  try {
    fn();
  } catch (const kelvo_base::Error& e) {
    return e.format_chain();
  }
  ADD_FAILURE() << "no kelvo_base::Error thrown";
  return {};
}

}  // namespace kelvo_base::testing
