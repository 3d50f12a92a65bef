// Table harness for event payload forms: each case is read through the
// event reader under its variant name and written back.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "kelvo_api/events.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::events::event_cases {

// A payload read through the event reader under its variant name, and the
// payload written back. `written` empty: the input is written unchanged.
struct FormCase {
  const char* variant;
  const char* name;
  std::string input;
  std::string written;
};

inline void check_forms(std::span<const FormCase> cases) {
  for (const FormCase& c : cases) {
    const std::string label = std::string(c.variant) + ": " + c.name;
    const std::string expected = c.written.empty() ? c.input : c.written;
    try {
      const KelvoEvent event =
          kelvo_base::from_json_text<KelvoEvent>("{\"" + std::string(c.variant) + "\":" + c.input + "}");
      EXPECT_EQ(event.variant_name(), c.variant) << label;
      EXPECT_EQ(kelvo_base::to_json_string(event.payload_json()), expected) << label;
      const std::string text = kelvo_base::to_json_string(event);
      EXPECT_EQ(text, "{\"" + std::string(c.variant) + "\":" + expected + "}") << label;
      EXPECT_EQ(kelvo_base::from_json_text<KelvoEvent>(text), event) << label;
    } catch (const kelvo_base::JsonError& e) {
      ADD_FAILURE() << label << ": " << e.what();
    }
  }
}

struct RefusalCase {
  const char* variant;
  const char* name;
  std::string input;
  std::string error;
};

inline void check_refusals(std::span<const RefusalCase> cases) {
  for (const RefusalCase& c : cases) {
    const std::string label = std::string(c.variant) + ": " + c.name;
    try {
      kelvo_base::from_json_text<KelvoEvent>("{\"" + std::string(c.variant) + "\":" + c.input + "}");
      ADD_FAILURE() << label << " was read";
    } catch (const kelvo_base::JsonError& e) {
      EXPECT_EQ(e.what(), c.error) << label;
    }
  }
}

}  // namespace kelvo_api::events::event_cases
