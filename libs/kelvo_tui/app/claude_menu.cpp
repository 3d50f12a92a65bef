#include "kelvo_tui/app/claude_menu.hpp"

#include <algorithm>
#include <atomic>
#include <functional>

#include "kelvo_base/text.hpp"
#include "kelvo_protocol/session.hpp"
#include "kelvo_protocol/thread_backend_records.hpp"
#include "kelvo_term/widgets/block.hpp"
#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_tui/app/frame/text.hpp"
#include "kelvo_tui/app/requests.hpp"
#include "kelvo_tui/app/state.hpp"

namespace kelvo_tui::app::claude_menu {

namespace {

namespace term = kelvo_api::backend::terminal;
using kelvo_term::KeyCode;
using kelvo_term::Rect;
using kelvo_term::Style;

constexpr std::string_view kPlaceholder = "Opening Claude Code\u2026";
constexpr std::string_view kPromptMark = "\u276F";

std::string_view heading_of(BackendTerminalCommand command) {
  return command == BackendTerminalCommand::Workflows ? "Dynamic workflows" : "Background";
}
std::string_view prompt_command_of(BackendTerminalCommand command) {
  return command == BackendTerminalCommand::Workflows ? "/workflows" : "/tasks";
}

bool blank(std::string_view line) { return kelvo_base::trim(line).empty(); }

// Four light horizontals or three upper one-eighth blocks.
bool is_separator(std::string_view line) {
  return line.starts_with("\u2500\u2500\u2500\u2500") || line.starts_with("\u2594\u2594\u2594");
}

BackendTerminalInput named(const char* name) { return term::input::Key{name}; }

bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// Screen text from the backend reaches the panel, the comparison and the
// desktop without a single control: a stray escape must not reach the
// user's terminal.
void strip_controls(BackendTerminalFrame& screen) {
  for (std::string& line : screen.lines) {
    const bool clean = std::none_of(line.begin(), line.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b < 0x20 || b == 0x7F || b == 0xC2;  // C1 controls are C2 80..9F in UTF-8
    });
    if (!clean) line = frame::display_safe(line);
  }
}

// Every request of the menus of one thread goes out under this key, one at
// a time in the order made: inputs reach Claude Code in the order typed,
// and a read never overtakes a key. Their answers come to the loop
// (app/background_requests.hpp), so a Claude Code that holds its thread
// (stopped, and a paste filling its terminal) stops neither the drawing nor
// the keys.
std::string request_key(const std::string& thread_id) { return "thread/terminal " + thread_id; }

std::atomic<std::uint64_t> menus_opened{0};

// The open menu when it is still the one that sent a request.
Menu* same_menu(Session& app, std::uint64_t serial) {
  if (!app.claude_code_menu || app.claude_code_menu->serial != serial || close_if_stale(app)) return nullptr;
  return &*app.claude_code_menu;
}

// Sends one input to the menu's thread; `then` runs in the loop with the
// error text, or none once the server acknowledged it (whatever its "ok"
// says).
void send_input(Session& app, const std::string& thread_id, BackendTerminalInput input,
                std::function<bool(Session&, std::optional<std::string>)> then) {
  kelvo_protocol::ThreadTerminalInputParams params{thread_id, std::move(input)};
  app.send_in_background(
      request_key(thread_id), make_request("thread/terminal/input", kelvo_base::to_json(params)),
      [then = std::move(then)](Session& app, Answer answer) -> kelvo_base::Task<bool> {
        std::optional<std::string> error;
        try {
          decode_response<kelvo_protocol::ThreadTerminalAck>(answer.take());
        } catch (const std::exception& failure) {
          error = failure.what();
        }
        co_return then(app, std::move(error));
      });
}

void close_with_error(Session& app, std::string_view message) {
  app.claude_code_menu.reset();
  app.record_error("Claude Code menu: " + std::string(message));
}

bool turn_starting(const Session& app) {
  return std::any_of(app.pending_turn_requests.begin(), app.pending_turn_requests.end(),
                     [](const PendingTurnRequest& request) { return request.method == "turn/start"; });
}

}  // namespace

std::optional<BackendTerminalCommand> native_command(std::string_view name) {
  if (name == "workflows") return BackendTerminalCommand::Workflows;
  if (name == "tasks" || name == "agents" || name == "subagents") return BackendTerminalCommand::Tasks;
  return std::nullopt;
}

void add_commands(std::vector<kelvo_protocol::CommandDescriptor>& catalog) {
  constexpr std::string_view kTasks = "Open Claude Code's background tasks and subagents.";
  const std::pair<std::string_view, std::string_view> entries[] = {
      {"workflows", "Open Claude Code's dynamic workflows."}, {"tasks", kTasks}, {"agents", kTasks}, {"subagents", kTasks}};
  for (const auto& [entry_name, entry_description] : entries) {
    const std::string_view name = entry_name;
    std::erase_if(catalog, [name](const kelvo_protocol::CommandDescriptor& c) { return c.name == name; });
    kelvo_protocol::CommandDescriptor entry;
    entry.name = std::string(name);
    entry.description = std::string(entry_description);
    entry.source = "Claude Code";
    catalog.push_back(std::move(entry));
  }
  std::stable_sort(catalog.begin(), catalog.end(), [](const auto& a, const auto& b) {
    return std::string_view(a.name) < std::string_view(b.name);
  });
}

std::optional<BackendTerminalInput> key_input(const kelvo_term::KeyEvent& key) {
  using Kind = KeyCode::Kind;
  switch (key.code.kind) {
    case Kind::Backspace: return named("BSpace");
    case Kind::Enter: return named("Enter");
    case Kind::Left: return named("Left");
    case Kind::Right: return named("Right");
    case Kind::Up: return named("Up");
    case Kind::Down: return named("Down");
    case Kind::PageUp: return named("PPage");
    case Kind::PageDown: return named("NPage");
    case Kind::Tab: return named("Tab");
    case Kind::BackTab: return named("BTab");
    case Kind::Delete: return named("Delete");
    case Kind::Esc: return named("Escape");
    case Kind::Char: break;
    default: return std::nullopt;
  }
  const char32_t c = key.code.ch;
  const char32_t folded = c & ~char32_t{0x20};
  if ((key.modifiers & kelvo_term::kControl) != 0 && folded >= 65 && folded <= 90) {
    return term::input::Key{"C-" + std::string(1, static_cast<char>(c))};
  }
  if ((key.modifiers & (kelvo_term::kAlt | kelvo_term::kSuper | kelvo_term::kMeta)) != 0) return std::nullopt;
  // Neither a control nor a value that is no character is typed as text.
  if (is_control(c) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return term::input::Text{kelvo_base::encode_utf8(c)};
}

std::span<const std::string> panel_lines(const BackendTerminalFrame& frame, BackendTerminalCommand command) {
  const std::vector<std::string>& lines = frame.lines;
  const std::size_t n = lines.size();
  std::size_t begin = 0;
  std::size_t end = 0;
  bool found = false;
  const std::string_view heading = heading_of(command);
  for (std::size_t i = n; i-- > 0;) {
    if (kelvo_base::trim(lines[i]) == heading) {
      begin = i;
      end = n;
      found = true;
      break;
    }
  }
  if (!found) {
    const std::string_view prompt = prompt_command_of(command);
    for (std::size_t i = n; i-- > 0;) {
      const std::string_view line = kelvo_base::trim_start(lines[i]);
      if (!line.starts_with(kPromptMark) || !kelvo_base::trim_start(line.substr(kPromptMark.size())).starts_with(prompt)) {
        continue;
      }
      found = true;
      if (i + 1 == n) return {};
      std::size_t separator = i + 1;
      while (separator < n && !is_separator(lines[separator])) ++separator;
      if (separator == n) {
        begin = i + 1;
        end = n;
      } else if (frame.ready_for_turn) {
        begin = i + 1;
        end = separator;
      } else {
        begin = separator + 1;
        end = n;
      }
      break;
    }
  }
  if (!found) {
    if (frame.ready_for_turn) return {};
    begin = 0;
    end = n;
  }
  while (begin < end && blank(lines[begin])) ++begin;
  while (end > begin && blank(lines[end - 1])) --end;
  return std::span<const std::string>(lines).subspan(begin, end - begin);
}

void Menu::render(kelvo_term::Buffer& buf, Rect area, const Theme& theme) const {
  std::vector<kelvo_term::Line> lines;
  std::size_t widest = 0;
  if (frame) {
    for (const std::string& raw : panel_lines(*frame, command)) {
      std::string line = frame::display_safe(raw);
      if (line.starts_with("  ")) line.erase(0, 2);
      widest = std::max(widest, kelvo_term::text_width(line));
      lines.emplace_back(std::move(line));
    }
  }
  if (lines.empty()) {
    lines.emplace_back(kPlaceholder, Style{}.with_fg(theme.muted));
    widest = kelvo_term::text_width(kPlaceholder);
  }
  std::size_t width = std::clamp<std::size_t>(widest + 4, 48, 104);
  std::size_t height = std::min<std::size_t>(lines.size(), 32) + 2;
  width = std::min<std::size_t>(width, area.width >= 2 ? area.width - 2 : 0);
  height = std::min<std::size_t>(height, area.height >= 2 ? area.height - 2 : 0);
  const Rect box = Rect{static_cast<std::uint16_t>(area.x + (area.width - width) / 2),
                        static_cast<std::uint16_t>(area.y + (area.height - height) / 2),
                        static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)}
                       .intersection(buf.area());
  if (box.empty()) return;
  for (std::uint16_t y = box.y; y < box.bottom(); ++y) {
    for (std::uint16_t x = box.x; x < box.right(); ++x) buf.at(x, y).reset();
  }
  const std::string_view title =
      command == BackendTerminalCommand::Workflows ? " Claude Code workflows " : " Claude Code subagents ";
  kelvo_term::Block block;
  block.borders(theme.borders ? kelvo_term::borders::kAll : kelvo_term::borders::kNone)
      .border_type(theme.border_shape)
      .border_style(Style{}.with_fg(theme.dialog))
      .style(Style{}.with_fg(theme.text).with_bg(theme.dialog_bg))
      .title(kelvo_term::Line(kelvo_term::Span(title, Style{}.with_fg(theme.accent).add(kelvo_term::Modifier::Bold))));
  const Rect inner = block.inner(box);
  block.render(box, buf);
  // Neither wrapped nor scrolled: the rows that fit show, each cut at the edge.
  kelvo_term::Paragraph(kelvo_term::Text(std::move(lines))).render(inner, buf);
}

NativePanel Menu::native() const {
  NativePanel panel;
  panel.title = "Claude Code \u00b7 " + std::string(prompt_command_of(command));
  if (!frame) {
    panel.body = std::string(kPlaceholder);
  } else {
    const std::span<const std::string> lines = panel_lines(*frame, command);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i != 0) panel.body += '\n';
      panel.body += frame::display_safe(lines[i]);
    }
    panel.monospace_body = true;
  }
  panel.keys = {{"Up", "Previous"}, {"Down", "Next"}, {"Enter", "Open selected"}};
  return panel;
}

void open(Session& app, BackendTerminalCommand command, std::string arguments) {
  if (app.active_turn_id || turn_starting(app)) {
    app.record_error("Finish the current Claude Code turn to open its menu.");
    return;
  }
  Menu menu;
  menu.thread_id = app.thread_id;
  menu.command = command;
  menu.arguments = std::string(kelvo_base::trim(arguments));
  // The first loop pass reads the screen.
  menu.next_poll = app.clock->now();
  menu.serial = ++menus_opened;
  app.claude_code_menu = std::move(menu);
}

bool close_if_stale(Session& app) {
  if (!app.claude_code_menu) return false;
  if (app.claude_code_menu->thread_id == app.thread_id && app.agent_backend == AgentBackendChoice::ClaudeCode) {
    return false;
  }
  app.claude_code_menu.reset();
  return true;
}

namespace {

// The rest of a poll once the screen is in (and the menu command, when this
// read sent it, taken): when Claude Code has left its menu it closes, else
// the screen is kept; true unless the screen is the same as before.
bool take_frame(Session& app, BackendTerminalFrame frame, Instant read_at, bool sent_now) {
  Menu& menu = *app.claude_code_menu;
  menu.reading = false;
  if (menu.menu_entered && frame.ready_for_turn) {
    // Claude Code is back at its prompt: its menu is gone.
    app.claude_code_menu.reset();
    return true;
  }
  if (menu.command_sent && !frame.ready_for_turn) menu.menu_entered = true;
  if (sent_now) menu.command_sent = true;
  menu.next_poll = read_at + kPollInterval;
  // An unchanged screen asks for no redraw.
  const bool same = menu.frame && *menu.frame == frame;
  menu.frame = std::move(frame);
  return !same;
}

kelvo_base::Task<bool> take_read(Session& app, std::uint64_t serial, Instant read_at, Answer answer) {
  // A menu closed or opened anew meanwhile has no use for this screen.
  Menu* menu = same_menu(app, serial);
  if (!menu) co_return true;
  BackendTerminalFrame frame;
  try {
    frame = decode_response<BackendTerminalFrame>(answer.take());
  } catch (const std::exception& error) {
    close_with_error(app, error.what());
    co_return true;
  }
  strip_controls(frame);
  if (frame.closed) {
    close_with_error(app, "Claude Code exited");
    co_return true;
  }
  if (menu->command_sent || !frame.ready_for_turn) co_return take_frame(app, std::move(frame), read_at, false);
  term::input::Command command;
  command.command = menu->command;
  // Empty arguments are left out of the input altogether.
  if (!menu->arguments.empty()) command.arguments = menu->arguments;
  send_input(app, menu->thread_id, std::move(command),
             [serial, read_at, frame = std::move(frame)](Session& app, std::optional<std::string> error) mutable {
               if (!same_menu(app, serial)) return true;
               if (error) {
                 close_with_error(app, *error);
                 return true;
               }
               return take_frame(app, std::move(frame), read_at, true);
             });
  co_return false;
}

}  // namespace

kelvo_base::Task<bool> poll(Session& app, Instant now) {
  if (!app.claude_code_menu) co_return false;
  if (close_if_stale(app)) co_return true;
  Menu& menu = *app.claude_code_menu;
  // One read at a time: the next is due once this one is in.
  if (menu.reading || now < menu.next_poll) co_return false;
  menu.reading = true;
  kelvo_protocol::ThreadTerminalReadParams params;
  params.thread_id = menu.thread_id;
  app.send_in_background(request_key(menu.thread_id), make_request("thread/terminal/read", kelvo_base::to_json(params)),
                         [serial = menu.serial, now](Session& app, Answer answer) -> kelvo_base::Task<bool> {
                           auto taking = take_read(app, serial, now, std::move(answer));
                           co_return co_await std::move(taking);
                         });
  co_return false;
}

namespace {

// The menu's input goes out after every earlier request of its thread; a
// failing one closes the menu with its error.
void send_menu_input(Session& app, std::optional<BackendTerminalInput> input) {
  if (!input || !app.claude_code_menu || close_if_stale(app)) return;
  Menu& menu = *app.claude_code_menu;
  send_input(app, menu.thread_id, std::move(*input),
             [serial = menu.serial](Session& app, const std::optional<std::string>& error) {
               if (error && same_menu(app, serial)) close_with_error(app, *error);
               return true;
             });
}

std::optional<BackendTerminalInput> move_input(PanelMove direction) {
  switch (direction) {
    case PanelMove::Up: return named("Up");
    case PanelMove::Down: return named("Down");
    case PanelMove::Left: return named("Left");
    case PanelMove::Right: return named("Right");
    case PanelMove::PageUp: return named("PPage");
    case PanelMove::PageDown: return named("NPage");
    case PanelMove::Next: return named("Tab");
    case PanelMove::Previous: return named("BTab");
    case PanelMove::Home:
    case PanelMove::End: break;
  }
  return std::nullopt;
}

}  // namespace

kelvo_base::Task<void> handle_key(Session& app, kelvo_term::KeyEvent key) {
  if (!app.claude_code_menu || close_if_stale(app)) co_return;
  if (key.code.kind == KeyCode::Kind::Esc) {
    close(app);
    co_return;
  }
  send_menu_input(app, key_input(key));
}

void move(Session& app, PanelMove direction) { send_menu_input(app, move_input(direction)); }

void accept(Session& app) { send_menu_input(app, named("Enter")); }

void back(Session& app) { send_menu_input(app, named("BSpace")); }

void type(Session& app, char32_t character) {
  if (is_control(character) || character > 0x10FFFF || (character >= 0xD800 && character <= 0xDFFF)) return;
  send_menu_input(app, term::input::Text{kelvo_base::encode_utf8(character)});
}

void close(Session& app) {
  if (!app.claude_code_menu || close_if_stale(app)) return;
  Menu& menu = *app.claude_code_menu;
  const std::uint64_t serial = menu.serial;
  // Before the command, or while an Escape sent before is still not
  // answered (a Claude Code that no longer reads its input), Esc leaves
  // at once: the menu must not hold every key for a Claude Code that is gone.
  if (!menu.command_sent || menu.escapes_out > 0) {
    app.claude_code_menu.reset();
    return;
  }
  // At the prompt already, Escape leaves; otherwise it goes back inside
  // Claude Code's menu and the next read decides.
  const bool at_prompt = menu.frame && menu.frame->ready_for_turn;
  ++menu.escapes_out;
  send_input(app, menu.thread_id, term::input::Key{"Escape"},
             [serial, at_prompt](Session& app, std::optional<std::string> error) {
               Menu* menu = same_menu(app, serial);
               if (!menu) return true;
               --menu->escapes_out;
               if (error) {
                 close_with_error(app, *error);
               } else if (at_prompt) {
                 app.claude_code_menu.reset();
               }
               return true;
             });
}

}  // namespace kelvo_tui::app::claude_menu

namespace kelvo_tui::app {

kelvo_base::Task<void> Session::paste_claude_menu(std::string text) {
  if (!claude_code_menu || claude_menu::close_if_stale(*this)) co_return;
  kelvo_api::backend::terminal::input::Paste paste{claude_menu_paste_text(text)};
  claude_menu::send_input(*this, claude_code_menu->thread_id, std::move(paste),
                          [](Session& app, const std::optional<std::string>& error) {
                            // A paste that did not arrive leaves the menu open for another try.
                            if (error) app.record_error("Claude Code menu: " + *error);
                            return true;
                          });
}

}  // namespace kelvo_tui::app
