/*
 * Checks how a surface's data takes writes from two sides, the user and the agent, without the
 * agent overwriting what the user entered. A user write changes the data and records its path; an
 * agent patch is then fitted around the recorded paths. Removing an array element shifts later
 * indices, so recorded paths have to be renumbered with it, and arrays the user removed from are
 * remembered separately. The plain write function beneath this follows JSON Pointer paths and
 * knows nothing of either side.
 */
#include "kelvo_a2ui/model.hpp"

#include <gtest/gtest.h>

#include "kelvo_a2ui/json_text.hpp"
#include "kelvo_base/testing/errors.hpp"

namespace kelvo_a2ui::model {
namespace {

using kelvo_base::parse_json;
using kelvo_base::testing::error_of;

std::string text(const Json& v) { return json_text::compact(v); }

// Starts from data with no recorded user paths, so the agent may change anything until the test
// calls user_write.
Model with(const char* data) {
  Model m;
  m.data = parse_json(data);
  return m;
}

TEST(ModelWrite, PointerRules) {
  // One row runs one write on fresh data. The result column holds either the data afterwards or
  // the error message, so both outcomes share one comparison.
  struct Case {
    const char* data;
    const char* path;
    const char* value;  // nullptr: remove
    const char* result;  // data afterwards, or the error
  };
  // Missing or null parents become objects, even before a numeric segment: "/a/0" on {} makes the
  // key "0", not an array. In an existing array an index equal to the length appends, as "-" does,
  // but removing there fails. Removing "a" from a, b, c leaves c before b, so member order is not
  // kept on removal. An empty path means the root, which has to stay an object; removing it leaves
  // {}.
  const Case cases[] = {
      {"{}", "/a/b", "1", R"({"a":{"b":1}})"},
      {"{}", "/a/0", "1", R"({"a":{"0":1}})"},
      {R"({"a":null})", "/a/0", "1", R"({"a":{"0":1}})"},
      {R"({"a":1,"b":2,"c":3})", "/a", nullptr, R"({"c":3,"b":2})"},
      {R"({"a":1})", "/x/y", nullptr, R"({"a":1})"},
      {R"({"s":"t"})", "/s/t", "1", "path traverses a scalar"},
      {R"({"l":[1,2]})", "/l/01", "1", "invalid array index"},
      {R"({"l":[1,2]})", "/l/+1", "1", "invalid array index"},
      {R"({"l":[[1]]})", "/l/-/0", "1", "invalid digit found in string"},
      {R"({"l":[1,2]})", "/l/", "1", "cannot parse integer from empty string"},
      {R"({"l":[1,2]})", "/l/99999999999999999999", "1", "number too large to fit in target type"},
      {R"({"l":[1,2]})", "/l/2", "3", R"({"l":[1,2,3]})"},
      {R"({"l":[1,2]})", "/l/-", "3", R"({"l":[1,2,3]})"},
      {R"({"l":[1,2]})", "/l/2", nullptr, "array index out of range"},
      {R"({"l":[1,2]})", "/l/3", "3", "array index out of range"},
      {R"({"l":[1,2,3]})", "/l/0", nullptr, R"({"l":[2,3]})"},
      {R"({"a":1})", "", "[]", "surface data root must be an object"},
      {R"({"a":1})", "", nullptr, "{}"},
      {R"({"a":1})", "a", "1", "expected absolute JSON Pointer"},
      {R"({})", "/a~1b/c~0d", "1", R"({"a/b":{"c~d":1}})"},
  };
  for (const Case& c : cases) {
    Json data = parse_json(c.data);
    // An empty Change means removal, which keeps it apart from writing a JSON null.
    Change change = c.value ? Change(parse_json(c.value)) : Change();
    std::string got;
    try {
      write(data, c.path, change);
      got = text(data);
    } catch (const kelvo_base::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.data << " " << c.path;
  }
  // 32 segments are accepted and a 33rd is refused. The last check has one segment only but 4,097
  // characters, and length is reported with the same message as depth.
  std::string deep;
  for (int i = 0; i < 32; ++i) deep += "/a";
  Json data = Json::object();
  EXPECT_NO_THROW(write(data, deep, Json(1)));
  EXPECT_EQ(error_of([&] { write(data, deep + "/a", Json(1)); }), "data path too deep");
  EXPECT_EQ(error_of([&] { write(data, "/" + std::string(4096, 'x'), Json(1)); }), "data path too deep");
}

// (data, user writes, agent op) -> (data, written, reshaped)
TEST(ModelPatch, UserWritesSurviveAgentUpdates) {
  struct Case {
    const char* data;
    const char* user_path;
    const char* user_value;
    const char* agent_path;
    const char* agent_value;  // nullptr: remove
    const char* result;
  };
  // The result column also pins member order: values restored into an object the agent sent come
  // after its own members unless it already had that key.
  const Case cases[] = {
      // The parent is replaced around the user's value.
      {R"({"form":{"name":""}})", "/form/name", R"("Ann")", "/form", R"({"name":"Bob","age":3})",
       R"({"form":{"name":"Ann","age":3}})"},
      // At or below a user-written path: dropped.
      {R"({"form":{}})", "/form/name", R"("Ann")", "/form/name", R"("Bob")", R"({"form":{"name":"Ann"}})"},
      {R"({"form":{}})", "/form/name", R"("Ann")", "/form/name/first", R"("Bob")", R"({"form":{"name":"Ann"}})"},
      {R"({"form":{}})", "/form/name", R"("Ann")", "/form/other", "1", R"({"form":{"name":"Ann","other":1}})"},
      // An array on the way keeps its old value whole.
      {R"({"items":[{"done":false}]})", "/items/0/done", "true", "/items", R"([{"done":false},{"done":false}])",
       R"({"items":[{"done":true}]})"},
      // A scalar where an object held user values is undone at that object.
      {R"({"form":{"name":""}})", "/form/name", R"("Ann")", "/form", R"("gone")", R"({"form":{"name":"Ann"}})"},
      // The whole data through "/".
      {R"({"form":{"name":""}})", "/form/name", R"("Ann")", "/", R"({"x":1})", R"({"x":1,"form":{"name":"Ann"}})"},
      // A removal over user values changes nothing.
      {R"({"form":{"name":""}})", "/form/name", R"("Ann")", "/form", nullptr, R"({"form":{"name":"Ann"}})"},
  };
  for (const Case& c : cases) {
    // The user's write has to come first, since the patch can only protect paths that are already
    // recorded.
    Model m = with(c.data);
    m.user_write(c.user_path, parse_json(c.user_value));
    m.patch(c.agent_path, c.agent_value ? Change(parse_json(c.agent_value)) : Change());
    EXPECT_EQ(text(m.data), c.result) << c.agent_path;
    // An agent update leaves the recorded paths as they were, whether it was applied, merged or
    // dropped.
    EXPECT_EQ(m.written, std::set<std::string>{c.user_path});
  }
}

TEST(ModelPatch, UserRemovalRenumbersAndReshapes) {
  Model m = with(R"({"items":[{"x":0},{"x":1},{"x":2}],"other":[0,1,2,3]})");
  m.user_write("/items/0/x", Json(10));
  m.user_write("/items/1/x", Json(11));
  m.user_write("/items/2/x", Json(12));
  m.user_write("/other/3", Json(13));
  // Removing index 1 forgets "/items/1/x", turns "/items/2/x" into "/items/1/x" and leaves
  // "/items/0/x" and "/other/3" alone. The returned Removal names the array and the index, so that
  // a caller can renumber paths of its own.
  std::optional<Removal> r = m.user_write("/items/1", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Removal{"/items", 1}));
  EXPECT_EQ(m.written, (std::set<std::string>{"/items/0/x", "/items/1/x", "/other/3"}));
  // The array itself is remembered, because after the user's removal the agent's indices no longer
  // describe the same elements.
  EXPECT_EQ(m.reshaped, std::set<std::string>{"/items"});
  EXPECT_EQ(text(m.data), R"({"items":[{"x":10},{"x":12}],"other":[0,1,2,13]})");

  // The reshaped array comes back whole; an update inside an element that
  // holds no user value applies.
  m.patch("/items", parse_json(R"([{"x":0}])"));
  EXPECT_EQ(text(m.data["items"]), R"([{"x":10},{"x":12}])");
  // The path "/items/0/name" is a sibling of the user's "/items/0/x", neither at nor below it, so
  // this update goes through.
  m.patch("/items/0/name", Json("n"));
  EXPECT_EQ(text(m.data["items"]), R"([{"x":10,"name":"n"},{"x":12}])");

  // An agent removal of an array element renumbers the user's paths.
  Model a = with(R"({"l":[0,1,2]})");
  // The user's 5 sits at index 2; once the agent removes index 0, both the value and its recorded
  // path move to index 1.
  a.user_write("/l/2", Json(5));
  EXPECT_EQ(a.patch("/l/0", std::nullopt), (Removal{"/l", 0}));
  EXPECT_EQ(text(a.data), R"({"l":[1,5]})");
  EXPECT_EQ(a.written, std::set<std::string>{"/l/1"});
}

TEST(ModelUserWrite, AppendRemembersIndexAndLimitIsAllOrNothing) {
  Model m = with(R"({"items":[1,2,3]})");
  // The "-" is resolved to the index it gets, 3, before it is recorded. Kept as "-", the path
  // would point past the end after the write.
  m.user_write("/items/-", Json(4));
  EXPECT_EQ(m.written, std::set<std::string>{"/items/3"});
  // A parent write forgets the paths below it.
  m.user_write("/items", Json::array());
  EXPECT_EQ(m.written, std::set<std::string>{"/items"});

  Model big;
  // The text has 1,048,560 characters, so with the 8 bytes around it the data is 1,048,568 bytes.
  big.user_write("/a", Json(std::string(1'048'576 - 16, 'x')));  // {"a":"..."} is 8 bytes more
  EXPECT_EQ(json_text::compact(big.data).size(), 1'048'568u);
  Json before = big.data;
  // The second member would add 16 bytes, a comma, the key, a colon and the quoted text, for
  // 1,048,584 in total. A refused write must leave both the data and the recorded paths as they
  // were.
  EXPECT_EQ(error_of([&] { big.user_write("/b", Json("123456789")); }), "surface data too large");
  EXPECT_EQ(big.data, before);
  EXPECT_EQ(big.written, std::set<std::string>{"/a"});
}

TEST(ModelRemoval, Rebase) {
  Removal r{"/items", 1};
  // Paths at or inside the removed element have no new place and give no value; an index above the
  // removed one drops by one, and a lower one stays.
  EXPECT_EQ(r.rebase("/items/1/x"), std::nullopt);
  EXPECT_EQ(r.rebase("/items/1"), std::nullopt);
  EXPECT_EQ(r.rebase("/items/2/x"), "/items/1/x");
  EXPECT_EQ(r.rebase("/items/0/x"), "/items/0/x");
  EXPECT_EQ(r.rebase("/items/name"), "/items/name");
  // The array path has to match whole segments: "/itemsx" merely begins with the same letters and
  // is left unchanged.
  EXPECT_EQ(r.rebase("/itemsx/3"), "/itemsx/3");
  EXPECT_EQ(r.rebase("/other/3"), "/other/3");
  EXPECT_EQ(error_of([] { Model::removal(parse_json(R"({"l":[1]})"), "/l/x", std::nullopt); }),
            "invalid digit found in string");
  // This lookup reads "+1" as index 1, although write refuses the same segment as an invalid array
  // index.
  EXPECT_EQ(Model::removal(parse_json(R"({"l":[1,2]})"), "/l/+1", std::nullopt), (Removal{"/l", 1}));
}

}  // namespace
}  // namespace kelvo_a2ui::model
