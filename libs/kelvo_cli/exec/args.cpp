/*
 * Turns the words after "exec" into an ExecCli, finds the prompt text and packs image files into
 * JSON input items. parse_exec_cli reads no file and no standard input: it leaves "-" or a missing
 * prompt as it is, and resolve_prompt decides from that whether to read standard input. The inner
 * resolve_prompt_from takes the terminal test and the reader as parameters, so the choice can be
 * run without a real terminal. Failures are thrown as Error.
 */
#include "kelvo_cli/exec/args.hpp"

#include <unistd.h>

#include <cerrno>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tools/view_image.hpp"
#include "kelvo_tui/app/attachments.hpp"

namespace kelvo::exec {

using kelvo_base::Error;

const std::string_view kExecHelp =
    "Usage: kelvo exec [OPTIONS] [PROMPT]\n"
    "       kelvo exec resume [THREAD_ID|--last] [PROMPT]\n"
    "\n"
    "Options:\n"
    "  --model <BACKEND/PROVIDER/ID>  select canonical model reference (kelvo/<provider>/<model_id>)\n"
    "  --json                         emit JSONL events to stdout\n"
    "  --output-last-message <FILE>   write final assistant text to FILE\n"
    "  --skip-git-repo-check          allow benchmark sandboxes without git metadata\n"
    "  --ephemeral                    request an ephemeral thread where supported\n"
    "  --task-ledger-required         require eval task ledger updates before work\n"
    "  --profile <PROFILE>            select runtime profile, for example eval\n"
    "  --mode <MODE>                  select policy mode, for example bypass\n"
    "  --trust-workspace              let this folder's .kelvo/hooks.json run (remembered)\n"
    "  --image <FILE>                 attach local image input\n"
    "  --record-api-transcript <FILE> capture the app-server API transcript as JSONL\n"
    "  -                              read prompt from stdin\n"
    "  -h, --help                     show this help\n"
    "\n"
    "Default stdout is the final assistant message only; diagnostics are written to stderr.\n";

// Looks at every word, wherever it stands, so "fix it --help" asks for help, and so does a "-h"
// that follows an option as its value.
bool wants_help(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (argument == "-h" || argument == "--help") return true;
  }
  return false;
}

namespace {

// Matches one option in either spelling and leaves `i` on the last word it used, so the caller's
// ++i goes on to the next one. With the name "--model", the words "--model x" and "--model=x" both
// give "x", "--model=" gives an empty value, and "--models" does not match. In the two-word form
// the next word is taken even when it begins with a dash; `missing` is thrown only when no word
// follows.
bool take_value(const std::vector<std::string>& words, std::size_t& i, std::string_view name,
                std::string_view missing, std::string& value) {
  const std::string& word = words[i];
  if (word == name) {
    if (i + 1 == words.size()) throw Error(std::string(missing));
    value = words[++i];
    return true;
  }
  if (word.size() > name.size() && word.starts_with(name) && word[name.size()] == '=') {
    value = word.substr(name.size() + 1);
    return true;
  }
  return false;
}

}  // namespace

// The loop collects backend, model and prompt words, and they are combined only after it, so
// options may stand before, between or after the prompt words. A repeated option keeps its last
// value, except --image, which adds a file each time.
ExecCli parse_exec_cli(const std::vector<std::string>& words) {
  ExecCli cli;
  std::size_t i = 0;
  bool resume_latest = false;
  if (!words.empty() && words[0] == "resume") {
    // "resume T1 go on" resumes T1 and starts the loop at "go". "resume --last go on", "resume
    // --json" and a bare "resume" all mean the latest thread, and the loop starts right after
    // "resume" so that the dashed word is still read as an option.
    if (words.size() > 1 && !words[1].starts_with("-")) {
      cli.resume = ResumeThread{words[1]};
      i = 2;
    } else {
      cli.resume = ResumeLatest{};
      resume_latest = true;
      i = 1;
    }
  }
  std::optional<args::CliAgentBackend> backend;
  std::optional<std::string> model_text;
  std::vector<std::string> prompt_words;
  for (; i < words.size(); ++i) {
    // Stays on the word the pass began with. take_value moves `i` only when it returns true, so
    // the flag tests further down still compare the current word.
    const std::string& word = words[i];
    std::string value;
    if (take_value(words, i, "--backend", "--backend requires a backend ID", value)) {
      backend = args::parse_backend(value);
    } else if (take_value(words, i, "--model", "--model requires a value", value)) {
      model_text = value;
    } else if (take_value(words, i, "--image", "--image requires a file", value)) {
      cli.images.emplace_back(value);
    } else if (take_value(words, i, "--mode", "--mode requires a value", value)) {
      cli.options.policy_mode = args::parse_policy_mode(value);
    } else if (take_value(words, i, "--profile", "--profile requires a value", value)) {
      cli.options.runtime_profile = kelvo_api::inference_request::runtime_profile_from_str(value);
    } else if (take_value(words, i, "--record-api-transcript", "--record-api-transcript requires a path", value)) {
      cli.options.record_api_transcript = value;
    } else if (take_value(words, i, "--output-last-message", "--output-last-message requires a file", value)) {
      cli.output_last_message = std::filesystem::path(value);
    } else if (word == "--json") {
      cli.json = true;
    } else if (word == "--ephemeral") {
      cli.ephemeral = true;
    } else if (word == "--skip-git-repo-check") {
      cli.skip_git_repo_check = true;
    } else if (word == "--task-ledger-required") {
      cli.task_ledger_required = true;
    } else if (word == "--browser-use") {
      cli.options.browser_use = true;
    } else if (word == "--trust-workspace") {
      cli.options.trust_workspace = true;
    } else if (word == "--last" && resume_latest) {
      // Accepted for "resume --last"; it changes nothing.
    } else {
      // Whatever no branch took is prompt text, including "-" and a "--last" outside the
      // latest-thread form.
      prompt_words.push_back(word);
    }
  }
  // "resume" is the subcommand only right after "exec"; a prompt that looks
  // like one is still sent as a prompt, but never silently.
  if (prompt_words.size() >= 2 && prompt_words[0] == "resume" && prompt_words[1] == "--last") {
    std::vector<std::string> form = {"kelvo", "exec", "resume", "--last"};
    bool skipped_resume = false;
    // Builds the command to suggest by moving "resume --last" to the front and keeping the other
    // words in order: "--json resume --last go" becomes "kelvo exec resume --last --json go". Only
    // the first "resume" is dropped, as a later one may belong to the prompt.
    for (std::size_t w = 0; w < words.size(); ++w) {
      if (!skipped_resume && words[w] == "resume") {
        skipped_resume = true;
        continue;
      }
      if (words[w] != "--last") form.push_back(words[w]);
    }
    cli.warnings.push_back("warning: the prompt begins with \"resume --last\" and starts a new thread; to resume "
                           "the latest thread, put resume right after exec: " +
                           kelvo_base::join(form, " "));
  }
  // Without prompt words the prompt stays unset rather than empty, which is what lets
  // resolve_prompt_from turn to standard input.
  if (!prompt_words.empty()) cli.prompt = kelvo_base::join(prompt_words, " ");
  args::apply_backend_and_model(cli.options, backend, model_text);
  args::require_native_backend(cli.options.backend, "exec");
  return cli;
}

// Standard input is read for a prompt of exactly "-", or for no prompt when input is not a
// terminal. Any other prompt is returned untouched, and no prompt at a terminal gives nullopt, so
// the read never waits for someone to type unless "-" asked for it.
std::optional<std::string> resolve_prompt_from(std::optional<std::string> prompt, bool stdin_is_terminal,
                                               const std::function<std::string()>& read_stdin) {
  const bool from_stdin = prompt.has_value() ? std::string_view(*prompt) == "-" : !stdin_is_terminal;
  if (!from_stdin) return prompt;
  std::string text = read_stdin();
  if (!kelvo_base::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  // A read to the end leaves up to twice the text's size reserved, and the
  // prompt lives through the whole turn: give the spare room back while
  // nothing else holds a copy.
  if (text.capacity() - text.size() > text.size() / 8) text.shrink_to_fit();
  return std::optional<std::string>(std::move(text));
}

std::string read_prompt_input(int fd, std::size_t max_bytes) {
  std::optional<std::string> text;
  try {
    text = kelvo_base::read_to_end_within(fd, max_bytes);
  } catch (Error& e) {
    // The bare system reason ("Bad file descriptor") says nothing of what
    // was being read.
    throw std::move(e.context("reading the prompt from standard input"));
  }
  // An unset result means the limit was passed; empty input is a set, empty string and is returned
  // as such.
  if (!text) {
    throw Error("the prompt on standard input is longer than " + std::to_string(max_bytes) +
                " bytes; put the text in a file and name the file in the prompt");
  }
  return std::move(*text);
}

std::optional<std::string> resolve_prompt(std::optional<std::string> prompt) {
  return resolve_prompt_from(std::move(prompt), ::isatty(STDIN_FILENO) == 1,
                             [] { return read_prompt_input(STDIN_FILENO); });
}

// Gives one item per image in the order of the options, with the whole file embedded as a base64
// data URL. The first file that fails throws, so a partial list is never returned.
kelvo_base::Json turn_input_items(const std::vector<std::filesystem::path>& images) {
  kelvo_base::JsonArray items;
  for (const std::filesystem::path& image : images) {
    // A path need not be valid UTF-8, so messages use this converted form while the file is opened
    // by the original path.
    const std::string shown = kelvo_base::from_utf8_lossy(image.string());
    std::string bytes;
    try {
      bytes = kelvo_tui::app::read_attachment_file(image, shown);
    } catch (const kelvo_base::Error& e) {
      const std::string text = e.what();
      // The size message names the file already.
      throw Error("--image " + (text.starts_with(shown + " ") ? text : shown + ": " + text));
    }
    // The bytes say what the file is; the name only when they do not.
    std::optional<std::string> mime = kelvo_tools::detect_image_mime(bytes);
    // JPEG bytes in "a.png" are therefore sent with the type detected from the bytes, while the
    // name settles it for "a.png" with unrecognized bytes. When neither gives a type, the run
    // stops here.
    if (!mime && kelvo_tui::app::is_image_path(image)) mime = kelvo_tui::app::mime_type_for_image_path(image);
    if (!mime) throw Error("--image " + shown + ": not an image (expected png, jpeg, gif or webp)");
    items.push_back(kelvo_base::Json{{"type", "image"},
                                     {"imageUrl", "data:" + *mime + ";base64," + kelvo_base::base64_encode(bytes)}});
  }
  return kelvo_base::Json(std::move(items));
}

}  // namespace kelvo::exec
