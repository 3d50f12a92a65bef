/*
 * Builds the switcher's rows from the workspace and carries out the row that is chosen. A row's
 * Choice holds a kind, a text (a thread key, theme id or host) and a number (a project or tab id,
 * or an index). choose() looks up the project, tab or thread again from these and changes nothing
 * when it has gone. The theme page keeps its state in s.themes: open_themes fills it, sync_themes
 * sends previews while the page shows, and pick_theme or end_themes drops it. Queries pass through
 * match_text before they are compared.
 */
#include "kelvo_desktop/model/switcher_choices.hpp"

#include <algorithm>
#include <iostream>
#include <system_error>

#include "kelvo_base/text.hpp"
#include "kelvo_desktop/model/compute_screen.hpp"
#include "kelvo_desktop/model/lumo.hpp"
#include "kelvo_desktop/model/remote_work.hpp"

namespace kelvo_desktop::model::switcher {

namespace fs = std::filesystem;

namespace {

// An empty query is found at position 0, so it matches every row. The text must have been through
// match_text like the query, or a difference in form hides the row.
bool matches_query(const std::string& text, std::string_view q) { return text.find(q) != std::string::npos; }

// The rows of saved drafts and past threads name the thread by its key:
// the backend and the thread id, one line each.
std::string key_text(const std::string& backend, const std::string& thread) { return backend + "\n" + thread; }
// Splits at the first newline, so the backend must not hold one while the thread id may: "a\nb\nc"
// gives backend "a" and thread "b\nc". Text without a newline gives none, and choose() then does
// nothing.
std::optional<ThreadKey> key_of(const std::string& text) {
  const std::size_t at = text.find('\n');
  if (at == std::string::npos) return std::nullopt;
  return ThreadKey{text.substr(0, at), text.substr(at + 1)};
}

// A saved draft belongs to the project of its host, else of its folder.
bool draft_of(const SavedTab& draft, const Project& p) {
  // For an ssh project the host alone decides; the draft's folder is not looked at.
  if (const auto* ssh = std::get_if<target::Ssh>(&p.target)) return draft.host && *draft.host == ssh->address;
  // A draft with a host never falls to a local project, and one with neither host nor folder
  // belongs to no project.
  return !draft.host && draft.folder && same_target(target::Local{*draft.folder}, p.target);
}

// "Reopen draft · " and the draft's first line, at most 80 characters.
std::string draft_title(const std::string& text) {
  const std::string_view trimmed = kelvo_base::trim(text);
  // A draft whose text is blank still needs a title.
  if (trimmed.empty()) return "Reopen draft \u00B7 Attachments";
  std::string_view line = trimmed.substr(0, trimmed.find('\n'));
  // Cutting at '\n' leaves the '\r' of a "\r\n" line end behind.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return "Reopen draft \u00B7 " + std::string(kelvo_base::truncate_chars(line, 80));
}

std::string_view thread_alert(ThreadAttention attention) {
  switch (attention) {
    case ThreadAttention::Approval: return "Needs approval";
    case ThreadAttention::Question: return "Needs answer";
    case ThreadAttention::Nothing: break;
  }
  return "History";
}

// Counts the rows listed for one project, not the threads looked at.
constexpr std::size_t kPastThreadsPerProject = 32;

// Saved drafts are offered even for an empty query, while bookmarks and past threads wait until
// something is typed. The rows are appended, so the caller's earlier rows stay in front.
void add_thread_rows(const Workspace& ws, std::string_view q, std::vector<Row>& rows) {
  // Backwards, so the draft added to the list last comes first.
  for (auto d = ws.drafts.rbegin(); d != ws.drafts.rend(); ++d) {
    for (const Project& p : ws.projects) {
      if (!draft_of(*d, p)) continue;
      const std::string title = draft_title(d->draft);
      if (matches_query(match_text(title), q)) {
        rows.push_back(Row{Choice{ChoiceKind::Draft, key_text(d->backend, d->thread), p.id}, title, target_label(p.target)});
      }
      // The first project that owns the draft settles it, whether or not the title matched, so two
      // projects on the same host do not both list it.
      break;
    }
  }
  if (q.empty()) return;
  for (const Project& p : ws.projects) {
    const std::string label = target_label(p.target);
    for (const Bookmark& b : ws.sidebar_layout(p.target).bookmarks) {
      const std::string title = "Restore thread \u00B7 " + b.title;
      if (!matches_query(match_text(title), q)) continue;
      rows.push_back(Row{Choice{ChoiceKind::Bookmark, key_text(b.key.backend, b.key.thread), p.id}, title, label});
    }
    std::size_t listed = 0;
    for (const model::Row& r : ws.rows(p)) {
      const auto* h = std::get_if<row::History>(&r);
      // The workspace's rows hold other kinds too; a history row is only an index, checked against
      // the history before it is used.
      if (!h || h->index >= p.history.size()) continue;
      if (listed == kPastThreadsPerProject) break;
      const HistoryThread& t = p.history[h->index];
      const std::string_view alert = thread_alert(t.attention);
      // A waiting thread is also found by its alert, so "approval" finds a thread titled
      // otherwise. The alert for a question reads "Needs answer", so "question" or a part of it,
      // such as "quest", is accepted as well. The word "History" finds nothing by itself.
      const bool found = matches_query(match_text(t.title), q) ||
                         (t.attention != ThreadAttention::Nothing && matches_query(match_text(alert), q)) ||
                         (t.attention == ThreadAttention::Question && matches_query("question", q));
      if (!found) continue;
      // A thread with a saved draft is left to the draft's own row, and is skipped before it can
      // use up one of the 32 places.
      const bool drafted = std::any_of(ws.drafts.begin(), ws.drafts.end(), [&](const SavedTab& d) {
        return draft_of(d, p) && d.backend == t.backend && d.thread == t.id;
      });
      if (drafted) continue;
      ++listed;
      rows.push_back(Row{Choice{ChoiceKind::HistoryThread, key_text(t.backend, t.id), p.id}, t.title,
                         std::string(alert) + " \u00B7 " + label});
    }
  }
}

}  // namespace

// The order of the rows matters, because the highlight is a position in this list. A page whose
// state is absent gives an empty list.
std::vector<Row> choices(const Workspace& ws, const Switcher& s) {
  const std::string q = match_text(s.query());
  std::vector<Row> rows;
  switch (s.page()) {
    case Page::Home:
    case Page::Bookmarks: {
      // The bookmarks page skips the projects, tabs and threads and shows just what add_actions
      // gives it.
      if (s.page() == Page::Home) {
        for (const Project& p : ws.projects) {
          const std::string label = target_label(p.target);
          const std::string detail = target_detail(p.target);
          if (!matches_query(match_text(label), q) && !matches_query(match_text(detail), q)) continue;
          rows.push_back(Row{Choice{ChoiceKind::Project, {}, p.id}, label, detail});
        }
        for (const Tab& t : ws.tabs) {
          // The project may be missing; the detail is then the alert alone, without the separating
          // dot.
          const Project* p = ws.project(t.project);
          const std::string title = t.title();
          std::string detail = p ? target_label(p->target) : std::string();
          if (auto alert = tab_alert(t)) detail += (detail.empty() ? "" : " \u00B7 ") + std::string(alert_text(*alert));
          if (!matches_query(match_text(title), q) && !matches_query(match_text(detail), q)) continue;
          rows.push_back(Row{Choice{ChoiceKind::Tab, {}, t.id}, title, detail});
        }
        add_thread_rows(ws, q, rows);
      }
      s.add_actions(q, rows);
      // Asking for the API key puts the hosted sandboxes' key row first.
      if (s.page() == Page::Home && q.find("api") != std::string::npos &&
          (std::string_view("api key").starts_with(q) || std::string_view("computesdk api key").starts_with(q))) {
        rows.insert(rows.begin(), compute::key_menu());
      }
      return rows;
    }
    case Page::ThemeList:
      if (s.themes) {
        const std::vector<themes::Theme>& all = s.themes->all();
        for (std::size_t i = 0; i < all.size(); ++i) {
          // This filter must pick the same themes in the same order as Themes::matching.
          // sync_themes turns the highlighted position into a theme through that method, so a
          // difference here would preview another row's theme.
          if (!q.empty() && !all[i].matches(q)) continue;
          rows.push_back(Row{Choice{ChoiceKind::PickTheme, all[i].id, i}, all[i].name, {}});
        }
      }
      return rows;
    case Page::Providers: return s.provider_rows(q);
    case Page::SetupHosts:
    case Page::Ssh: s.add_actions(q, rows); return rows;
    case Page::Lumo: return s.lumo ? lumo::rows(s.lumo->screen, q) : rows;
    case Page::Compute: return s.compute ? compute::rows(s.compute->screen, q) : rows;
    case Page::Preparing:
      // One inert row: the set-up's progress, or its failure.
      rows.push_back(Row{Choice{ChoiceKind::Status, {}, 0}, s.preparing_status, "Git clone"});
      return rows;
    default: return rows;
  }
}

// Expands a leading "~", then checks the path without throwing, as the file system calls report
// through an error code.
std::variant<fs::path, FolderMessage> resolve_folder(const std::string& path, const std::optional<fs::path>& home) {
  fs::path p(path);
  // Only "~" alone or before a slash means the home folder; "~name" is taken as an ordinary
  // relative path. With home "/home/u", "~/src" drops two characters and becomes "/home/u/src".
  if (path == "~" || path.starts_with("~/")) {
    if (!home) return FolderMessage{"Home folder unavailable"};
    p = path == "~" ? *home : *home / path.substr(2);
  }
  std::error_code ec;
  // status() follows symbolic links, so a link to a folder passes as a folder.
  const fs::file_status st = fs::status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    return FolderMessage{ec == std::errc::no_such_file_or_directory || st.type() == fs::file_type::not_found
                             ? "Folder not found"
                             : "Cannot access this folder"};
  }
  if (st.type() != fs::file_type::directory) return FolderMessage{"This path points to a file"};
  fs::path canonical = fs::canonical(p, ec);
  // A folder that exists but cannot be made canonical is still accepted, under its expanded path.
  return ec ? p : canonical;
}

namespace {

// A name previews that theme; none tells the tabs to end the preview. The receivers are those
// collected when the page opened.
void send_preview(Workspace& ws, const themes::Themes& t, const std::optional<std::string>& name) {
  for (std::uint64_t tab : t.receivers()) ws.send_to(tab, tab_input::PreviewTheme{name});
}

Chosen open_themes(Workspace& ws, Switcher& s, themes::Catalog* catalog) {
  if (!catalog) return {true, false};
  std::optional<fs::path> project;
  const Project* active = ws.active_project();
  // Just a local project has a folder to search for themes; otherwise the catalog is asked with
  // none.
  if (active) {
    if (const auto* local = std::get_if<target::Local>(&active->target)) project = fs::path(local->path);
  }
  const Tab* tab = ws.tab(ws.active_tab);
  const std::string current = tab && tab->view && tab->view->theme_name ? *tab->view->theme_name : "default";
  // The previews go to every tab on screen: the active one and the panes of
  // its project.
  std::vector<std::uint64_t> receivers;
  if (tab) receivers.push_back(tab->id);
  if (active) {
    for (std::uint64_t id : active->layout.ids()) {
      // The active tab is usually in the layout too, so repeats are dropped, as are panes whose
      // tab is gone.
      if (ws.tab(id) && std::find(receivers.begin(), receivers.end(), id) == receivers.end()) receivers.push_back(id);
    }
  }
  s.set_page(Page::ThemeList);
  // std::move only passes a reference here, so list() reads the project before the constructor
  // takes it over.
  s.themes.emplace(catalog->list(project), current, std::move(receivers), std::move(project));
  // Starts on the theme in use if it is listed, which preview_row treats as no preview.
  s.set_highlight(s.themes->current_index());
  return {true, false};
}

Chosen pick_theme(Workspace& ws, Switcher& s, const Choice& choice, themes::Catalog* catalog) {
  if (s.page() != Page::ThemeList || !s.themes || !catalog) return {};
  // After a failed save the page and its state stay, so another theme can be picked.
  if (auto failure = catalog->save(s.themes->project(), choice.text)) {
    if (ws.prompts) {
      ws.prompts->warn("Could not change theme", *failure);
    } else {
      std::cerr << "Could not change theme: " << *failure << "\n";
    }
    return {true, false};
  }
  // The preview is forgotten rather than ended. With the state dropped as well, a later
  // sync_themes or end_themes sends nothing that would follow the ApplyTheme inputs.
  s.themes->saved();
  // The saved theme goes to every tab, not just to those that got previews.
  for (const Tab& t : ws.tabs) ws.send_to(t.id, tab_input::ApplyTheme{choice.text});
  s.themes.reset();
  return {};
}

}  // namespace

void end_themes(Workspace& ws, Switcher& s) {
  if (!s.themes) return;
  // The outer optional says whether to send at all, the inner one what to send. Here the inner one
  // is none, and it is sent only if a preview was running.
  if (auto name = s.themes->preview(std::nullopt)) send_preview(ws, *s.themes, *name);
  s.themes.reset();
}

void sync_themes(Workspace& ws, Switcher& s) {
  if (!s.themes) return;
  // Covers every way of leaving the page, so code that changes the page need not end the preview
  // itself.
  if (s.page() != Page::ThemeList) {
    end_themes(ws, s);
    return;
  }
  if (auto name = s.themes->preview_row(match_text(s.query()), s.highlight())) send_preview(ws, *s.themes, *name);
}

// A plain {} closes the switcher, {true, false} keeps it open, and {false, true} closes it and
// asks for the folder prompt.
Chosen choose(Workspace& ws, Switcher& s, const Choice& choice, const std::optional<fs::path>& home,
              themes::Catalog* catalog, const RemoteContext* remote) {
  switch (choice.kind) {
    case ChoiceKind::ChangeTheme: return open_themes(ws, s, catalog);
    case ChoiceKind::Draft: {
      const Project* p = ws.project(choice.value);
      const auto key = key_of(choice.text);
      if (!p || !key) return {};
      // The draft is taken out of the list by its key; the workspace is stored only if one was
      // there to reopen.
      if (auto draft = take_draft(ws.drafts, *p, key->backend, key->thread)) {
        ws.add(p->id, std::move(draft));
        ws.persist();
      }
      return {};
    }
    case ChoiceKind::HistoryThread:
    case ChoiceKind::Bookmark: {
      const Project* p = ws.project(choice.value);
      const auto key = key_of(choice.text);
      if (!p || !key) return {};
      // A copy, not a pointer into the history, so opening the thread does not depend on the
      // project's list staying as it is.
      std::optional<HistoryThread> thread;
      for (const HistoryThread& t : p->history) {
        if (t.backend == key->backend && t.id == key->thread) thread = t;
      }
      // A bookmark can outlive its history entry. The key and the saved title are then enough to
      // open the thread; a history row has no such fallback and does nothing.
      if (!thread && choice.kind == ChoiceKind::Bookmark) {
        for (const Bookmark& b : ws.sidebar_layout(p->target).bookmarks) {
          if (b.key != *key) continue;
          thread.emplace();
          thread->id = key->thread;
          thread->title = b.title;
          thread->backend = key->backend;
        }
      }
      if (!thread) return {};
      // Read before the workspace changes, so p is not needed afterwards.
      const std::uint64_t pid = p->id;
      ws.activate_project(pid);
      ws.open_history_thread(pid, *thread);
      return {};
    }
    case ChoiceKind::PickTheme: return pick_theme(ws, s, choice, catalog);
    case ChoiceKind::Tab:
      if (ws.tab(choice.value)) ws.select_thread(choice.value);
      return {};
    case ChoiceKind::Project:
      if (ws.project(choice.value)) ws.activate_project(choice.value);
      return {};
    case ChoiceKind::OpenFolder: return {false, true};
    case ChoiceKind::OpenBookmarks: s.set_page(Page::Bookmarks); return {true, false};
    case ChoiceKind::Split: ws.split_pane(choice.value == 0 ? Split::Right : Split::Down); return {};
    case ChoiceKind::BrowseThreads: ws.send(tab_input::BrowseThreads{}); return {};
    case ChoiceKind::Commands: ws.send(tab_input::OpenPalette{}); return {};
    case ChoiceKind::LocalFolder: {
      const auto path = s.folder_path();
      if (!path) return {true, false};
      auto resolved = resolve_folder(*path, home);
      // The message is shown in the switcher, which stays open so the path can be corrected.
      if (auto* message = std::get_if<FolderMessage>(&resolved)) {
        s.set_folder_error(message->text);
        return {true, false};
      }
      ws.open_project(target::Local{std::get<fs::path>(resolved).string()});
      return {};
    }
    case ChoiceKind::Sandboxes: s.set_page(Page::Providers); return {true, false};
    case ChoiceKind::SetupOverSsh: s.set_page(Page::SetupHosts); return {true, false};
    case ChoiceKind::SshProvider: s.set_page(Page::Ssh); return {true, false};
    case ChoiceKind::Connect: ws.open_project(target::Ssh{choice.text}); return {};
    case ChoiceKind::LumoAction: {
      if (!remote) return {true, false};
      if (s.page() != Page::Lumo || !s.lumo) {
        // The providers page's row: the machine list.
        lumo_action(ws, s, lumo::Action{lumo::Kind::Refresh, false, std::nullopt, {}}, *remote);
      } else if (auto action = lumo::action_of(s.lumo->screen, choice)) {
        lumo_action(ws, s, std::move(*action), *remote);
      }
      return {true, false};
    }
    case ChoiceKind::ComputeCommand:
      // The clipboard is read only when a command row is chosen; without a reader the command gets
      // an empty string.
      if (remote) compute_command(s, choice, remote->clipboard ? remote->clipboard() : std::string(), *remote);
      return {true, false};
    case ChoiceKind::SetupOn:
      // The set-up needs a way to run in the background and a host; lacking either, the row just
      // keeps the switcher open.
      if (remote && remote->background && !choice.text.empty()) setup_ssh(ws, s, choice.text, *remote);
      return {true, false};
    default: return {true, false};
  }
}

}  // namespace kelvo_desktop::model::switcher
