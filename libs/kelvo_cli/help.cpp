#include "kelvo_cli/help.hpp"

#include <algorithm>
#include <cstdio>

#include "kelvo_cli/commands/packages.hpp"
#include "kelvo_cli/commands/sign_in.hpp"
#include "kelvo_cli/exec/args.hpp"

namespace kelvo::help {

namespace {

constexpr std::string_view kProgramHelp =
    "Kelvo is an AI coding agent: open a project folder and hold conversations (threads) with a\n"
    "language model that reads, searches and edits the folder's files and runs commands there,\n"
    "while a policy mode decides which actions wait for your approval.\n"
    "\n"
    "Usage: kelvo [OPTIONS]                  the terminal UI in the current folder\n"
    "       kelvo [OPTIONS] resume [THREAD_ID]  reopen a stored thread in the terminal UI\n"
    "       kelvo SUBCOMMAND [ARGS]...\n"
    "       kelvo SUBCOMMAND --help          that subcommand's usage\n"
    "\n"
    "Subcommands:\n"
    "  exec                       run one turn for scripts and CI; `exec resume` continues a thread\n"
    "  app-server                 the JSON-RPC app server on standard input and output (--remote: WebSocket)\n"
    "  acp                        an agent for editors over the Agent Client Protocol\n"
    "  auth                       provider sign-ins: login, status, logout\n"
    "  ps                         list, show and stop the app server's processes\n"
    "  tasks                      submit, list, show and cancel background tasks\n"
    "  team                       attach to a member of an agent team\n"
    "  thread                     fork a thread into an isolated workspace; its turn lifecycle\n"
    "  forks                      list, create and remove workspace forks\n"
    "  memory                     list, search, save and remove memories\n"
    "  knowledge                  list, search, save and link knowledge documents\n"
    "  commands                   list and show the slash commands\n"
    "  skill, skills              list, enable and disable skills\n"
    "  packages, package          installed packages (and install, remove, update)\n"
    "  install                    install a package\n"
    "  remove                     remove a package\n"
    "  update                     update installed packages\n"
    "  plugin, plugins            preview, install and manage plugins of marketplaces\n"
    "  marketplace, marketplaces  add, refresh, search and remove plugin marketplaces\n"
    "  setup                      set up the default marketplaces or the antigravity integration\n"
    "  stats                      local usage analytics\n"
    "  agent-node                 serve an agent node, or connect to one\n"
    "  runners                    pause, resume, detach and rejoin remote runners\n"
    "  workflow                   scan, preview and import workflows\n"
    "  workflows                  plan, run and manage scripted workflows\n"
    "  automation, automations    scheduled automations\n"
    "  roadmap                    the roadmap board and its plans\n"
    "  eval                       run evaluation fixtures and read their reports\n"
    "  replay                     replay a recorded terminal session\n"
    "  media                      image generation: providers, models, generate\n"
    "  speech                     speech synthesis and transcription\n"
    "  chrome                     the browser bridge's tools\n"
    "  pagewick                   the browser-task runner\n"
    "  zinto                      open the desktop program\n"
    "\n"
    "Options:\n"
    "  --model <BACKEND/PROVIDER/ID>   the model, for example kelvo/anthropic/claude-fable-5-2\n"
    "  --backend <ID>                  the agent backend: kelvo, codex, claude-code or pi\n"
    "  --mode <MODE>                   the policy mode: default, plan, accept_all or bypass\n"
    "  --yolo                          the same as --mode bypass\n"
    "  --profile <PROFILE>             the runtime profile: interactive, headless or eval\n"
    "  --trust-workspace               let this folder's .kelvo/hooks.json run (remembered)\n"
    "  --team-display <MODE>           how team members are shown: auto, in-process, tmux or iterm2\n"
    "  --browser-use                   offer the browser tools\n"
    "  --chrome                        the terminal UI with the browser bridge\n"
    "  --record-api-transcript <FILE>  record the app-server API transcript as JSONL\n"
    "  --record-ui-frames              record the terminal UI's frames\n"
    "  --config-dir <DIR>              keep settings and data in DIR (KELVO_CONFIG_DIR, KELVO_DATA_DIR)\n"
    "  -V, --version                   print the version\n"
    "  -h, --help                      print this help\n"
    "\n"
    "Settings are read from config.toml in KELVO_CONFIG_DIR, else KELVO_DATA_DIR, else ~/.kelvo.\n"
    "Documentation: README.md and the docs/ folder of Kelvo's source tree (docs/terminal-ui.md,\n"
    "docs/exec-and-scripting.md, docs/configuration.md and the others).\n";

constexpr std::string_view kGlobalOptionsUsage =
    "[--model <BACKEND/PROVIDER/ID>] [--backend <ID>] [--mode <MODE>] [--yolo] [--profile <PROFILE>] "
    "[--trust-workspace]";

constexpr std::string_view kAppServerUsage =
    "usage: kelvo app-server [OPTIONS]\n"
    "       kelvo app-server --remote [--listen ws://HOST:PORT] [--auth-token TOKEN|env:NAME] [OPTIONS]\n"
    "       kelvo app-server schema --format manifest|json-schema [--output <path>]\n"
    "  --listen <ADDRESS>                  stdio:// (the default), or ws://HOST:PORT with --remote\n"
    "  --remote                            serve WebSocket clients that present the pairing token\n"
    "  --auth-token <TOKEN|env:NAME>       the pairing token, or the variable that holds it\n"
    "  --remote-token-ttl <SECONDS>        how long the pairing token admits clients\n"
    "  --allowed-origin <ORIGIN>           a browser origin that may connect (repeatable)\n"
    "  --print-qr=true|false               print the pairing as a QR code\n"
    "  --enable-automations                run scheduled automations\n"
    "  --disable-automations               run no scheduled automations\n"
    "  --automation-store <PATH>           the automations store\n"
    "  --automation-server-id <ID>         this server's id among automation servers\n"
    "  --automation-server-role <ROLE>     this server's role among automation servers\n"
    "  --model, --backend, --mode, --yolo, --profile, --trust-workspace  as for kelvo itself\n";

// The texts the commands themselves give for a missing or unknown action.
struct UsageEntry {
  std::string_view word;
  std::string_view text;
};

constexpr UsageEntry kUsages[] = {
    {"tasks", "usage: kelvo tasks <submit EXECUTOR JSON|list|show ID|cancel ID>"},
    {"ps", "usage: kelvo ps [all|--all|show PROCESS_ID|stop PROCESS_ID|stop-all --confirm|PROCESS_ID]"},
    {"memory", "usage: kelvo memory <list|query|save|read|update|delete|providers list|providers set|reembed>"},
    {"skills",
     "usage: kelvo skills [list|enable <name-or-path>|disable <name-or-path>|exposure <name-or-path> "
     "<global|direct-only>]"},
    {"automations", "usage: kelvo automations <status|list|create|enable|disable|run-now|runs|delete|cancel-run>"},
    {"eval",
     "usage: kelvo eval run FIXTURE_DIR --offline [--speed-policy off|on|both] [--profiles off|all] | kelvo eval "
     "list | kelvo eval report [REPORT_ID] [--compare-baseline PATH]"},
    {"pagewick",
     "usage: kelvo pagewick <setup [--browser firefox|chromium|webkit] [--python PYTHON] [--dry-run]|run [--browser "
     "BROWSER] TASK|craft [--browser BROWSER] TASK|prepare [--browser BROWSER] TASK|inspect WORKSPACE|verify "
     "WORKSPACE|visual-judge WORKSPACE|rerun WORKSPACE|export WORKSPACE OUTPUT_DIR>"},
    {"workflow", "usage: kelvo workflow <scan|preview [ITEM_ID]|import ITEM_ID>"},
    {"workflows", "usage: kelvo workflows <plan|run|list|get|pause|resume|stop|restart-agent|save|scripts>"},
    {"roadmap",
     "usage: kelvo roadmap [open <plan>]\n"
     "       kelvo roadmap <list|new|open|board|status|next|dispatch|spawn|check|threads|attach|validate>"},
    {"marketplace", "usage: kelvo marketplace <list|install-default [selection]|add|refresh|remove|search|show>"},
    {"plugin", "usage: kelvo plugin <preview|install [--all-variants]|install-all|list|disable|uninstall>"},
    {"setup", "usage: kelvo setup antigravity | kelvo setup marketplaces [--defaults all|anthropic|cursor|codex|none]"},
    {"media",
     "usage: kelvo media providers [--json]\n"
     "       kelvo media models [--provider <id>] [--json]\n"
     "       kelvo media generate <prompt> [--provider <id>] [--model <id>] [--count <n>] [--size <WxH>] "
     "[--aspect-ratio <w:h>] [--image-size <1K|2K|4K>] [--output-format <png|jpeg|webp>] [--json]"},
    {"knowledge",
     "usage: kelvo knowledge <list|read|search|save|update|delete|link|revisions>\n"
     "kelvo knowledge list [--scope project|global|project:<id>] [--kind KIND] [--tag TAG] [--status STATUS]\n"
     "kelvo knowledge read ID [--revision N]\n"
     "kelvo knowledge search TEXT [--scope ...] [--kind KIND] [--include-global]\n"
     "kelvo knowledge save --kind KIND --title TITLE [BODY] [--tag TAG]... [--scope ...] (body from arg or stdin)\n"
     "kelvo knowledge update ID [--title TITLE] [--status STATUS] [--tag TAG]... [BODY]\n"
     "kelvo knowledge delete ID\n"
     "kelvo knowledge link FROM TO --type relates_to|supersedes|derived_from|contradicts|duplicates [--remove]\n"
     "kelvo knowledge revisions ID"},
    {"speech",
     "usage: kelvo speech providers [--json]\n"
     "       kelvo speech synthesis-providers [--json]\n"
     "       kelvo speech synthesize <text> [--provider <id>] [--model <id>] [--voice <id>] [--audio-format "
     "wav|pcm16] [--prompt <text>] [--output <path>] [--format json]\n"
     "       kelvo speech transcribe <audio-file|-> [--provider <id>] [--model <id>] [--language <code>] "
     "[--diarization] [--format text|json] [--to-thread <thread-id>]"},
    {"thread",
     "Usage:\n"
     "  kelvo thread fork <thread-id> --name <name> [--from-turn <turn-id>] [--provider <id>]\n"
     "  kelvo thread fork-status <thread-id>\n"
     "  kelvo thread lifecycle <thread-id> [--json]\n"
     "  kelvo thread remove-fork <thread-id> --confirm-path <workspace-path>\n"
     "\n"
     "Forks the conversation into a child thread backed by an isolated workspace\n"
     "fork (a Kelvo conversation/workspace fork, not a GitHub repository fork).\n"
     "Use `thread lifecycle` to inspect durable turn recovery records. Providers: see\n"
     "`kelvo forks providers`. Removal is destructive and requires the exact fork\n"
     "workspace path as confirmation."},
    {"forks",
     "Usage:\n"
     "  kelvo forks providers\n"
     "  kelvo forks list [--source <path>] [--provider <id>]\n"
     "  kelvo forks create --name <name> [--source <path>] [--provider <id>]\n"
     "  kelvo forks remove <fork-id> --confirm-workspace <path> [--provider <id>]\n"
     "\n"
     "Workspace forks are isolated writable copies of a source workspace\n"
     "(git-worktree by default; vorn for copy-on-write snapshots)."},
    {"runners",
     "Usage:\n"
     "  kelvo runners list\n"
     "  kelvo runners pause <thread-id>\n"
     "  kelvo runners resume <thread-id>\n"
     "  kelvo runners detach <thread-id>\n"
     "  kelvo runners rejoin <thread-id> [--sandbox <name>]\n"
     "\n"
     "Pause lets a sandbox scale to standby; resume wakes it; detach keeps the sandbox alive and releases the local "
     "session; rejoin reattaches from persisted thread state without creating a new sandbox."},
    {"chrome",
     "usage: kelvo chrome <status|enable [--mode observe|assist|control]|disable|reconnect|install-host|"
     "uninstall-host>"},
    {"stats",
     "Usage:\n"
     "  kelvo stats backfill [--best-effort] [--rebuild] [--data-dir <dir>]\n"
     "  kelvo stats summary [--since <7d|date>] [--until <date>] [--json] [--data-dir <dir>]\n"
     "  kelvo stats tools [--tool <name>] [--sort calls|p95|errors|underused] [--json]\n"
     "  kelvo stats tokens [--group day|session|model|provider|workspace] [--json]\n"
     "  kelvo stats sessions [--json]\n"
     "  kelvo stats export --format jsonl --output <path>\n"
     "\n"
     "Local-only usage analytics from <data-dir>/analytics/usage.sqlite3.\n"
     "Backfill replays <data-dir>/threads/*/events.jsonl idempotently."},
    {"agent-node",
     "Usage:\n"
     "  kelvo agent-node serve [--listen <host:port>] [--name <label>] [--trust-workspace]\n"
     "  kelvo agent-node connect <profile> [--model <id>]\n"
     "  kelvo agent-node connect-check --address <host:port> --fingerprint <sha256> [--token <pairing-token>]\n"
     "  kelvo agent-node profiles\n"
     "  kelvo agent-node trust list\n"
     "  kelvo agent-node trust revoke <controller-fingerprint>\n"
     "\n"
     "Agent-node control is always TLS; controllers authenticate with mTLS\n"
     "(certificates enrolled via a single-use pairing token). `connect` opens the\n"
     "full TUI against a `[[agent_nodes]]` profile from config; pairing tokens\n"
     "are read from the profile's `token_env` variable, never from config. See\n"
     "docs/kelvo-agent-mode-remote-node.md."},
    {"team", "usage: kelvo team attach --team <team-id> --member <member-id>"},
    {"replay", "usage: kelvo replay <path> [--headless] [--update-frames] [--speed real|fast|step] [--live]"},
    {"zinto", "usage: kelvo zinto [ARGS]...  (opens the desktop program, kelvo-desktop, with these arguments)"},
    {"install", "usage: kelvo install <spec> [-l|--local] [--allow-scripts]"},
    {"remove", "usage: kelvo remove <spec-or-id> [-l|--local]"},
    {"update", "usage: kelvo update [<spec-or-id>] [--packages-only]"},
    {"commands", "usage: kelvo commands <list|show NAME>"},
};

// A second word for one command: its usage is the first word's.
std::string_view canonical(std::string_view word) {
  constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"skill", "skills"},          {"automation", "automations"}, {"marketplaces", "marketplace"},
      {"plugins", "plugin"},        {"package", "packages"},
  };
  for (const auto& [alias, name] : kAliases) {
    if (alias == word) return name;
  }
  return word;
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool is_help_flag(std::string_view word) { return word == "--help" || word == "-h"; }

}  // namespace

std::string_view program_help() { return kProgramHelp; }

std::optional<std::string> subcommand_usage(std::string_view word) {
  word = canonical(word);
  if (word == "exec") return std::string(exec::kExecHelp);
  if (word == "app-server") return std::string(kAppServerUsage);
  if (word == "auth") return std::string(commands::auth::kUsage) + "\n";
  if (word == "packages") return std::string(commands::kPackagesHelp) + "\n";
  if (word == "acp") {
    return "usage: kelvo acp " + std::string(kGlobalOptionsUsage) +
           "\n  serves the Agent Client Protocol on standard input and output until the editor closes it\n";
  }
  for (const UsageEntry& entry : kUsages) {
    if (entry.word == word) return std::string(entry.text) + "\n";
  }
  return std::nullopt;
}

bool asks_for_help(const std::vector<std::string>& words) {
  for (const std::string& word : words) {
    if (word == "--") return false;
    if (is_help_flag(word)) return true;
  }
  return false;
}

std::optional<int> answer_help(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::nullopt;
  const std::string& first = arguments[0];
  if (first == "help") {
    // `kelvo help exec` is `kelvo exec --help`.
    std::optional<std::string> usage = arguments.size() > 1 ? subcommand_usage(arguments[1]) : std::nullopt;
    if (usage) {
      print(*usage);
    } else {
      print(kProgramHelp);
    }
    return 0;
  }
  std::optional<std::string> usage = subcommand_usage(first);
  if (!usage) {
    // No subcommand: the words are the terminal UI's options.
    if (!asks_for_help(arguments)) return std::nullopt;
    print(kProgramHelp);
    return 0;
  }
  const std::vector<std::string> words(arguments.begin() + 1, arguments.end());
  // `app-server schema` answers its own -h with its usage as the error.
  if (first == "app-server" && !words.empty() && words[0] == "schema") return std::nullopt;
  if (!asks_for_help(words)) return std::nullopt;
  print(*usage);
  return 0;
}

UsageError::UsageError(std::string_view command, const std::string& problem)
    : kelvo_base::Error(problem + "\n" +
                        subcommand_usage(command).value_or("usage: kelvo " + std::string(command) + "\n")) {}

}  // namespace kelvo::help
