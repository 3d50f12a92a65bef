// Mangled agent text never crashes the document and a failed block leaves
// it exactly as it was.
#include <gtest/gtest.h>

#include <random>

#include "kelvo_a2ui/document.hpp"
#include "kelvo_a2ui/json_text.hpp"
#include "kelvo_base/error.hpp"

namespace kelvo_a2ui::document {
namespace {

// Flattens ids, components, data and local edits into one string, so that a change to any of them
// shows up in a plain comparison.
std::string snapshot(const Document& d) {
  std::string out;
  for (const Surface& s : d.surfaces()) {
    out += s.id + "|" + json_text::compact(Json(s.components)) + "|" + json_text::compact(s.model.data) + "|";
    for (const auto& [key, value] : s.edits) out += key.first + key.second + json_text::compact(value);
    out += "\n";
  }
  return out;
}

TEST(HostileText, MutatedBlocksFailCleanly) {
  const std::string seed =
      R"({"version":"1.0","createSurface":{"surfaceId":"s","components":[{"id":"root","component":"Column",)"
      R"("children":["a","b"]},{"id":"a","component":"Text","text":{"@call":"formatString","args":{"value":"${x}"}}},)"
      R"({"id":"b","component":"List","children":{"componentId":"a","path":"/items"}}],"dataModel":{"items":[1,2]}}})"
      R"( {"version":"1.0","updateDataModel":{"surfaceId":"s","path":"/items/0","value":null}})";
  // Characters that matter to JSON, paths and numbers, plus two bytes that are not valid UTF-8 by
  // themselves.
  const char alphabet[] = "{}[]\":,/~@$\\ 0123456789-+.eEtrufalsn\x80\xff";
  // The fixed seed repeats the same mutations on each run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  int applied = 0;
  for (int round = 0; round < 3000; ++round) {
    Document d;
    // Gives the document a surface and some data of its own, so there is earlier state that a
    // failed block could damage.
    d.append_json(R"({"version":"1.0","createSurface":{"surfaceId":"base"}})", false);
    d.surfaces()[0].set_data("/kept", Json(1));
    std::string before = snapshot(d);
    std::string text = seed;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        // The - 1 leaves out the string's terminating zero.
        case 0: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: text.erase(at, 1 + rng() % 8); break;
        default: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
      }
      // The next edit takes a remainder by text.size(), which must not be zero.
      if (text.empty()) text = "x";
    }
    bool partial = rng() % 2 == 0;
    try {
      std::size_t used = d.append_json(text, partial);
      EXPECT_LE(used, text.size());
      if (used > 0) ++applied;
    } catch (const kelvo_base::Error&) {
      // Only kelvo_base::Error counts as a clean failure; another exception type would fail the
      // test.
      EXPECT_EQ(snapshot(d), before) << text;
    }
  }
  // Without this the test would also pass if no mutated block were ever applied.
  EXPECT_GT(applied, 0);
}

}  // namespace
}  // namespace kelvo_a2ui::document
