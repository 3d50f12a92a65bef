// The workflow views drawn headless into a cell buffer: the approval
// prompt, the run list, the run detail, the suggestion line and the
// progress panel.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kelvo_tui/app/workflows/views.hpp"
#include "workflows_support.hpp"

namespace {

using namespace kelvo_tui::app::workflows;
namespace dw = kelvo_api::dynamic_workflows;
using kelvo_term::Buffer;
using kelvo_term::Rect;
using kelvo_tui::app::Theme;

// The row helpers below compare text alone, so the colours this theme brings play no part in any
// expectation.
const Theme kTheme = Theme::builtin(true, true);

// Removes spaces only, from the end only. A row of blank cells becomes the empty string, which is
// what drawn_rows counts on.
std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
// Gives one string per buffer row, top row first. Border glyphs take three bytes each in UTF-8, so
// an offset found in a row counts bytes, not columns.
std::vector<std::string> rows_of(const Buffer& buf) {
  std::vector<std::string> rows;
  std::istringstream in(buf.plain_text());
  for (std::string line; std::getline(in, line);) rows.push_back(rtrim(line));
  return rows;
}
bool has_row(const std::vector<std::string>& rows, const std::string& text) {
  for (const auto& row : rows) {
    if (row.find(text) != std::string::npos) return true;
  }
  return false;
}
// Rows holding any drawn (non-blank) cell.
std::size_t drawn_rows(const std::vector<std::string>& rows) {
  std::size_t n = 0;
  for (const auto& row : rows) n += !row.empty();
  return n;
}

// Draws into a new buffer each time, so nothing from an earlier drawing can satisfy a later check.
std::vector<std::string> overlay(const WorkflowUiState& state, std::uint16_t w, std::uint16_t h) {
  Buffer buf(Rect{0, 0, w, h});
  render_overlay(state, buf, buf.area(), kTheme);
  return rows_of(buf);
}
// The area is passed twice: once to build the panel from the state, which picks the layout by
// size, and once to draw it.
std::vector<std::string> panel(const WorkflowUiState& state, std::uint16_t w, std::uint16_t h) {
  Buffer buf(Rect{0, 0, w, h});
  progress_panel(state, buf.area(), kTheme).render(buf.area(), buf);
  return rows_of(buf);
}

kelvo_base::DateTime at(std::int64_t seconds) { return kelvo_base::DateTime::from_unix(seconds); }

// The id doubles as the name, so an expected row such as "✓ scan 0/0" can be traced to the phase
// that made it.
dw::WorkflowPhase phase(std::string id, dw::WorkflowPhaseStatus status = dw::WorkflowPhaseStatus::Queued) {
  dw::WorkflowPhase p;
  p.phase_id = id;
  p.name = id;
  p.status = status;
  return p;
}
// Leaves the start time, usage and model unset; the "pending" texts expected below rest on that.
// An agent made without a phase id belongs to no phase.
dw::WorkflowAgentRun agent(std::string id, std::string phase_id = "",
                           dw::WorkflowAgentStatus status = dw::WorkflowAgentStatus::Queued) {
  dw::WorkflowAgentRun a;
  a.agent_id = id;
  a.phase_id = std::move(phase_id);
  a.description = "task " + id;
  a.status = status;
  return a;
}
using kelvo_tui::testing::review_all_run;

TEST(WorkflowProgress, LabelsCellsAndAgentOrder) {
  struct Elapsed {
    std::uint64_t ms;
    const char* text;
  };
  // The pairs sit on both sides of a unit change. Milliseconds are cut, not rounded, so 59999 is
  // still 59s. From one hour on the seconds are dropped: 5400000 ms is 90 minutes, shown as 1h30m.
  for (const Elapsed& c : {Elapsed{59999, "59s"}, Elapsed{60000, "1m0s"}, Elapsed{3599999, "59m59s"},
                           Elapsed{3600000, "1h0m"}, Elapsed{5400000, "1h30m"}}) {
    EXPECT_EQ(elapsed_label(c.ms), c.text) << c.ms;
  }
  // The arguments are total, shown, width and label. With all 5 shown the cell is blank but keeps
  // its width, so the columns after it stay aligned. With 3 of 8 shown it reads 8 - 3 = 5, and a
  // width of 4 does not cut the text.
  EXPECT_EQ(overflow_cell(5, 5, 24, "more phases"), std::string(24, ' '));
  EXPECT_EQ(overflow_cell(8, 3, 24, "more phases"), "5 more phases           ");
  EXPECT_EQ(overflow_cell(8, 3, 4, "more phases"), "5 more phases");

  WorkflowRun r = review_all_run("r1");
  r.phases = {phase("p1"), phase("p2")};
  r.agents = {agent("late", "p1"), agent("unstarted", "p1"), agent("early", "p1"), agent("other", "p2"),
              agent("unstarted2", "p1")};
  // Only two agents get a start time, and in the reverse of their list order. The expected order
  // is therefore the unstarted ones first, as listed, then early (100) before late (200); "other"
  // drops out because it belongs to p2.
  r.agents[0].started_at = at(200);
  r.agents[2].started_at = at(100);
  auto names = [](const std::vector<const WorkflowAgentRun*>& list) {
    std::vector<std::string> out;
    for (const auto* a : list) out.push_back(a->agent_id);
    return out;
  };
  EXPECT_EQ(names(agents_for_progress(r, &r.phases[0])),
            (std::vector<std::string>{"unstarted", "unstarted2", "early", "late"}));
  // A phase without agents of its own, or none at all, lists them all.
  dw::WorkflowPhase empty = phase("p9");
  EXPECT_EQ(agents_for_progress(r, &empty).size(), 5u);
  EXPECT_EQ(agents_for_progress(r, nullptr).size(), 5u);
}

TEST(WorkflowProgress, CompactLineFullPanelAndNothingWithoutARun) {
  WorkflowUiState state;
  // Both the full size and the single row are tried, since each has its own layout and neither may
  // draw anything without a run.
  EXPECT_EQ(drawn_rows(panel(state, 120, 11)), 0u);
  EXPECT_EQ(drawn_rows(panel(state, 80, 1)), 0u);

  WorkflowRun r = review_all_run("run-0123456789");
  r.phases = {phase("scan", dw::WorkflowPhaseStatus::Completed), phase("fix", dw::WorkflowPhaseStatus::Running)};
  r.phases[0].completed_at = at(10);
  r.agents = {agent("a1", "fix", dw::WorkflowAgentStatus::Running)};
  state.record_run(r);

  // Each size misses the full panel on one side: 95 columns is one short of the 96 used below, and
  // 200 columns has just one row. Both fall back to the same line, with the run id cut to its
  // first 8 characters.
  for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{95, 11}, {200, 1}}) {
    const auto rows = panel(state, w, h);
    EXPECT_EQ(rows.front(), " workflow running review-all · phases 1/2 · agents 0/1 · run-0123") << w << "x" << h;
  }
  const auto full = panel(state, 96, 11);
  EXPECT_TRUE(full[0].starts_with("╭ workflow progress ")) << full[0];
  EXPECT_TRUE(full[1].starts_with("│review-all  running  1/2 phases  0/1 agents  elapsed pending   ")) << full[1];
  // C = 24 at 96 columns: the separator follows the padded heading.
  EXPECT_EQ(full[4].substr(0, std::string("│Phases").size() + 18 + 3), "│Phases" + std::string(18, ' ') + " | ");
  // The running phase is the current one, so the right-hand side lists its agents and ">" with its
  // number stands before it in the table. The finished phase has a tick and, without agents, the
  // count 0/0.
  EXPECT_TRUE(full[4].find(" | fix · 1 agents") != std::string::npos) << full[4];
  EXPECT_TRUE(full[5].starts_with("│✓ scan 0/0")) << full[5];
  EXPECT_TRUE(full[6].starts_with("│> 2 fix 0/1")) << full[6];
  EXPECT_TRUE(full[5].find("● task a1  model pending  tokens pending · running") != std::string::npos) << full[5];
  // 200 columns: C = 42.
  const auto wide = panel(state, 200, 11);
  // The first term is the byte size of the border glyph (3). The heading after it is plain ASCII,
  // so the remaining 42 bytes are also 42 columns.
  EXPECT_EQ(wide[4].find(" | "), std::string("│").size() + 42);
}

TEST(WorkflowProgress, OverflowLineTokensAndFallbacks) {
  WorkflowUiState state;
  WorkflowRun r = review_all_run("r1");
  for (int i = 0; i < 5; ++i) r.phases.push_back(phase("p" + std::to_string(i), dw::WorkflowPhaseStatus::Completed));
  struct Tokens {
    std::uint32_t n;
    const char* text;
  };
  // Each pair straddles a change of format. Below 1000 the count is shown as it is, then in
  // thousands with one decimal, where 99999 rounds up to 100.0k, and from 100000 on without the
  // decimal.
  const std::vector<Tokens> tokens = {{999, "999 tok"}, {1000, "1.0k tok"}, {99999, "100.0k tok"}, {100000, "100k tok"}};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    dw::WorkflowAgentRun a = agent("a" + std::to_string(i), "p4", dw::WorkflowAgentStatus::Completed);
    // The usage has to exist before its total is set through the arrow on the next line; the cost
    // estimate below is set up in the same order.
    a.usage = kelvo_api::inference_events::TokenUsage{};
    a.usage->total_tokens = tokens[i].n;
    // Thirty characters are too many for the model text, which is cut to 22 and three dots. The 61
    // seconds between start and completion give the 1m1s that follows the tokens.
    a.model = std::string(30, 'm');
    a.started_at = at(100);
    a.completed_at = at(100 + 61);
    r.agents.push_back(a);
  }
  r.cost_estimate = dw::WorkflowCostEstimate{};
  // The estimate becomes the total in the summary, so four finished agents read 4/9 although the
  // run lists only four.
  r.cost_estimate->max_child_agents = 9;
  state.record_run(r);
  // 9 rows: R = 3; five phases do not fit, so two table rows and the
  // overflow line show.
  auto rows = panel(state, 96, 9);
  // All phases completed: the last one is current.
  EXPECT_TRUE(rows[1].find("5/5 phases  4/9 agents") != std::string::npos) << rows[1];
  EXPECT_TRUE(rows[4].find(" | p4 · 4 agents") != std::string::npos) << rows[4];
  // Rows 5 and 6 hold entries and row 7 the overflow on both sides: 5 - 2 = 3 phases and 4 - 2 = 2
  // agents.
  EXPECT_TRUE(rows[7].starts_with("│3 more phases")) << rows[7];
  EXPECT_TRUE(rows[7].find(" | 2 more agents") != std::string::npos) << rows[7];
  EXPECT_TRUE(rows[5].find(std::string(22, 'm') + "...  999 tok · 1m1s") != std::string::npos) << rows[5];
  EXPECT_TRUE(rows[6].find("1.0k tok") != std::string::npos) << rows[6];
  // Two more rows make room for five entries, rows 5 to 9, so the phases fit without an overflow
  // line and the last two agents appear.
  rows = panel(state, 96, 11);
  EXPECT_TRUE(rows[7].find("100.0k tok") != std::string::npos) << rows[7];
  EXPECT_TRUE(rows[8].find("100k tok") != std::string::npos) << rows[8];
  // The current phase shows ">" even when it is complete; the table ends on
  // the run's last phase.
  EXPECT_TRUE(rows[9].starts_with("│> 5 p4 0/4")) << rows[9];

  // Without phases: 0 phases, the "Agents" heading and blank phase cells.
  WorkflowUiState bare;
  WorkflowRun b = review_all_run("r2");
  b.agents = {agent("x"), agent("y")};
  bare.record_run(b);
  rows = panel(bare, 96, 11);
  EXPECT_TRUE(rows[1].find("0 phases  0/2 agents") != std::string::npos) << rows[1];
  EXPECT_TRUE(rows[4].find(" | Agents") != std::string::npos) << rows[4];
  // The phase cell stays blank at its full 24 columns, which keeps the separator in place. Agents
  // without a phase are still listed, since there is no phase to select by.
  EXPECT_TRUE(rows[5].starts_with("│" + std::string(24, ' ') + " | · task x")) << rows[5];
}

TEST(WorkflowOverlay, ApprovalPromptAndScriptPreview) {
  WorkflowUiState state;
  WorkflowRun r = review_all_run("run-0123456789", WorkflowRunStatus::AwaitingApproval);
  // The description carries a terminal escape sequence. Drawing drops the ESC byte and keeps the
  // printable rest, hence the "[31m" in the expected row.
  r.script.description = "Reviews every \x1b[31mfile";
  r.phases = {phase("scan"), phase("fix")};
  std::string body;
  for (int i = 1; i <= 12; ++i) body += (i == 2 ? std::string(101, 'x') : "line " + std::to_string(i)) + "\r\n";
  r.script.body = body;
  state.record_run(r);
  // Fills the run list first, so that the check for a hidden list below has a list to hide.
  state.set_list({summary_from_run(r)});
  state.start_approval("approval-run-0123456789", r, "plan it");

  auto rows = overlay(state, 120, 40);
  EXPECT_EQ(drawn_rows(rows), 15u);
  EXPECT_TRUE(has_row(rows, "review-all  run-0123"));
  EXPECT_TRUE(has_row(rows, "Reviews every [31mfile"));
  EXPECT_TRUE(has_row(rows, "Phases scan, fix"));
  EXPECT_TRUE(has_row(rows, "Scope child agents only; normal policy and lane limits apply"));
  EXPECT_TRUE(has_row(rows, "Scale unknown child-agent estimate"));
  EXPECT_TRUE(has_row(rows, "Limits 16 concurrent, 1000 agents max"));
  EXPECT_TRUE(has_row(rows, "Approval approval-run-0123456789"));
  EXPECT_TRUE(has_row(rows, " Enter  run once   a  always   v  script   e  edit prompt   Esc  deny"));
  EXPECT_FALSE(has_row(rows, " workflows "));  // the list under it stays hidden

  state.pending_approval->show_script = true;
  // Only the agent range is given. The estimates left unset make the prompt tokens read ~0 instead
  // of dropping that part of the line.
  state.pending_approval->run.cost_estimate = dw::WorkflowCostEstimate{1, 3, std::nullopt, std::nullopt, std::nullopt};
  rows = overlay(state, 120, 40);
  EXPECT_EQ(drawn_rows(rows), 24u);
  EXPECT_TRUE(has_row(rows, "Scale 1-3 child agents, ~0 prompt tokens"));
  EXPECT_TRUE(has_row(rows, "Script preview"));
  // The 101-character line is cut at 100 (then wrapped by the 94 columns
  // inside the popup), which leaves room for the script down to line 9.
  EXPECT_TRUE(has_row(rows, "│" + std::string(6, 'x') + "..."));
  EXPECT_TRUE(has_row(rows, "line 9"));
  EXPECT_FALSE(has_row(rows, "line 11"));

  // A small area shrinks the popup to it.
  rows = overlay(state, 30, 6);
  // The popup wanted 24 rows a moment ago; here it takes all 6 and still starts with its titled
  // border.
  EXPECT_EQ(drawn_rows(rows), 6u);
  EXPECT_EQ(rows[0].substr(0, std::string("╭ workflow approval").size()), "╭ workflow approval");
}

TEST(WorkflowOverlay, RunListRowsAndHint) {
  WorkflowUiState state;
  // An empty list still opens the list view, with a message in place of the rows and the key hint
  // below it.
  state.set_list({});
  auto rows = overlay(state, 120, 40);
  EXPECT_TRUE(has_row(rows, "No workflow runs yet."));
  EXPECT_TRUE(has_row(rows, "Enter detail · p pause · u resume · s stop · v save · r refresh · Esc close"));

  std::vector<WorkflowRunSummary> list;
  for (int i = 0; i < 25; ++i) {
    WorkflowRunSummary s;
    // Two-digit numbering gives every id the same length, so the 8 characters shown are "run-00-l"
    // for the first run.
    s.run_id = "run-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "-long-id";
    s.title = "title " + std::to_string(i);
    s.status = i == 0 ? WorkflowRunStatus::Queued : WorkflowRunStatus::Completed;
    s.phase_count = 3;
    s.completed_phase_count = 1;
    s.agent_count = 4;
    s.completed_agent_count = 2;
    list.push_back(s);
  }
  // This id is shorter than the 8 characters shown and is not padded: the title follows after one
  // space. The status column, in contrast, is filled to 10 columns, as "queued" with four spaces
  // and "complete" with two show.
  list[1].run_id = "run-01";
  state.set_list(list);
  rows = overlay(state, 120, 40);
  EXPECT_TRUE(has_row(rows, "│queued    run-00-l title 0  phases 1/3 agents 2/4"));
  EXPECT_TRUE(has_row(rows, "│complete  run-01 title 1  phases 1/3 agents 2/4"));
  // 20 rows: 18 list rows between the borders.
  EXPECT_TRUE(has_row(rows, "title 17"));
  // Titles count from 0, so 18 rows end at title 17.
  EXPECT_FALSE(has_row(rows, "title 18"));

  // An area narrower than 4 columns leaves the hint row no room.
  rows = overlay(state, 3, 5);
  EXPECT_FALSE(has_row(rows, "Enter"));
}

TEST(WorkflowOverlay, DetailPageWindowAndSelection) {
  WorkflowUiState state;
  // The name before "::" is looked up among namespaces and types only, so the helper function
  // panel above does not hide the namespace. The id matches no recorded run, which must give a
  // message and the key hint, not an empty page.
  state.panel = panel::Detail{"missing"};
  auto rows = overlay(state, 120, 40);
  EXPECT_TRUE(has_row(rows, "Run not loaded."));
  EXPECT_TRUE(has_row(rows, "j/k select · x restart agent · b back · p pause · u resume · s stop · v save · Esc close"));

  WorkflowRun r = review_all_run("run-0123456789");
  r.phases = {phase("scan")};
  r.phases[0].description = std::string(200, 'd');
  for (int i = 0; i < 20; ++i) r.agents.push_back(agent("agent-" + std::to_string(i), "scan"));
  r.agents[10].description = std::string(63, 'z');
  r.agents[10].error = std::string(200, 'e');
  // The summary is derived from the run, so it is taken after the phases and agents are filled in;
  // the elapsed time is then set over it. 3725000 ms is 3725 s, shown here as 62m 5s: this page
  // does not change to hours.
  r.summary = summary_from_run(r);
  r.summary->elapsed_ms = 3725000;
  state.show_detail(r);
  rows = overlay(state, 120, 40);
  EXPECT_TRUE(has_row(rows, "review-all  run-0123  running"));
  EXPECT_TRUE(has_row(rows, "Usage tokens pending · 62m 5s"));
  EXPECT_TRUE(has_row(rows, "  Queued    scan  agents queued 0 done 0 failed 0"));
  EXPECT_TRUE(has_row(rows, "agent-7 task agent-7"));
  // The window holds the phase row and eight agents, 0 to 7, which leaves 20 - 8 = 12 for the line
  // below.
  EXPECT_FALSE(has_row(rows, "agent-8 "));
  EXPECT_TRUE(has_row(rows, "  12 more agents"));
  EXPECT_TRUE(has_row(rows, "Phase scan  Queued"));
  // Cut at 180 characters, then wrapped at the 102 inside the popup.
  EXPECT_TRUE(has_row(rows, "│" + std::string(78, 'd') + "..."));

  // Index 0 is the phase row, so agent n has index n + 1. The window moves until the selected
  // agent is its last row: agents 3 to 10 show, with 3 before and 9 after them, 20 in all.
  state.detail_selected = 11;  // agent 10
  rows = overlay(state, 120, 40);
  EXPECT_TRUE(has_row(rows, "  3 earlier agents"));
  EXPECT_FALSE(has_row(rows, "agent-2 "));
  EXPECT_TRUE(has_row(rows, "agent-10 " + std::string(62, 'z') + "..."));
  EXPECT_TRUE(has_row(rows, "  9 more agents"));
  EXPECT_TRUE(has_row(rows, "Agent agent-10  phase scan"));
  EXPECT_TRUE(has_row(rows, "lane default · model session · trace pending"));
  // Looks for 80 of the 200 characters in one row, which shows that the error is drawn without
  // fixing where it is cut or wrapped.
  EXPECT_TRUE(has_row(rows, std::string(80, 'e')));

  struct Elapsed {
    std::uint64_t ms;
    const char* text;
  };
  // This page puts a space between the units, unlike the progress panel's 1m0s. The leading dot
  // ties the match to the start of the time text.
  for (const Elapsed& c : {Elapsed{59999, "· 59s"}, Elapsed{60000, "· 1m 0s"}}) {
    r.summary->elapsed_ms = c.ms;
    state.show_detail(r);
    EXPECT_TRUE(has_row(overlay(state, 120, 40), c.text)) << c.ms;
  }
}

TEST(WorkflowOverlay, TriggerLine) {
  Buffer buf(Rect{0, 0, 80, 1});
  // Needs no state. The row is compared whole, which works because rows_of has removed the blanks
  // that fill the 80 columns.
  trigger_line(kTheme).render(buf.area(), buf);
  EXPECT_EQ(rows_of(buf).front(), " workflow trigger Enter plans a workflow · Esc ignores once");
}

}  // namespace
