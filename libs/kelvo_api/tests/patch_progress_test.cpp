/*
 * Checks the JSON form of PatchProgress in both directions. Accepted texts are read, written again
 * and compared with an exact string, which fixes key order and the treatment of optional keys;
 * refused texts are compared by error message.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo_api/patch_progress.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::patch_progress {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

// The change type is carried through as it stands, so an unusual word like "rename" is kept and
// not refused.
TEST(PatchProgress, Forms) {
  struct Case {
    const char* name;
    const char* text;
    const char* written;
  };
  // The second row mixes up the key order, sets moveTo to null and adds the unknown keys hunks and
  // seq. Its expected output has the fixed order, no moveTo and neither extra key.
  const Case cases[] = {
      {"empty patch", R"({"threadId":"t","turnId":"u","toolId":"call-1","patch":"","changes":[],"complete":false})",
       R"({"threadId":"t","turnId":"u","toolId":"call-1","patch":"","changes":[],"complete":false})"},
      {"changes, null move, unknown keys",
       R"({"complete":true,"changes":[{"path":"a.rs","changeType":"update","moveTo":null,"oldLines":["x"],)"
       R"("newLines":["y","z"],"hunks":3},{"path":"b.rs","changeType":"add","oldLines":[],"newLines":["fn main() {}"]}],)"
       R"("patch":"*** Begin Patch","toolId":"c","turnId":"u","threadId":"t","seq":9})",
       R"({"threadId":"t","turnId":"u","toolId":"c","patch":"*** Begin Patch","changes":[{"path":"a.rs",)"
       R"("changeType":"update","oldLines":["x"],"newLines":["y","z"]},{"path":"b.rs","changeType":"add",)"
       R"("oldLines":[],"newLines":["fn main() {}"]}],"complete":true})"},
      {"move and an unusual change type",
       R"({"threadId":"t","turnId":"u","toolId":"c","patch":"p","changes":[{"path":"a","changeType":"rename",)"
       R"("moveTo":"b","oldLines":[],"newLines":[]}],"complete":false})",
       R"({"threadId":"t","turnId":"u","toolId":"c","patch":"p","changes":[{"path":"a","changeType":"rename",)"
       R"("moveTo":"b","oldLines":[],"newLines":[]}],"complete":false})"},
  };
  for (const Case& c : cases) {
    const PatchProgress progress = from_json_text<PatchProgress>(c.text);
    EXPECT_EQ(to_json_string(progress), c.written) << c.name;
    // Reading the written text must give an equal value, which shows that leaving out an unset
    // moveTo loses nothing.
    EXPECT_EQ(from_json_text<PatchProgress>(c.written), progress) << c.name;
  }
  // These two checks pick rows by index, so reordering the table above would make them test the
  // wrong text.
  const PatchProgress moved = from_json_text<PatchProgress>(cases[2].text);
  EXPECT_EQ(moved.changes[0].move_to, "b");
  EXPECT_FALSE(from_json_text<PatchProgress>(cases[1].text).changes[0].move_to);
}

TEST(PatchProgress, Refusals) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // An empty patch string or changes list is accepted, but its key must be present; neither has a
  // default. Values are not converted either: "yes" is no boolean and 1 is no line of text. Errors
  // inside a change name just the field, without its position in the list. A repeated key is
  // refused even when both values agree.
  const Case cases[] = {
      {"no complete", R"({"threadId":"t","turnId":"u","toolId":"c","patch":"","changes":[]})", "missing field `complete`"},
      {"no changes", R"({"threadId":"t","turnId":"u","toolId":"c","patch":"","complete":true})", "missing field `changes`"},
      {"no patch", R"({"threadId":"t","turnId":"u","toolId":"c","changes":[],"complete":true})", "missing field `patch`"},
      {"complete as text", R"({"threadId":"t","turnId":"u","toolId":"c","patch":"","changes":[],"complete":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"change without new lines",
       R"({"threadId":"t","turnId":"u","toolId":"c","patch":"","changes":[{"path":"a","changeType":"add","oldLines":[]}],"complete":true})",
       "missing field `newLines`"},
      {"change without type",
       R"({"threadId":"t","turnId":"u","toolId":"c","patch":"","changes":[{"path":"a","oldLines":[],"newLines":[]}],"complete":true})",
       "missing field `changeType`"},
      {"line that is not text",
       R"({"threadId":"t","turnId":"u","toolId":"c","patch":"","changes":[{"path":"a","changeType":"add","oldLines":[1],"newLines":[]}],"complete":true})",
       "invalid type: integer `1`, expected a string"},
      {"key twice", R"({"threadId":"t","threadId":"t","turnId":"u","toolId":"c","patch":"","changes":[],"complete":true})",
       "duplicate field `threadId`"},
  };
  // The row name is added to the output because several texts differ in one key and are hard to
  // tell apart.
  for (const Case& c : cases) EXPECT_EQ(read_error<PatchProgress>(c.text), c.error) << c.name;
}

}  // namespace
}  // namespace kelvo_api::patch_progress
