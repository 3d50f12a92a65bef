// The native surface's saved location form and its input channel.
#include <gtest/gtest.h>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_tui/app/surface.hpp"

namespace {

using namespace kelvo_tui::app;

// Each location must print to exactly this text, key order included, and parse back to an equal
// value. A Roadmap with no path is written with an explicit null.
TEST(NativeTabLocation, JsonFormsAndRefusals) {
  const std::pair<NativeTabLocation, std::string> forms[] = {
      {native_tab_location::Thread{}, R"({"view":"thread"})"},
      {native_tab_location::Team{"t1", "m1"}, R"({"view":"team","team_id":"t1","member_id":"m1"})"},
      {native_tab_location::Roadmap{}, R"({"view":"roadmap","path":null})"},
      {native_tab_location::Roadmap{std::filesystem::path("/r/plan.md")}, R"({"view":"roadmap","path":"/r/plan.md"})"},
  };
  for (const auto& [location, text] : forms) {
    EXPECT_EQ(kelvo_base::to_json_string(native_tab_location_to_json(location)), text);
    EXPECT_EQ(native_tab_location_from_json(kelvo_base::parse_json(text)), location) << text;
  }
  // A missing path reads the same as null, so reading accepts one form more than writing produces.
  EXPECT_EQ(native_tab_location_from_json(kelvo_base::parse_json(R"({"view":"roadmap"})")),
            NativeTabLocation(native_tab_location::Roadmap{}));
  // A team without its member_id, an object with no view, an unknown view and an array must all
  // throw, not fall back to a default tab.
  for (const char* bad : {R"({"view":"team","team_id":"t1"})", R"({})", R"({"view":"desk"})", R"([1])"}) {
    EXPECT_THROW(native_tab_location_from_json(kelvo_base::parse_json(bad)), kelvo_base::JsonError) << bad;
  }
}

TEST(NativeSurfaceInput, IdleThenInputThenClosedAndEveryPublicationWakes) {
  kelvo_base::Runtime runtime;
  auto [surface, view, input] = NativeSurface::create();
  EXPECT_FALSE(*view.borrow());
  auto idle = runtime.block_on(surface.next_input(std::chrono::milliseconds(5)));
  EXPECT_FALSE(idle);
  EXPECT_FALSE(surface.input_closed());
  input.send(native_input::Submit{});
  auto got = runtime.block_on(surface.next_input(std::chrono::seconds(5)));
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<native_input::Submit>(*got));
  { auto dropped = std::move(input); }
  // The sender died with the inner scope. An empty result alone could also be a time-out, as in
  // the idle wait above, so input_closed has to tell the two apart.
  EXPECT_FALSE(runtime.block_on(surface.next_input(std::chrono::seconds(5))));
  EXPECT_TRUE(surface.input_closed());

  // The branch is set on the surface, not in the state, yet the published view must carry it.
  surface.branch = "main";
  NativeViewState state;
  state.title = "t";
  surface.publish(state);
  EXPECT_TRUE(view.has_changed());
  EXPECT_EQ((*view.borrow_and_update())->branch, "main");
  // Publishing an equal state again must still count as a change.
  surface.publish(state);
  EXPECT_TRUE(view.has_changed());
}

}  // namespace
