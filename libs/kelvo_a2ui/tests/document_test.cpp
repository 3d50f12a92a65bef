/*
 * Drives a Document with blocks of JSON operations and checks the surfaces that result. Small
 * helpers build the operations as text, and append_json either applies a block and returns the
 * bytes it used, or throws and leaves the surfaces as they were. User input takes another route:
 * edit and set_data change a Surface directly, props lays the local values over the component, and
 * event builds the action message. After an append the tests fetch surfaces()[0] again instead of
 * using an earlier reference.
 */
#include "kelvo_a2ui/document.hpp"

#include <gtest/gtest.h>

#include "kelvo_a2ui/json_text.hpp"
#include "kelvo_base/testing/errors.hpp"

namespace kelvo_a2ui::document {
namespace {

using kelvo_base::parse_json;
using kelvo_base::testing::error_of;

// Pastes name and payload in without escaping, so the payload must already be valid JSON.
std::string op(const std::string& name, const std::string& payload) {
  return R"({"version":"1.0",")" + name + R"(":)" + payload + "}";
}
// extra goes inside the object right after surfaceId, so it has to begin with a comma.
std::string create(const std::string& id, const std::string& extra = "") {
  return op("createSurface", R"({"surfaceId":")" + id + "\"" + extra + "}");
}
std::string components(const std::string& id, const std::string& list) {
  return op("updateComponents", R"({"surfaceId":")" + id + R"(","components":)" + list + "}");
}
// value is raw JSON: a string needs its own quotes, while path gets them here.
std::string data(const std::string& id, const std::string& path, const std::string& value) {
  return op("updateDataModel", R"({"surfaceId":")" + id + R"(","path":")" + path + R"(","value":)" + value + "}");
}

// A document with one surface "s" holding a text field bound or not.
Document form() {
  // The components cover three cases: name is bound to an absolute path, note has no bound value,
  // and row is bound to a relative path that needs a scope.
  Document d;
  d.append_json(create("s", R"(,"sendDataModel":true)") +
                    components("s", R"([{"id":"root","component":"Column","children":["name","note"]},
                        {"id":"name","component":"TextField","value":{"@path":"/form/name"}},
                        {"id":"note","component":"TextField","label":"Note"},
                        {"id":"row","component":"TextField","value":{"@path":"item"}}])") +
                    data("s", "/form", R"({"name":"init"})"),
                false);
  return d;
}

TEST(DocumentAppend, BlocksApplyWholeOrNotAtAll) {
  Document d;
  // Blank text is not an error; it uses no bytes and creates nothing.
  EXPECT_EQ(d.append_json("  \n ", false), 0u);
  EXPECT_TRUE(d.surfaces().empty());

  std::string first = create("a");
  std::string second = create("b");
  // One whole operation, a space, and the first 20 characters of the next, as when text arrives in
  // pieces.
  std::string cut = first + " " + second.substr(0, 20);
  // Without the partial flag the unfinished tail fails the block, and the complete first operation
  // is dropped with it.
  EXPECT_EQ(error_of([&] { d.append_json(cut, false); }).substr(0, 15), "incomplete JSON");
  EXPECT_TRUE(d.surfaces().empty());
  // With the flag the whole operation is applied. The count stops at its end and excludes the
  // space, so the caller must keep everything from that offset.
  EXPECT_EQ(d.append_json(cut, true), first.size());
  ASSERT_EQ(d.surfaces().size(), 1u);
  // The unused tail plus the missing remainder completes the second operation; its leading space
  // now counts as used.
  std::string rest = cut.substr(first.size()) + second.substr(20);
  EXPECT_EQ(d.append_json(rest, true), rest.size());
  EXPECT_EQ(d.surfaces().size(), 2u);

  // A bad operation after good ones leaves everything as it was.
  EXPECT_EQ(error_of([&] { d.append_json(create("c") + create("a"), false); }), "duplicate surface a");
  EXPECT_EQ(d.surfaces().size(), 2u);
  EXPECT_EQ(error_of([&] { d.append_json(create("c") + "{nope", false); }).substr(0, 12), "syntax error");
  EXPECT_EQ(d.surfaces().size(), 2u);
  EXPECT_EQ(error_of([&] { d.append_json(components("zz", R"([{"id":"x","component":"Text"}])"), false); }),
            "unknown surface zz");
  EXPECT_EQ(error_of([&] { d.append_json(op("deleteSurface", R"({"surfaceId":"zz"})"), false); }),
            "cannot delete unknown surface");

  // Creating and deleting can share a block. Removing a leaves the others in the order they were
  // created.
  d.append_json(create("c") + op("deleteSurface", R"({"surfaceId":"a"})"), false);
  ASSERT_EQ(d.surfaces().size(), 2u);
  EXPECT_EQ(d.surfaces()[0].id, "b");
  EXPECT_EQ(d.surfaces()[1].id, "c");
}

TEST(DocumentAppend, BlockAndOperationLimits) {
  Document d;
  // Spaces isolate the size check: a block of exactly MAX_BLOCK bytes passes and one more byte
  // fails, though neither holds an operation.
  std::string exactly(MAX_BLOCK, ' ');
  EXPECT_EQ(d.append_json(exactly, false), 0u);
  EXPECT_EQ(error_of([&] { d.append_json(exactly + " ", false); }), "A2UI block too large");

  // 1024 operations apply; the 1025th fails the block.
  std::string list = "[";
  // Operations may also come in an array, and its elements count one by one: 32 creates here plus
  // 992 updates below make 1024.
  for (int i = 0; i < 32; ++i) list += std::string(i ? "," : "") + create("s" + std::to_string(i));
  list += "]";
  std::string ops = list;
  for (int i = 0; i < 992; ++i) ops += data("s0", "/n", std::to_string(i));
  EXPECT_EQ(d.append_json(ops, false), ops.size());
  EXPECT_EQ(d.surfaces().size(), 32u);
  Document e;
  EXPECT_EQ(error_of([&] { e.append_json(ops + data("s0", "/n", "0"), false); }), "too many operations");
  // The 32 surfaces created before the failing operation are not kept.
  EXPECT_TRUE(e.surfaces().empty());

  // The surface limit is tested before the duplicate.
  EXPECT_EQ(error_of([&] { d.append_json(create("s0"), false); }), "too many surfaces");
  // With room for more surfaces, the duplicate itself is reported.
  Document f;
  f.append_json(create("x"), false);
  EXPECT_EQ(error_of([&] { f.append_json(create("x"), false); }), "duplicate surface x");
}

TEST(DocumentUpdate, ComponentKindsCatalogsAndCounts) {
  Document d;
  // std names no catalog and gets the default rules; basic names the basic catalog, where a button
  // may use action.
  d.append_json(create("std") + create("basic", R"(,"catalogId":"https://a2ui.org/specification/v1_0/catalogs/basic/catalog.json")"),
                false);
  std::string button = R"([{"id":"b","component":"Button","action":{"event":{"name":"go"}}}])";
  EXPECT_EQ(d.append_json(components("basic", button), false) > 0, true);
  EXPECT_EQ(error_of([&] { d.append_json(components("std", button), false); }), "standardUI buttons use onClick");
  // Adding onClick beside action is refused even on the basic surface.
  EXPECT_EQ(error_of([&] {
              d.append_json(components("basic", R"([{"id":"b","component":"Button","action":{"event":{"name":"go"}},
                  "onClick":{"event":{"name":"go"}}}])"),
                            false);
            }),
            "standardUI buttons use onClick");
  // The component's own catalogId wins over "@catalogId", which wins over the surface's.
  EXPECT_GT(d.append_json(components("std", R"([{"id":"b","component":"Button","action":{"event":{"name":"go"}},
      "@catalogId":"https://a2ui.org/specification/v1_0/catalogs/basic/catalog.json"}])"),
                          false),
            0u);
  EXPECT_EQ(error_of([&] {
              d.append_json(components("basic", R"([{"id":"b","component":"Button","action":{"event":{"name":"go"}},
                  "catalogId":"copilotkit/standard@1","@catalogId":"https://a2ui.org/specification/v1_0/catalogs/basic/catalog.json"}])"),
                            false);
            }),
            "standardUI buttons use onClick");
  EXPECT_EQ(error_of([&] { d.append_json(components("std", R"([{"id":"x","component":"checkbox"}])"), false); }),
            "unsupported component checkbox");

  // Makes n components with ids counting up from c followed by from, so that calls with separate
  // ranges do not replace each other's components.
  auto many = [](int from, int n) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) list += std::string(i ? "," : "") + R"({"id":"c)" + std::to_string(from + i) + R"(","component":"Text"})";
    return list + "]";
  };
  Document g;
  // The limit is on the surface's total, not on one update: 1000 + 1048 = 2048 just fits.
  g.append_json(create("s") + components("s", many(0, 1000)) + components("s", many(1000, 1048)), false);
  EXPECT_EQ(g.surfaces()[0].components.size(), 2048u);
  // c5000 is a new id, so it adds to the count instead of replacing a component.
  EXPECT_EQ(error_of([&] { g.append_json(components("s", many(5000, 1)), false); }), "too many components");
}

TEST(DocumentValidate, TreesAndSizes) {
  // Links c0 to c1 and so on; the last component points at an id that is not defined. These trees
  // have no component called root, so validation cannot depend on starting there.
  auto chain = [](int n) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) {
      list += std::string(i ? "," : "") + R"({"id":"c)" + std::to_string(i) + R"(","component":"Box","child":"c)" +
              std::to_string(i + 1) + "\"}";
    }
    return list + "]";
  };
  Document d;
  d.append_json(create("s"), false);
  EXPECT_GT(d.append_json(components("s", chain(32)), false), 0u);  // the last child is missing: fine
  Document e;
  e.append_json(create("s"), false);
  // One link more than the 32 accepted above.
  EXPECT_EQ(error_of([&] { e.append_json(components("s", chain(33)), false); }), "component tree too deep");
  EXPECT_EQ(error_of([&] { e.append_json(components("s", R"([{"id":"loop","component":"Box","child":"loop"}])"), false); }),
            "cyclic component reference at loop");
  // The cycle runs t, u, t through a child nested in tabs, so validation must follow those
  // references as well as child and children. Only the first 27 characters are compared, which
  // leaves out the id named at the end.
  EXPECT_EQ(error_of([&] {
              e.append_json(components("s", R"([{"id":"t","component":"Tabs","tabs":[{"child":"u"}]},
                  {"id":"u","component":"Box","children":["t"]}])"),
                            false);
            }).substr(0, 27),
            "cyclic component reference ");

  // The data model's compact JSON: exactly 1 MiB passes.
  Document f;
  // The wrapper {"a":""} takes 8 bytes, so this fill brings the model to exactly 1,048,576; the
  // extra x below goes over.
  std::string fill(1'048'576 - 8, 'x');  // {"a":"…"}
  EXPECT_GT(f.append_json(create("s") + data("s", "/a", "\"" + fill + "\""), false), 0u);
  EXPECT_EQ(error_of([&] { f.append_json(data("s", "/a", "\"" + fill + "x\""), false); }), "surface data too large");

  // Three surfaces of 0.9 MiB data and 0.5 MiB components each: 4.2 MiB.
  Document g;
  // Each surface holds about 1.44 million bytes and stays under its own data limit. Two come to
  // 2.9 million and fit; a third makes 4.33 million, so only the shared budget can refuse it.
  std::string text(500'000, 't');
  std::string block;
  for (int i = 0; i < 3; ++i) {
    std::string id = "s" + std::to_string(i);
    block = create(id) + data(id, "/a", "\"" + std::string(943'000, 'd') + "\"") +
            components(id, R"([{"id":"t","component":"Text","text":")" + text + R"("}])");
    ASSERT_GT(g.append_json(block, false), 0u) << i;
    // Only s0 and s1 are added here; the third surface is sent below, where it must fail.
    if (i == 1) break;
  }
  EXPECT_EQ(error_of([&] {
              g.append_json(create("s2") + data("s2", "/a", "\"" + std::string(943'000, 'd') + "\"") +
                                components("s2", R"([{"id":"t","component":"Text","text":")" + text + R"("}])"),
                            false);
            }),
            "surface budget exceeded");
  EXPECT_EQ(g.surfaces().size(), 2u);
}

TEST(SurfaceEdit, LocalValuesAndBoundWrites) {
  Document d = form();
  Surface& s = d.surfaces()[0];
  // touched turns true only once the user has changed something under this component and scope.
  EXPECT_FALSE(s.touched("note", ""));
  s.edit("note", "", "value", Json("typed"));
  s.edit("note", "", "open", Json(true));
  EXPECT_TRUE(s.touched("note", ""));
  // note has no bound value, so its changes are stored in edits under the component id and scope.
  EXPECT_EQ(json_text::compact(s.edits.at({"note", ""})), R"({"value":"typed","open":true})");
  EXPECT_EQ(json_text::compact(*s.props("note", "")), R"({"id":"note","component":"TextField","label":"Note","value":"typed","open":true})");

  s.edit("name", "", "value", Json("Ann"));
  // value is bound to /form/name, so the text goes to the data model and the local entry stays
  // empty.
  EXPECT_EQ(json_text::compact(s.edits.at({"name", ""})), "{}");
  EXPECT_EQ(s.model.data["form"]["name"], Json("Ann"));
  s.edit("name", "", "value", Json("Bo"));
  EXPECT_EQ(s.model.data["form"]["name"], Json("Bo"));
  EXPECT_EQ((*s.props("name", ""))["value"], Json("Bo"));

  s.edit("row", "/rows/3", "value", Json(1));
  // The relative path item is joined to the scope /rows/3. Missing parents are created as objects,
  // so "3" is a key here, not an array index.
  EXPECT_EQ(s.model.data["rows"]["3"]["item"], Json(1));
  EXPECT_EQ(error_of([&] { s.edit("ghost", "", "value", Json(1)); }), "missing component");
  // Reading an unknown component gives nothing, while editing one throws.
  EXPECT_EQ(s.props("ghost", ""), std::nullopt);

  // The agent's later update does not overwrite what the user typed.
  d.append_json(data("s", "/form", R"({"name":"agent","age":3})"), false);
  // Only the name the user typed is protected; age from the same update is still applied.
  EXPECT_EQ(json_text::compact(d.surfaces()[0].model.data["form"]), R"({"name":"Bo","age":3})");
}

TEST(SurfaceEdit, InputLimit) {
  Document d = form();
  Surface& s = d.surfaces()[0];
  // {"value":"…"} is 12 bytes around the text; the key adds "note" and "".
  std::size_t room = INPUT_LIMIT - 4 - 12;
  s.edit("note", "", "value", Json(std::string(room, 'x')));
  EXPECT_EQ(s.input_size(), INPUT_LIMIT);
  EXPECT_EQ(error_of([&] { s.edit("note", "", "value", Json(std::string(room + 1, 'x'))); }), "surface input too large");
  // The refused edit left the earlier value in place.
  EXPECT_EQ(s.edits.at({"note", ""})["value"].get_string().size(), room);
}

TEST(SurfaceEdit, ReplacedComponentsAndRemovedElementsPruneLocalValues) {
  Document d = form();
  // Three local values, so that the update below can treat each differently: value becomes bound,
  // placeholder stays a plain property, and label is missing from the new definition.
  d.surfaces()[0].edit("note", "", "value", Json("v"));
  d.surfaces()[0].edit("note", "", "placeholder", Json("p"));
  d.surfaces()[0].edit("note", "", "label", Json("l"));
  // Same kind: a now-bound property and a dropped one go, the rest stays.
  d.append_json(components("s", R"([{"id":"note","component":"TextField","value":{"@path":"/v"},"placeholder":"x"}])"),
                false);
  EXPECT_EQ(json_text::compact(d.surfaces()[0].edits.at({"note", ""})), R"({"placeholder":"p"})");
  // Another kind: everything goes.
  d.append_json(components("s", R"([{"id":"note","component":"TextArea"}])"), false);
  EXPECT_FALSE(d.surfaces()[0].touched("note", ""));

  Document e = form();
  Surface& s = e.surfaces()[0];
  // The scopes are paths of array elements, so these local values must move or vanish with their
  // elements.
  for (int i = 0; i < 3; ++i) s.edit("note", "/items/" + std::to_string(i), "value", Json(i));
  e.append_json(data("s", "/items", "[1,2,3]"), false);
  e.append_json(data("s", "/items/1", "null"), false);  // the agent removes with null
  Surface& t = e.surfaces()[0];
  EXPECT_EQ(json_text::compact(t.model.data["items"]), "[1,3]");
  // Removing element 1 dropped its local value and moved that of element 2 down, so the 2 typed at
  // /items/2 is now found at /items/1.
  EXPECT_EQ(t.edits.at({"note", "/items/1"})["value"], Json(2));
  EXPECT_EQ(t.edits.at({"note", "/items/0"})["value"], Json(0));
  EXPECT_EQ(t.edits.size(), 2u);

  // The user's set_data writes null as null and removes only on request.
  t.set_data("/items/0", Json());
  // A null keeps the element's slot, so the array length and the local values' scopes do not
  // change.
  EXPECT_EQ(json_text::compact(t.model.data["items"]), "[null,3]");
  t.set_data("/items/0", std::nullopt);
  EXPECT_EQ(json_text::compact(t.model.data["items"]), "[3]");
  EXPECT_EQ(t.edits.size(), 1u);
  // Removing element 0 shifts the value 2 down once more, from /items/1 to /items/0.
  EXPECT_EQ(t.edits.at({"note", "/items/0"})["value"], Json(2));
}

TEST(SurfaceEvent, ActionMessages) {
  Document d = form();
  d.append_json(data("s", "/user", R"({"id":7})"), false);
  const Surface& s = d.surfaces()[0];
  // A fixed moment with 123 ms makes the whole message, timestamp included, comparable as text.
  auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  // The context's @path is replaced by the data it points to, so who becomes {"id":7}.
  Action a = s.event("root", "", parse_json(R"({"name":"save","context":{"who":{"@path":"/user"}},"userMessage":"Saved"})"), now);
  EXPECT_EQ(json_text::compact(a.message),
            R"({"version":"1.0","action":{"name":"save","surfaceId":"s","sourceComponentId":"root",)"
            R"("timestamp":"2023-11-14T22:13:20.123Z","context":{"who":{"id":7}},"userMessage":"Saved"}})");
  // form() created the surface with sendDataModel, so the action carries the data model; the plain
  // surface below does not.
  ASSERT_TRUE(a.data_model);
  EXPECT_EQ((*a.data_model)["user"]["id"], Json(7));

  Action b = s.event("root", "", parse_json(R"({"name":"go"})"), now);
  // A missing context becomes an empty object, while one of the wrong type is refused below.
  EXPECT_EQ(b.message["action"]["context"], Json::object());
  EXPECT_EQ(error_of([&] { s.event("root", "", parse_json(R"({"name":""})")); }), "action needs a name");
  EXPECT_EQ(error_of([&] { s.event("root", "", parse_json(R"({"context":{}})")); }), "action needs a name");
  EXPECT_EQ(error_of([&] { s.event("root", "", parse_json(R"({"name":"x","context":[1]})")); }),
            "expected event context object");

  Document plain;
  plain.append_json(create("p"), false);
  EXPECT_FALSE(plain.surfaces()[0].event("x", "", parse_json(R"({"name":"go"})")).data_model);
  // One millisecond before the epoch must round down to the previous second, giving .999 and not a
  // negative fraction.
  EXPECT_EQ(utc_timestamp(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))),
            "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace kelvo_a2ui::document
