// The slash-command catalogue and the reading of composer text: the merge
// with the server's list, the /help text, the menu's matches, Tab and the
// parse Enter hands to the dispatcher.
#include <gtest/gtest.h>

#include "kelvo_tui/app/completion/slash_commands.hpp"
#include "kelvo_tui/app/slash/catalog.hpp"
#include "kelvo_tui/app/slash/commands.hpp"
#include "kelvo_tui/app/slash/review.hpp"

namespace {

namespace commands = kelvo_tui::app::commands;
using kelvo_protocol::CommandDescriptor;

// Sets the name, source and description and leaves the other fields at their defaults, so a test
// that needs an agent, a model or an include flag sets it afterwards. Without a third argument the
// description is absent rather than empty, and the help text then falls back to "Run command.".
CommandDescriptor server(std::string name, std::string source, std::optional<std::string> description = {}) {
  CommandDescriptor out;
  out.name = std::move(name);
  out.source = std::move(source);
  out.description = std::move(description);
  return out;
}

// Keeps order and duplicates, so comparing the result checks the sequence of rows as well as which
// rows are there.
std::vector<std::string> names(const std::vector<CommandDescriptor>& catalog) {
  std::vector<std::string> out;
  for (const auto& command : catalog) out.push_back(command.name);
  return out;
}

TEST(SlashCatalog, BuiltInRowsMergeWithTheServerList) {
  const std::vector<CommandDescriptor> built_in = commands::built_in_command_catalog();
  // The indexing below needs the rows to exist, hence the assertion. A new built-in row changes
  // this count, the two other totals in this test and the start-up count in the dispatch tests.
  ASSERT_EQ(built_in.size(), 31u);
  EXPECT_EQ(built_in.front().name, "init");
  EXPECT_EQ(built_in.back().name, "pagewick:craft");
  // The plain table keeps its own order, so this position is part of the check; the merged
  // catalogue is sorted by name instead.
  EXPECT_EQ(built_in[12].argument_hint, "all|stop <id>|stop-all --confirm|<id>");
  EXPECT_FALSE(built_in[0].argument_hint);

  std::vector<CommandDescriptor> alone = commands::with_local_commands({});
  ASSERT_EQ(alone.size(), 31u);
  const std::vector<std::string> alone_names = names(alone);
  EXPECT_EQ((std::vector<std::string>(alone_names.begin(), alone_names.begin() + 5)),
            (std::vector<std::string>{"agent-swarm", "agents", "backend", "chrome", "clear"}));

  // A name the dispatcher runs itself keeps its row; a Pi command yields in
  // place; other built-in names yield to the server; duplicates stay in order;
  // unnamed entries and entries with control characters in their names go.
  std::vector<std::string> shadowed;
  // The escape in the seventh name ends at "1b" because "i" is no hex digit, so the name holds one
  // ESC character between "ev" and "il".
  std::vector<CommandDescriptor> merged = commands::with_local_commands(
      {server("review", "user", "mine"), server("deploy", "workspace", "one"), server("init", "workspace", "ours"),
       server("deploy", "user", "two"), server("goal", "pi:prompt"), server("", "user"), server("ev\x1bil", "user"),
       server("snapshot", "pi:skill", "pi's")},
      &shadowed);
  // The Pi entries for goal and snapshot and the two dropped names leave no message here; the
  // user's review is the one entry reported.
  EXPECT_EQ(shadowed, (std::vector<std::string>{"command /review from user is shadowed by the built-in command"}));
  std::size_t deploys = 0;
  for (const auto& command : merged) {
    EXPECT_NE(command.name, "");
    EXPECT_EQ(command.name.find('\x1b'), std::string::npos);
    if (command.name == "review") {
      EXPECT_EQ(command.source, "built-in");
    }
    if (command.name == "goal") {
      EXPECT_EQ(command.source, "built-in");
    }
    if (command.name == "init") {
      EXPECT_EQ(command.description, "ours");
    }
    if (command.name == "snapshot") {
      // The dispatcher sends snapshot to the server for expansion, yet its built-in row still wins
      // here, because the competing entry has a Pi source. The workspace's init replaces its row.
      EXPECT_EQ(command.source, "built-in");
    }
    if (command.name == "deploy") {
      // The counter both counts the rows and picks the expected text: the first deploy met must be
      // "one", the next "two". Sorting by name must therefore keep equal names in the order they
      // came in.
      EXPECT_EQ(command.description, deploys++ == 0 ? "one" : "two");
    }
  }
  EXPECT_EQ(deploys, 2u);
  EXPECT_EQ(merged.size(), 33u);  // 31 rows, less the yielded init, plus init and two deploys
  EXPECT_TRUE(std::is_sorted(merged.begin(), merged.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));
}

TEST(SlashCatalog, HelpTextListsTheFixedLinesThenTheRest) {
  // None of these three has a description. For tasks the built-in row is kept, while deploy and
  // subagents show the fallback text.
  std::vector<CommandDescriptor> catalog = commands::with_local_commands(
      {server("deploy", "user"), server("tasks", "user"), server("subagents", "user")});
  const std::string help = commands::help_text(catalog, false);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  EXPECT_EQ(help.rfind("Slash commands:\n/clear - Clear the visible conversation state.\n", 0), 0u);
  EXPECT_NE(help.find("\n/agents - List configured subagents.\n/tasks - Open the background task monitor.\n"),
            std::string::npos);
  EXPECT_NE(help.find("\n/deploy - Run command."), std::string::npos);
  EXPECT_NE(help.find("\n/subagents - Run command."), std::string::npos);
  EXPECT_NE(help.find("\n/compact - Summarize the current thread and continue with a smaller context."),
            std::string::npos);
  EXPECT_EQ(help.find("/review - "), std::string::npos);  // only its fixed line
  EXPECT_NE(help.back(), '\n');

  const std::string claude = commands::help_text(catalog, true);
  // The fixed lines go; the catalogue rows of those names stay.
  EXPECT_EQ(claude.find("/workflows [list"), std::string::npos);
  // The same position from both ends means that the line is not repeated.
  EXPECT_EQ(claude.find("/agents - List configured subagents."), claude.rfind("/agents - List configured subagents."));
  EXPECT_NE(claude.find("\n/workflows - Open dynamic workflow runs and controls."), std::string::npos);
  // With the flag set, subagents gets this wording in place of "Run command.".
  EXPECT_NE(claude.find("\n/subagents - Open Claude Code menu."), std::string::npos);
  EXPECT_NE(claude.find("\n/tasks - Open the background task monitor."), std::string::npos);  // the built-in row
}

TEST(SlashCatalog, CautionLabels) {
  // This one carries two reasons for a label, a subagent and shell includes, and the expected text
  // shows that the subagent takes precedence.
  CommandDescriptor both = server("x", "user");
  both.agent = "reviewer";
  both.has_shell_includes = true;
  CommandDescriptor model = server("x", "user");
  model.model = "m";
  CommandDescriptor url = server("x", "user");
  url.has_url_includes = true;
  EXPECT_EQ(commands::command_warning(both), "uses subagent");
  EXPECT_EQ(commands::command_warning(model), "changes model");
  EXPECT_EQ(commands::command_warning(url), "url gated");
  // The prefix with its colon decides: nothing has to follow it, and "extensions", which has no
  // colon, gets no label.
  EXPECT_EQ(commands::command_warning(server("x", "extension:")), "extension command from extension:");
  EXPECT_EQ(commands::command_warning(server("x", "extension:lint")), "extension command from extension:lint");
  EXPECT_FALSE(commands::command_warning(server("x", "extensions")));
}

TEST(SlashParsing, MenuMatchesAndInvocations) {
  const std::vector<CommandDescriptor> catalog = commands::with_local_commands({server("mock", "user")});
  // The matches are compared when a menu is expected; for the other rows the list stays empty and
  // is not looked at.
  struct Case {
    std::string text;
    bool menu;
    std::vector<std::string> matches;
    std::optional<commands::SlashCommandInvocation> parsed;
  };
  using Inv = commands::SlashCommandInvocation;
  const std::string long_arg(5000, 'a');
  // A space after the name closes the menu and makes the text an invocation, so "/model " parses
  // with empty arguments. Outer blanks are trimmed and inner ones kept, and the ideographic space
  // U+3000 separates like an ordinary one. Names are case-sensitive: "/Model" opens a menu with no
  // rows. A line break straight after the name gives neither a menu nor an invocation.
  const Case cases[] = {
      {"//", false, {}, std::nullopt},
      {"//model", false, {}, std::nullopt},
      {"   /mo", true, {"mock", "model"}, std::nullopt},
      {"/model ", false, {}, Inv{"model", ""}},
      {"/model   gpt-5   ", false, {}, Inv{"model", "gpt-5"}},
      {"/Model", true, {}, std::nullopt},
      {"/review\nplease", false, {}, std::nullopt},
      {"/ help", false, {}, std::nullopt},
      {"/", true, names(catalog), std::nullopt},
      {"/goal \"quoted  words\" and\ttabs ", false, {}, Inv{"goal", "\"quoted  words\" and\ttabs"}},
      {"/goal\u3000wide", false, {}, Inv{"goal", "wide"}},
      {"/goal " + long_arg, false, {}, Inv{"goal", long_arg}},
      {"/nope", true, {}, std::nullopt},
      {"say /help", false, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(commands::should_show_menu(c.text), c.menu);
    // An absent result means no menu, while an empty list means an open menu in which nothing
    // matches, as for "/nope".
    auto matched = commands::matching_commands(catalog, c.text);
    EXPECT_EQ(matched.has_value(), c.menu);
    if (matched) {
      EXPECT_EQ(names(*matched), c.matches);
    }
    EXPECT_EQ(commands::command_invocation(c.text, catalog), c.parsed);
  }
  const std::vector<CommandDescriptor> fork_only = {server("fork", "built-in")};
  // The index 5 lies past the single match and still selects it. The completion ends in a space,
  // so accepting it also closes the menu.
  EXPECT_EQ(commands::accepted_completion("/fo", fork_only, 5), "/fork ");
  EXPECT_EQ(commands::selected_invocation("/fo", fork_only, 5), (Inv{"fork", ""}));
  EXPECT_FALSE(commands::accepted_completion("/x", fork_only, 0));
  // The suffix brings its own leading space and is empty for blank arguments, so appending it to a
  // command name leaves no trailing space.
  EXPECT_EQ(commands::slash_command_suffix("  two  words  "), " two  words");
  EXPECT_EQ(commands::slash_command_suffix(" \t "), "");
}

TEST(SlashSupport, WordsPlainTextAndByteCuts) {
  namespace slash = kelvo_tui::app::slash;
  // The no-break space U+00A0 splits words just as blanks and tabs do.
  EXPECT_EQ(slash::words("  a \u00a0 b\tc  "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(slash::split_first_word("  edit   new  goal "), (std::pair<std::string, std::string>{"edit", "new  goal"}));
  // Control characters go but the printable text after them stays, so ESC disappears and "[31m"
  // remains. The bytes c2 9b are one control character, U+009B, and are dropped together. The flag
  // keeps line breaks and tabs; without it they vanish with no space put in their place.
  EXPECT_EQ(slash::plain_text("a\x1b[31mb\xc2\x9b\x7f\nc\t", true), "a[31mb\nc\t");
  EXPECT_EQ(slash::plain_text("a\nb\tc", false), "abc");
  // The last letter takes two bytes. A limit of 3 would split it, so the whole letter is left out;
  // a limit of 4 fits it exactly.
  EXPECT_EQ(slash::cut_bytes("ab\xc3\xa9", 3), "ab");
  EXPECT_EQ(slash::cut_bytes("ab\xc3\xa9", 4), "ab\xc3\xa9");
}

}  // namespace

namespace {

namespace review = kelvo_api::review;
using kelvo_tui::app::slash::parse_review_args;
using kelvo_tui::app::slash::ReviewCommandArgs;
using kelvo_tui::app::slash::target_label;

TEST(SlashReviewArgs, GrammarAndLabels) {
  struct Case {
    std::string text;
    std::string label_or_error;  // the target's label, or "!" and the error
    std::optional<std::string> publish;
  };
  // A value may be a lone "-" but may not start with "--", so "--base --commit abc" lacks a value.
  // A single-dash word such as "-v" is free text. Flags are recognised after free text too, as
  // "tidy --base" shows. A publisher goes with either kind of target, while free text and a target
  // flag exclude each other.
  const Case cases[] = {
      {"", "uncommitted changes", std::nullopt},
      {"look at   error handling", "look at error handling", std::nullopt},
      {"--base main", "changes vs main", std::nullopt},
      {"--commit 1a2b3c", "commit 1a2b3c", std::nullopt},
      {"--publish github", "uncommitted changes", "github"},
      {"--publish github tidy up", "tidy up", "github"},
      {"--base -", "changes vs -", std::nullopt},
      {"-v", "-v", std::nullopt},
      {"--base", "!--base needs a value", std::nullopt},
      {"--base --commit abc", "!--base needs a value", std::nullopt},
      {"--uncommitted --uncommitted", "!only one review target may be given", std::nullopt},
      {"--base main --commit abc", "!only one review target may be given", std::nullopt},
      {"--base main tidy up", "!unexpected argument 'tidy up'; drop the target flag to review a free-form scope",
       std::nullopt},
      {"tidy --base", "!--base needs a value", std::nullopt},
      {"--", "!unknown option --; expected --base, --commit, --uncommitted, or --publish", std::nullopt},
      {"--base=main", "!unknown option --base=main; expected --base, --commit, --uncommitted, or --publish",
       std::nullopt},
      {"--publish a --publish b", "!--publish was given twice", std::nullopt},
      {"--publish --base main", "!--publish needs a value", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_review_args(c.text);
    if (c.label_or_error.starts_with("!")) {
      // The alternative is asserted before it is read, because std::get throws when the variant
      // holds the other type.
      ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
      EXPECT_EQ(std::get<std::string>(parsed), c.label_or_error.substr(1));
    } else {
      ASSERT_TRUE(std::holds_alternative<ReviewCommandArgs>(parsed));
      EXPECT_EQ(target_label(std::get<ReviewCommandArgs>(parsed).target), c.label_or_error);
      EXPECT_EQ(std::get<ReviewCommandArgs>(parsed).publish, c.publish);
    }
  }
  auto commit = parse_review_args("--commit abc");
  // Pins the form in which the target goes into the request, including the order of its keys.
  EXPECT_EQ(kelvo_base::to_json_string(std::get<ReviewCommandArgs>(commit).target), R"({"kind":"commit","sha":"abc"})");
}

}  // namespace
