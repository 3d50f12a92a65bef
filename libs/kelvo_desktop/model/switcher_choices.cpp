#include "kelvo_desktop/model/switcher_choices.hpp"

#include <system_error>

namespace kelvo_desktop::model::switcher {

namespace fs = std::filesystem;

namespace {

bool matches_query(const std::string& text, std::string_view q) { return text.find(q) != std::string::npos; }

}  // namespace

std::vector<Row> choices(const Workspace& ws, const Switcher& s) {
  const std::string q = match_text(s.query());
  std::vector<Row> rows;
  switch (s.page()) {
    case Page::Home:
    case Page::Bookmarks: {
      if (s.page() == Page::Home) {
        for (const Project& p : ws.projects) {
          const std::string label = target_label(p.target);
          const std::string detail = target_detail(p.target);
          if (!matches_query(match_text(label), q) && !matches_query(match_text(detail), q)) continue;
          rows.push_back(Row{Choice{ChoiceKind::Project, {}, p.id}, label, detail});
        }
        for (const Tab& t : ws.tabs) {
          const Project* p = ws.project(t.project);
          const std::string title = t.title();
          std::string detail = p ? target_label(p->target) : std::string();
          if (auto alert = tab_alert(t)) detail += (detail.empty() ? "" : " \u00B7 ") + std::string(alert_text(*alert));
          if (!matches_query(match_text(title), q) && !matches_query(match_text(detail), q)) continue;
          rows.push_back(Row{Choice{ChoiceKind::Tab, {}, t.id}, title, detail});
        }
      }
      s.add_actions(q, rows);
      return rows;
    }
    case Page::Providers: return s.provider_rows(q);
    case Page::SetupHosts:
    case Page::Ssh: s.add_actions(q, rows); return rows;
    default: return rows;
  }
}

std::variant<fs::path, FolderMessage> resolve_folder(const std::string& path, const std::optional<fs::path>& home) {
  fs::path p(path);
  if (path == "~" || path.starts_with("~/")) {
    if (!home) return FolderMessage{"Home folder unavailable"};
    p = path == "~" ? *home : *home / path.substr(2);
  }
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    return FolderMessage{ec == std::errc::no_such_file_or_directory || st.type() == fs::file_type::not_found
                             ? "Folder not found"
                             : "Cannot access this folder"};
  }
  if (st.type() != fs::file_type::directory) return FolderMessage{"This path points to a file"};
  fs::path canonical = fs::canonical(p, ec);
  return ec ? p : canonical;
}

Chosen choose(Workspace& ws, Switcher& s, const Choice& choice, const std::optional<fs::path>& home) {
  switch (choice.kind) {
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
    case ChoiceKind::Commands: {
      // The session opens its command list on the same key as the window's.
      KeyPress key;
      key.key = "k";
      key.mods.control = true;
      key.mods.shift = true;
      ws.forward_key(key);
      return {};
    }
    case ChoiceKind::LocalFolder: {
      const auto path = s.folder_path();
      if (!path) return {true, false};
      auto resolved = resolve_folder(*path, home);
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
    default: return {true, false};
  }
}

}  // namespace kelvo_desktop::model::switcher
