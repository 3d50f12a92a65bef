// The switcher's own rows by page and query, its destination rows from the
// host list, query editing, the highlight's wrap and the way back.
#include <gtest/gtest.h>

#include <fstream>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/model/switcher.hpp"

namespace kelvo_desktop_switcher_test {
namespace {

namespace sw = kelvo_desktop::model::switcher;
namespace dm = kelvo_desktop::model;

std::vector<std::string> titles(const std::vector<sw::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.title);
  return out;
}

std::vector<std::string> home(sw::Switcher& s, const std::string& query) {
  // The range covers the whole old query in bytes, so no text from the previous case is left over.
  s.replace(std::pair<std::size_t, std::size_t>{0, s.query().size()}, query);
  std::vector<sw::Row> rows;
  s.add_actions(sw::match_text(s.query()), rows);
  return titles(rows);
}

TEST(SwitcherRows, HomeActionsByQuery) {
  // The last three hosts are there to be left out: two are provider addresses and one starts with
  // a dash, which ssh would read as an option.
  sw::Switcher s(sw::Page::Home, {"Build", "build-2", "rebuild", "Lumo", "lumo://m1", "computesdk://x", "-oProxy"});
  struct Case {
    const char* query;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"", {"Open Folder", "Bookmarks", "Split Right", "Split Down", "Commands", "Browse threads", "Change theme",
            "Sandboxes"}},
      {"th", {"Change theme"}},
      {"t", {"Split Right", "Split Down", "Change theme"}},
      {"ssh", {"Sandboxes"}},
      {"s", {"Sandboxes", "Split Right", "Split Down"}},
      {"build", {"Connect to Build", "Connect to build-2", "Connect to rebuild"}},
      {"lumo", {"Connect to Lumo", "Sandboxes"}},
      {"  /srv/app ", {"Open /srv/app "}},
      {"~/work", {"Open ~/work"}},
      {"ssh://new.host/repo", {"Connect to ssh://new.host/repo"}},
      {"ssh://bad host", {}},
      {"me@-oProxyCommand=x", {}},
      {"ssh://-oProxyCommand=x", {}},
      {"me@box", {"Connect to me@box"}},
      {"-oproxy", {}},
      {"m1", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(home(s, c.query), c.rows) << "query: " << c.query;

  s.replace(std::pair<std::size_t, std::size_t>{0, s.query().size()}, "/nope");
  // Set after the query, because an edit would clear it again. The failure then takes the place of
  // the row that opens the folder.
  s.set_folder_error("No such folder");
  std::vector<sw::Row> rows;
  s.add_actions(sw::match_text(s.query()), rows);
  ASSERT_EQ(rows.size(), 1U);
  // Built in steps: GCC 12 at -O3 takes a braced temporary's strings for
  // uninitialized.
  sw::Row failure;
  failure.choice.kind = sw::ChoiceKind::LocalFolder;
  failure.title = "No such folder";
  failure.detail = "Edit path or retry";
  // Comparing whole rows also checks that the fields not set above keep their defaults.
  EXPECT_EQ(rows[0], failure);
  s.replace(std::nullopt, "x");  // any edit clears the failure
  EXPECT_FALSE(s.folder_error());
}

TEST(SwitcherRows, ProvidersSshAndSetupPages) {
  sw::Switcher s(sw::Page::Providers, {"alpha", "beta/x", "lumo://m"});
  EXPECT_EQ(titles(s.provider_rows("")), (std::vector<std::string>{"Lumo", "ComputeSDK", "SSH"}));
  EXPECT_EQ(titles(s.provider_rows("comp")), (std::vector<std::string>{"ComputeSDK"}));
  s.set_page(sw::Page::Ssh);
  std::vector<sw::Row> rows;
  s.add_actions("", rows);
  // The provider address from the host list is left out here too, while a host with a path is
  // kept.
  EXPECT_EQ(titles(rows), (std::vector<std::string>{"Set up project via SSH", "Connect to alpha", "Connect to beta/x"}));
  s.set_page(sw::Page::SetupHosts);
  s.replace(std::nullopt, "gamma");
  // The vector is reused, so the SSH page's rows have to go before the count.
  rows.clear();
  s.add_actions(sw::match_text(s.query()), rows);
  // "gamma" is not in the host list; a typed destination is offered all the same.
  ASSERT_EQ(rows.size(), 1U);
  sw::Row setup;  // in steps, as above
  setup.choice.kind = sw::ChoiceKind::SetupOn;
  setup.choice.text = "gamma";
  setup.title = "Set up project on gamma";
  setup.detail = "SSH";
  EXPECT_EQ(rows[0], setup);
  // Back: SetupHosts, Ssh, Providers, Home, then no parent.
  std::vector<sw::Page> pages;
  while (s.back()) pages.push_back(s.page());
  EXPECT_EQ(pages, (std::vector<sw::Page>{sw::Page::Ssh, sw::Page::Providers, sw::Page::Home}));
  // Going back also drops the typed "gamma".
  EXPECT_TRUE(s.query().empty());
}

TEST(SwitcherQuery, EditingKeysControlsAndTheHighlight) {
  sw::Switcher s;
  // The line break and the escape character are dropped, while the two-byte letter stays.
  s.replace(std::nullopt, "a\u00E9b\nc\x1b");
  EXPECT_EQ(s.query(), "a\u00E9bc");
  auto key = [&](const char* name, bool ctrl = false, std::optional<std::string> clip = std::nullopt) {
    dm::KeyPress k;
    k.key = name;
    k.mods.control = ctrl;
    return s.edit_key(k, clip);
  };
  key("left");
  key("left");
  // Positions are byte offsets: the query has 5 bytes, and two steps left lead from 5 to 3.
  // Backspace then removes both bytes of the é at once.
  EXPECT_EQ(s.selection(), (std::pair<std::size_t, std::size_t>{3, 3}));  // before "b", after the two-byte é
  key("backspace");
  EXPECT_EQ(s.query(), "abc");
  key("delete");
  EXPECT_EQ(s.query(), "ac");
  key("a", true);
  // Everything is selected by the key before, so the paste replaces the query, and its line break
  // is dropped.
  key("v", true, "x\r\ny");
  EXPECT_EQ(s.query(), "xy");
  // False tells the caller that the key was not used for editing.
  EXPECT_FALSE(key("enter"));
  s.replace(std::pair<std::size_t, std::size_t>{2, 1}, "z");  // out of order: ignored
  s.replace(std::pair<std::size_t, std::size_t>{0, 9}, "z");  // past the end: ignored
  EXPECT_EQ(s.query(), "xy");

  s.step(-1, 4);  // up on the first row: the last
  EXPECT_EQ(s.highlight(), 3U);
  s.step(1, 4);  // down on the last: the first
  EXPECT_EQ(s.highlight(), 0U);
  // With no rows the highlight stays at 0.
  s.step(1, 0);
  EXPECT_EQ(s.highlight(), 0U);
}

TEST(SwitcherHosts, SshConfigHostsAndTheList) {
  // Names with *, ? or ! are patterns rather than hosts and are skipped, and # ends the line, so d
  // is not read. The keyword matches in any case and may be followed by a tab, but HostName is a
  // different keyword.
  EXPECT_EQ(sw::ssh_config_hosts("Host a b*  c # d\n  HOST e!x f\nHostName g\nhost\t?h i\n"),
            (std::vector<std::string>{"a", "c", "f", "i"}));
  kelvo_base::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / ".ssh");
  std::ofstream(dir.path() / ".ssh" / "config") << "Host zeta alpha\n";
  // The two lists and the config file are merged and sorted, alpha appears once although two
  // sources name it, and the control character is removed from gamma.
  EXPECT_EQ(sw::host_list({"beta", "alpha"}, {"gam\x07ma"}, dir.path()),
            (std::vector<std::string>{"alpha", "beta", "gamma", "zeta"}));
  // A missing config file adds no hosts and is not an error.
  EXPECT_EQ(sw::host_list({"b"}, {}, dir.path() / "missing"), std::vector<std::string>{"b"});
}

}  // namespace
}  // namespace kelvo_desktop_switcher_test
