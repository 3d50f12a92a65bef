/*
 * Checks the text that format_error_report makes of an error and its contexts: the newest context
 * is the headline and older ones follow as causes, indented when single and numbered from 0 when
 * several.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "kelvo_base/error.hpp"

namespace {

TEST(ErrorReport, CausesAreIndentedOrNumbered) {
  EXPECT_EQ(kelvo_base::format_error_report(kelvo_base::Error("interrupted")), "Error: interrupted\n");
  kelvo_base::Error one("No such file or directory (os error 2)");
  one.context("writing out/last.txt");
  EXPECT_EQ(kelvo_base::format_error_report(one),
            "Error: writing out/last.txt\n\nCaused by:\n    No such file or directory (os error 2)\n");
  // Contexts are added from the inside out, so "outer" leads.
  kelvo_base::Error many("line one\nline two");
  many.context("middle").context("outer");
  EXPECT_EQ(kelvo_base::format_error_report(many),
            "Error: outer\n\nCaused by:\n    0: middle\n    1: line one\n       line two\n");
  EXPECT_EQ(kelvo_base::format_error_report(std::runtime_error("plain")), "Error: plain\n");
}

}  // namespace
