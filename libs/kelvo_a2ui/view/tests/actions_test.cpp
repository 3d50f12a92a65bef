/*
 * Drives buttons, links, forms, follow-ups and list items through a Harness that draws a surface
 * from JSON, clicks elements by id and records the actions, opened links and clipboard text that
 * result. Buttons share the id "activate", so the tests address them by their position in drawing
 * order. A click acts on the last drawn frame, so a test that changes data directly must draw
 * again before it clicks. Errors appear in view->error() and stay there until a later deed
 * replaces or clears them.
 */
#include <gtest/gtest.h>

#include "kelvo_a2ui/view/tests/support.hpp"

namespace kelvo_a2ui::view_test {
namespace {

using render::actions::web_url;

// Accepted links come back normalized: scheme and host in lower case and "/" for an empty path,
// while query and fragment are kept.
TEST(ActionLinks, OnlyHttpAndHttpsWithAHostAndNoUserInformation) {
  EXPECT_EQ(web_url("HTTPS://Example.COM"), "https://example.com/");
  EXPECT_EQ(web_url("http://example.com/a?b=1#c"), "http://example.com/a?b=1#c");
  // Each entry breaks one rule: another scheme, a user name with or without password, an empty
  // host, no scheme at all, or a space in the host.
  for (const char* bad : {"ftp://example.com/", "mailto:a@example.com", "https://user@example.com/",
                          "https://user:pw@example.com/", "javascript:alert(1)", "https:///path", "example.com",
                          "data:image/png;base64,AAAA", "https://exa mple.com/"}) {
    EXPECT_EQ(web_url(bad), std::nullopt) << bad;
  }
}

// A button of each kind, for the looks and availability rules.
TEST(ActionButtons, LooksFollowColourVariantAndAvailability) {
  Harness h(Harness::surface(R"([{"id":"root","component":"Column","children":["d","s","sec","bl","off","load","chk","str"]},
      {"id":"d","component":"Button","label":"D","color":"danger"},
      {"id":"s","component":"Button","label":"S","color":"danger","variant":"soft"},
      {"id":"sec","component":"Button","label":"Sec","color":"secondary"},
      {"id":"bl","component":"Button","label":"Bl","variant":"borderless"},
      {"id":"off","component":"Button","label":"Off","disabled":true},
      {"id":"load","component":"Button","label":"Load","loading":true},
      {"id":"chk","component":"Button","label":"Chk","checks":[{"condition":false,"message":"no"}]},
      {"id":"str","component":"Button","label":"Str","disabled":"true"}])"));
  // The index follows the root's "children" list, so "d" is 0 and "str" is 7.
  auto button = [&](std::size_t i) { return h.one("activate", i).element; };
  render::SurfaceTheme theme;
  EXPECT_EQ(button(0)->get_style().background, render::rgba(theme.danger));
  // The soft variant overrides the danger colour, giving the same faint background as the
  // secondary button below.
  EXPECT_EQ(button(1)->get_style().background, render::tint(theme.text, 0.06f));
  EXPECT_EQ(button(1)->get_style().border_color, render::rgba(theme.border));
  EXPECT_EQ(button(2)->get_style().background, render::tint(theme.text, 0.06f));
  EXPECT_FALSE(button(3)->get_style().background);
  // Disabled, loading and a failed check all look and announce themselves the same way.
  for (std::size_t i : {4, 5, 6}) {
    EXPECT_EQ(button(i)->get_style().opacity, 0.5f) << i;
    EXPECT_EQ(button(i)->accessibility().description, "Unavailable") << i;
  }
  // Only a boolean disables a button; the string "true" leaves it fully opaque.
  EXPECT_EQ(button(7)->get_style().opacity, 1.0f);
  EXPECT_EQ(button(0)->accessibility().role, kelvo_ui::Role::Button);
  EXPECT_EQ(button(0)->accessibility().name, "D");
}

// The clicks run in order on one view, so each expected error is also the state the next click
// starts from. The indexes follow the root's "children", from "ev" at 0 to "off" at 10.
TEST(ActionDeeds, ActivateRunsTheDeclaredActionOrFallsBack) {
  Harness h(Harness::surface(R"([{"id":"root","component":"Column","children":["ev","both","set","setnull","nov","ftp","href","copy","none","fn","off"]},
      {"id":"ev","component":"Button","label":"Ev","onClick":{"event":{"name":"go","context":{"n":{"@path":"/n"}}}}},
      {"id":"both","component":"Pressable","label":"Both","onClick":{"event":{"name":"first"}},"action":{"event":{"name":"second"}}},
      {"id":"set","component":"Button","label":"Set","onClick":{"functionCall":{"@call":"setData","args":{"path":"/n","value":7}}}},
      {"id":"setnull","component":"Button","label":"SetNull","onClick":{"functionCall":{"@call":"setData","args":{"path":"/n","value":null}}}},
      {"id":"nov","component":"Button","label":"NoV","onClick":{"functionCall":{"@call":"setData","args":{"path":"/n","note":1}}}},
      {"id":"ftp","component":"Button","label":"Ftp","onClick":{"functionCall":{"@call":"openUrl","args":{"url":"ftp://x.org/"}}}},
      {"id":"href","component":"Button","label":"Href","href":"HTTPS://Example.com"},
      {"id":"copy","component":"Button","label":"Copy","copy":"copied text"},
      {"id":"none","component":"Button","label":"None"},
      {"id":"fn","component":"Button","label":"Fn","onClick":{"functionCall":{"@call":"formatDate"}}},
      {"id":"off","component":"Button","label":"Off","disabled":true,"onClick":{"event":{"name":"never"}}}])",
                             data("s", "/n", "1")));
  h.click("activate", 0);
  ASSERT_EQ(h.actions.size(), 1u);
  EXPECT_EQ(h.actions[0].message.at("action").at("name"), Json("go"));
  // The context holds the value found at "/n" at the time of the click, not the binding.
  EXPECT_EQ(h.actions[0].message.at("action").at("context").at("n"), Json(1));
  h.click("activate", 1);
  ASSERT_EQ(h.actions.size(), 2u);
  // With both members present, "onClick" is used and "action" is ignored, and only one action is
  // sent.
  EXPECT_EQ(h.actions[1].message.at("action").at("name"), Json("first"));

  h.click("activate", 2);
  EXPECT_EQ(h.model().at("n"), Json(7));
  h.click("activate", 3);
  // An explicit null is a value and is written; the next button has no "value" member at all,
  // which is an error.
  EXPECT_TRUE(h.model().at("n").is_null());
  h.click("activate", 4);
  EXPECT_EQ(h.view->error(), "Missing setData value");
  // The error is also drawn under the surface, not only stored.
  EXPECT_NE(h.shown().find("Missing setData value"), std::string::npos);
  h.click("activate", 5);
  EXPECT_EQ(h.view->error(), "Expected an HTTP or HTTPS link");
  h.click("activate", 6);
  EXPECT_FALSE(h.view->error());  // a successful deed clears the last error
  // The list holds a single entry, which shows that the refused ftp link was never passed to the
  // opener.
  EXPECT_EQ(h.opened, std::vector<std::string>{"https://example.com/"});
  h.click("activate", 7);
  EXPECT_EQ(h.clipboard->read()->text(), "copied text");
  h.click("activate", 8);
  EXPECT_EQ(h.view->error(), "Missing button action");
  h.click("activate", 9);
  EXPECT_EQ(h.view->error(), "Unsupported action function");
  std::size_t before = h.actions.size();
  h.click("activate", 10);  // disabled: the click never reaches a deed
  EXPECT_EQ(h.actions.size(), before);
  // The previous error is still there, so the disabled button neither ran a deed nor cleared or
  // replaced the message.
  EXPECT_EQ(h.view->error(), "Unsupported action function");
}

// "go" sits inside the form and "lone" outside it, both with "submit" and an action of their own,
// so the test can tell whose action runs.
TEST(ActionDeeds, SubmitInsideAFormActivatesTheFormAndItsChecksRefuse) {
  Harness h(Harness::surface(R"([{"id":"root","component":"Column","children":["form","lone"]},
      {"id":"form","component":"Form","children":["go"],"onSubmit":{"event":{"name":"sent"}},
       "checks":[{"condition":{"@path":"/ok"},"message":"Fill it"}]},
      {"id":"go","component":"Button","label":"Go","submit":true,"onClick":{"event":{"name":"own"}}},
      {"id":"lone","component":"Button","label":"Lone","submit":true,"onClick":{"event":{"name":"lone"}}}])",
                             data("s", "/ok", "false")));
  // "/ok" is false, so the form's check fails: the view reports it and no action is sent, not even
  // the button's own.
  h.click("activate", 0);
  EXPECT_EQ(h.view->error(), "Please check the form");
  EXPECT_TRUE(h.actions.empty());
  // With no form around it, a submit button falls back to its own action.
  h.click("activate", 1);
  ASSERT_EQ(h.actions.size(), 1u);
  EXPECT_EQ(h.actions[0].message.at("action").at("name"), Json("lone"));
  // The data is changed behind the view's back, so a refresh and a new frame are needed before the
  // next click.
  h.surface_s().set_data("/ok", Json(true));
  h.window.refresh();
  h.frame();
  h.click("activate", 0);
  ASSERT_EQ(h.actions.size(), 2u);
  EXPECT_EQ(h.actions[1].message.at("action").at("name"), Json("sent"));
  // The form is named as the source, although the button was pressed.
  EXPECT_EQ(h.actions[1].message.at("action").at("sourceComponentId"), Json("form"));
}

// Covers two kinds of late click: one whose surface has been deleted while its button is still on
// screen, and one whose view no longer exists.
TEST(ActionDeeds, ClicksAfterTheSurfaceOrTheViewIsGone) {
  Harness h(Harness::surface(R"([{"id":"root","component":"Button","label":"Go","onClick":{"event":{"name":"go"}}}])"));
  // The position is taken before the deletion, as the button cannot be looked up in the document
  // afterwards.
  kelvo_ui::Point at = h.center(h.one("activate"));
  h.view->append_json(op("deleteSurface", R"({"surfaceId":"s"})"), false);
  // The frame on screen is stale: the press lands on the old button.
  h.window.dispatch_mouse_down({kelvo_ui::MouseButton::Left, at, {}, 1});
  h.window.dispatch_mouse_up({kelvo_ui::MouseButton::Left, at, {}, 1});
  // The target finds its surface by id at the time of the click, so the stale button yields an
  // error instead of touching a removed surface.
  EXPECT_EQ(h.view->error(), "unknown surface s");

  // An empty weak pointer stands for a view that has been destroyed.
  render::actions::Target orphan("s", "root", "", std::weak_ptr<render::SurfaceView>());
  orphan.activate(h.window);  // nothing to do and nothing to crash
}

TEST(ActionDeeds, FollowUpsSendTheirMessageOrLabel) {
  Harness h(Harness::surface(R"([{"id":"root","component":"FollowUp","items":[
      {"label":"Short","message":"The long message"},{"label":"Only label"},"bare",{"label":5}]}])"));
  // The label 5 is shown as text, but it is no string, so the last item has nothing to send and
  // its click fails below.
  EXPECT_EQ(h.shown(), "Short|\u2197|Only label|\u2197|bare|\u2197|5|\u2197");
  for (std::size_t i = 0; i < 3; ++i) h.click(ElementId("suggest", i));
  ASSERT_EQ(h.actions.size(), 3u);
  // The message wins over the label, the label is used without one, and a bare string serves as
  // both.
  EXPECT_EQ(h.actions[0].message.at("action").at("name"), Json("followUp"));
  EXPECT_EQ(h.actions[0].message.at("action").at("userMessage"), Json("The long message"));
  EXPECT_EQ(h.actions[1].message.at("action").at("userMessage"), Json("Only label"));
  EXPECT_EQ(h.actions[2].message.at("action").at("userMessage"), Json("bare"));
  h.click(ElementId("suggest", 3));
  EXPECT_EQ(h.view->error(), "Missing follow-up text");
}

// The view is wrapped in an outer element that counts the key events bubbling up to it, so the
// test sees both where focus goes and whether the key was consumed.
TEST(ActionButtons, TabAndShiftTabMoveFocusAndStopThere) {
  int reached = 0;
  Harness h(Harness::surface(R"([{"id":"root","component":"Row","children":["a","b"]},
      {"id":"a","component":"Button","label":"A","copy":"a"},{"id":"b","component":"Button","label":"B","copy":"b"}])"));
  h.window.set_render([&](kelvo_ui::Window& w) {
    auto outer = [&] {
      return kelvo_ui::div().id("outer").on_key_down(
          [&](const kelvo_ui::KeyDownEvent&, kelvo_ui::DispatchPhase ph, kelvo_ui::EventContext&) {
            if (ph == kelvo_ui::DispatchPhase::Bubble) ++reached;
          });
    };
    // The view is drawn twice with the same key: one tree is kept for lookups by the harness, the
    // other goes to the window.
    h.tree = outer().child(h.view->render(w));
    return outer().child(h.view->render(w));
  });
  h.frame();
  // Clicking the second button gives it focus, the starting point for Shift+Tab.
  h.click("activate", 1);
  auto focused_name = [&]() -> std::string {
    // Searches depth first and returns the name of the first focused node, or an empty string when
    // nothing has focus.
    std::function<std::string(const kelvo_ui::AccessNode&)> walk = [&](const kelvo_ui::AccessNode& n) -> std::string {
      if (n.focused) return n.info.name;
      for (const auto& c : n.children) {
        if (auto s = walk(c); !s.empty()) return s;
      }
      return {};
    };
    return walk(h.window.accessibility_tree());
  };
  EXPECT_EQ(focused_name(), "B");
  h.key("tab", "", kelvo_ui::Modifiers{.shift = true});
  EXPECT_EQ(focused_name(), "A");
  // The key moved focus and did not bubble to the outer element, so a host's own Tab handling does
  // not run as well.
  EXPECT_EQ(reached, 0);
}

}  // namespace
}  // namespace kelvo_a2ui::view_test

namespace kelvo_a2ui::view_test {
namespace {

// The list is a template over "/rows", so both items come from one component and differ only in
// scope.
TEST(ActionDeeds, ListItemsWithAnActionArePressable) {
  Harness h(Harness::surface(R"([{"id":"root","component":"List","marker":"none","children":{"componentId":"it","path":"/rows"}},
      {"id":"it","component":"ListItem","label":{"@path":"name"},"action":{"event":{"name":"pick","context":{"n":{"@path":"name"}}}}}])",
                             data("s", "/rows", R"([{"name":"one"},{"name":"two"}])")));
  // The items' buttons have the local id "item" rather than "activate", so they are found by id
  // and role.
  auto pressable = find_all(h.tree, [](const Element& e) {
    return e.element_id() && e.element_id()->name == "item" && e.accessibility().role == kelvo_ui::Role::Button;
  });
  ASSERT_EQ(pressable.size(), 2u);
  EXPECT_EQ(pressable[1]->accessibility().name, "two");
  h.click_at(h.center(pressable[1]));
  ASSERT_EQ(h.actions.size(), 1u);
  // The relative path in the action resolves in the scope of the clicked row, so the second item
  // sends "two".
  EXPECT_EQ(h.actions[0].message.at("action").at("context").at("n"), Json("two"));
}

}  // namespace
}  // namespace kelvo_a2ui::view_test
