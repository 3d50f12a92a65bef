// A scripted interactive `claude` for the tests: it runs in a terminal,
// switches to the alternate screen with bracketed paste and application
// cursor keys on, draws a composer box, and answers each submitted prompt
// by running the hook commands of its "--settings" through /bin/sh -c, as
// the real program does, and by writing a transcript with usage.
//
// What it does depends on the prompt: "tool" runs a tool, "ask" asks a
// question, "perm" asks for a permission, "hang" stays busy until Escape,
// "silent" answers only on the screen, "fail" stops with a failure;
// anything else is answered with "Hello from fake claude"; "/tasks" opens a
// background-tasks menu instead (no prompt box) that Escape closes. With
// FAKE_CLAUDE_TRUST=1 it first shows the workspace-trust prompt. With
// FAKE_CLAUDE_REFUSE_BYPASS set it refuses bypassPermissions as Claude Code
// does for root: that text on standard error, exit code 1. With
// "--print" it is the model probe instead and answers the catalogue request.
//
// It logs to the folder KELVO_FAKE_CLAUDE_LOG (else $HOME/.fake-claude):
// "args" (one argument a line), "pids", "prompts" and "input" (every key
// sequence it took, escaped).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_base/json.hpp"

namespace {

using kelvo_base::Json;

std::string log_dir;
Json settings;
std::string model = "default";
std::string session_id = "00000000-0000-4000-8000-000000000000";
std::string transcript;
std::vector<std::string> answers;  // "● ..." lines on the screen
std::string typed;
bool busy = false;
bool hanging = false;
bool menu_open = false;
int message_count = 0;
std::string status_caption = "Thinking";

void log_line(const std::string& file, const std::string& line) {
  std::ofstream(log_dir + "/" + file, std::ios::app) << line << "\n";
}

std::string escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void out(const std::string& bytes) {
  std::string_view rest(bytes);
  while (!rest.empty()) {
    ssize_t n = ::write(1, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void draw() {
  std::string screen = "\x1b[H\x1b[2J";
  screen += "fake claude " + model + "\r\n";
  if (menu_open) {
    screen += "\r\n  Background\r\n  > lint-agent   running\r\n    docs-agent   done\r\n\r\n";
    screen += "  Up/Down to select \u00b7 Esc to close";
    out(screen);
    return;
  }
  for (const std::string& a : answers) screen += a + "\r\n";
  if (busy) screen += "\u273b " + status_caption + "\u2026 (esc to interrupt)\r\n";
  screen += "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\r\n";
  screen += "\u276f " + typed + "\r\n";
  screen += "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\r\n";
  screen += busy ? "  esc to interrupt" : "  ? for shortcuts";
  out(screen);
}

// Runs the hooks of `event` whose matcher fits `tool`; their output.
std::string run_hooks(const std::string& event, const std::string& tool, const Json& input) {
  const Json* groups = settings.find("hooks") ? settings.at("hooks").find(event) : nullptr;
  if (!groups || !groups->is_array()) return {};
  std::string output;
  for (const Json& group : groups->get_array()) {
    if (const Json* matcher = group.find("matcher"); matcher && matcher->get_string() != tool) continue;
    for (const Json& hook : group.at("hooks").get_array()) {
      const std::string command = hook.at("command").get_string();
      log_line("hooks", event + " " + kelvo_base::to_json_string(input));
      int in[2];
      int outp[2];
      if (::pipe(in) != 0 || ::pipe(outp) != 0) return output;
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(outp[1], 1);
        ::close(in[1]);
        ::close(outp[0]);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      ::close(in[0]);
      ::close(outp[1]);
      const std::string text = kelvo_base::to_json_string(input);
      (void)!::write(in[1], text.data(), text.size());
      ::close(in[1]);
      char buf[4096];
      for (ssize_t n; (n = ::read(outp[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
      ::close(outp[0]);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  return output;
}

void usage_line(int input_tokens, int output_tokens) {
  ++message_count;
  Json usage{{"input_tokens", input_tokens}, {"output_tokens", output_tokens}};
  Json message{{"id", "msg-" + std::to_string(message_count)}, {"usage", std::move(usage)}};
  std::ofstream(transcript, std::ios::app)
      << kelvo_base::to_json_string(Json{{"type", "assistant"}, {"message", std::move(message)}}) << "\n";
}

void say(const std::string& text) {
  run_hooks("MessageDisplay", "",
            Json{{"hook_event_name", "MessageDisplay"}, {"message_id", "m" + std::to_string(message_count + 1)},
                 {"index", 0}, {"delta", text}});
  answers.push_back("\u25cf " + text);
}

void stop(const std::string& last) {
  usage_line(10, 5);
  run_hooks("Stop", "", Json{{"hook_event_name", "Stop"}, {"last_assistant_message", last}});
  busy = false;
  draw();
}

void submit(std::string prompt) {
  log_line("prompts", escaped(prompt));
  typed.clear();
  if (busy) {
    // Steering while working: taken into the running answer.
    answers.push_back("\u25cf (steered) " + prompt);
    draw();
    return;
  }
  run_hooks("UserPromptSubmit", "", Json{{"hook_event_name", "UserPromptSubmit"}, {"prompt", prompt}});
  busy = true;
  draw();
  ::usleep(400 * 1000);  // long enough for the backend to see it working
  if (prompt == "hang") {
    hanging = true;
    return;
  }
  if (prompt == "tool") {
    Json input{{"command", "ls"}};
    run_hooks("PreToolUse", "Bash",
              Json{{"hook_event_name", "PreToolUse"}, {"tool_name", "Bash"}, {"tool_use_id", "tu1"}, {"tool_input", input}});
    run_hooks("PostToolUse", "Bash",
              Json{{"hook_event_name", "PostToolUse"}, {"tool_name", "Bash"}, {"tool_use_id", "tu1"},
                   {"tool_response", "file.txt"}});
    say("listed");
    stop("listed");
  } else if (prompt == "ask") {
    Json options = Json::array({Json{{"label", "Red"}}, Json{{"label", "Blue"}}});
    Json question{{"question", "Which colour?"}, {"options", options}};
    Json input{{"questions", Json::array({question})}};
    const std::string reply =
        run_hooks("PreToolUse", "AskUserQuestion",
                  Json{{"hook_event_name", "PreToolUse"}, {"tool_name", "AskUserQuestion"}, {"tool_use_id", "tu2"},
                       {"tool_input", input}});
    log_line("replies", reply);
    std::string picked = "nothing";
    try {
      picked = kelvo_base::parse_json(reply)
                   .at("hookSpecificOutput")
                   .at("updatedInput")
                   .at("answers")
                   .at("Which colour?")
                   .get_string();
    } catch (const std::exception&) {
    }
    say("you picked " + picked);
    stop("you picked " + picked);
  } else if (prompt == "perm") {
    const std::string reply =
        run_hooks("PermissionRequest", "Write",
                  Json{{"hook_event_name", "PermissionRequest"}, {"tool_name", "Write"},
                       {"tool_input", Json{{"file_path", "a.txt"}}}});
    log_line("replies", reply);
    const bool allowed = reply.find("\"allow\"") != std::string::npos;
    say(allowed ? "wrote a.txt" : "not allowed");
    stop(allowed ? "wrote a.txt" : "not allowed");
  } else if (prompt == "silent") {
    answers.push_back("\u25cf from the screen");
    usage_line(3, 2);
    busy = false;
    draw();
  } else if (prompt == "fail") {
    run_hooks("StopFailure", "", Json{{"hook_event_name", "StopFailure"}, {"error", "rate limited token=abc123"}});
    busy = false;
    draw();
  } else {
    say("Hello from fake claude");
    stop("Hello from fake claude");
  }
}

// Numbered, the options read "1. Yes, ..." and "2. No, exit" and the
// selection starts on "No".
bool trust_prompt(bool numbered) {
  bool yes = !numbered;
  for (;;) {
    std::string screen = "\x1b[H\x1b[2JDo you trust the files in this folder?\r\n\r\n";
    screen += std::string(yes ? "\u276f" : " ") + (numbered ? " 1." : "") + " Yes, I trust this folder\r\n";
    screen += std::string(yes ? " " : "\u276f") + (numbered ? " 2." : "") + " No, exit\r\n";
    out(screen);
    char buf[64];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return false;
    const std::string keys(buf, static_cast<std::size_t>(n));
    log_line("input", escaped(keys));
    if (keys == "\x1b[B" || keys == "\x1bOB" || keys == "\x1b[A" || keys == "\x1bOA") {
      yes = !yes;
    } else if (keys == "\r") {
      return yes;
    } else if (keys == "\x1b") {
      return false;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = std::getenv("KELVO_FAKE_CLAUDE_LOG");
  const char* home = std::getenv("HOME");
  log_dir = dir ? dir : std::string(home ? home : "/tmp") + "/.fake-claude";
  ::mkdir(log_dir.c_str(), 0700);
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) != "--print") continue;
    // The model probe: one control request in, the catalogue out.
    std::string request;
    for (char c; ::read(0, &c, 1) == 1 && c != '\n';) request += c;
    log_line("probes", request);
    out(R"({"type":"system","subtype":"init"})" "\n"
        R"({"type":"control_response","response":{"request_id":"catalog","subtype":"success","response":{"models":[)"
        R"({"value":"default","displayName":"Default","supportedEffortLevels":["low","high"]},)"
        R"({"value":"opus","displayName":"Opus"}]}}})" "\n");
    char c;
    while (::read(0, &c, 1) == 1) {
    }
    return 0;
  }
  std::ofstream(log_dir + "/args", std::ios::trunc);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    log_line("args", arg);
    if (arg.rfind("--model=", 0) == 0) model = arg.substr(8);
    if ((arg == "--session-id" || arg == "--resume") && i + 1 < argc) session_id = argv[i + 1];
    if (arg == "--settings" && i + 1 < argc) settings = kelvo_base::parse_json(argv[i + 1]);
  }
  log_line("pids", std::to_string(::getpid()));
  if (const char* refusal = std::getenv("FAKE_CLAUDE_REFUSE_BYPASS")) {
    for (int i = 1; i < argc; ++i) {
      if (std::string(argv[i]) != "--permission-mode=bypassPermissions") continue;
      std::fprintf(stderr, "%s\n", refusal);
      return 1;
    }
  }
  transcript = log_dir + "/" + session_id + ".jsonl";
  std::ofstream(transcript, std::ios::app).flush();

  termios raw{};
  if (::tcgetattr(0, &raw) == 0) {
    ::cfmakeraw(&raw);
    ::tcsetattr(0, TCSANOW, &raw);
  }
  out("\x1b[?1049h\x1b[?2004h\x1b[?1h");
  const char* trust = std::getenv("FAKE_CLAUDE_TRUST");
  if (trust && (std::string(trust) == "1" || std::string(trust) == "numbered") &&
      !trust_prompt(std::string(trust) == "numbered")) {
    return 1;
  }

  run_hooks("SessionStart", "",
            Json{{"hook_event_name", "SessionStart"}, {"session_id", session_id}, {"transcript_path", transcript}});
  draw();

  std::string pending;
  bool pasting = false;
  std::string pasted;
  for (;;) {
    char buf[4096];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    std::string keys(buf, static_cast<std::size_t>(n));
    log_line("input", escaped(keys));
    for (std::size_t i = 0; i < keys.size();) {
      const std::string_view rest = std::string_view(keys).substr(i);
      if (pasting) {
        const std::size_t end = rest.find("\x1b[201~");
        if (end == std::string_view::npos) {
          pasted.append(rest);
          break;
        }
        pasted.append(rest.substr(0, end));
        typed += pasted;
        pasted.clear();
        pasting = false;
        i += end + 6;
        continue;
      }
      if (rest.rfind("\x1b[200~", 0) == 0) {
        pasting = true;
        i += 6;
      } else if (rest.rfind("\x1b[", 0) == 0 || rest.rfind("\x1bO", 0) == 0) {
        i += std::min<std::size_t>(3, rest.size());
      } else if (rest[0] == '\x1b' || rest[0] == '\x03') {
        menu_open = false;
        if (busy) {
          busy = hanging = false;
          answers.push_back("\u25cf Interrupted");
        }
        typed.clear();
        draw();
        i += 1;
      } else if (rest[0] == '\r') {
        if (!busy && typed.rfind("/tasks", 0) == 0) {
          log_line("menus", escaped(typed));
          typed.clear();
          menu_open = true;
        } else if (!typed.empty()) {
          submit(typed);
        }
        i += 1;
      } else {
        typed += rest[0];
        i += 1;
      }
    }
    draw();
  }
}
