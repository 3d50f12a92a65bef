// `kelvo workflow` (import other agents' settings), `kelvo team attach`,
// `kelvo replay`, and the command line of a backend restart.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelvo_api_transcript/reader.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/unique_fd.hpp"
#include "kelvo_cli/commands/commands.hpp"
#include "kelvo_cli/tui/tui_session.hpp"
#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_tui/replay.hpp"

namespace kelvo::commands {

using kelvo_base::Error;
using kelvo_base::Json;

// `--live` needs more than the option: run_replay_cli also asks for an environment variable.
const std::string_view kReplayUsage =
    "usage: kelvo replay <path> [--headless] [--update-frames] [--speed real|fast|step] [--live]";

// `enable` is accepted as a second name for `import`, after the request that both send.
const std::string_view kWorkflowUsage = "usage: kelvo workflow <scan|preview [ITEM_ID]|import ITEM_ID>";

const std::string_view kTeamUsage = "usage: kelvo team attach --team <team-id> --member <member-id>";

namespace {

// One tab-separated row per item. The third column says `approval` only when the item's flag is
// explicitly true; a missing or non-boolean flag prints `passive`.
std::string workflow_items(const kelvo_base::JsonArray& items) {
  std::string text;
  for (const Json& item : items) {
    const Json& source = field(item, "source");
    const Json* approval = item.find("approvalRequired");
    text += text_field(item, "id") + "\t" + display_word(field(source, "sourceType")) + "\t" +
            (approval != nullptr && approval->as_bool().value_or(false) ? "approval" : "passive") + "\t" +
            text_field(item, "title") + "\t" + text_field(source, "path") + "\n";
  }
  return text;
}

// The workspace is recognised only directly after the action, as in `scan --workspace DIR`, and
// needs its value there. The user's own settings are included in every scan.
Json scan_params(const Words& words) {
  Json params = Json::object();
  if (words.size() >= 3 && words[1] == "--workspace") params["workspace"] = words[2];
  params["includeUser"] = true;
  return params;
}
// Without an id the key is left out of the request, and the receiver decides what to preview.
Json preview_params(const Words& words) {
  Json params = Json::object();
  if (const std::string* id = word(words, 1)) params["itemId"] = *id;
  return params;
}
// The approval is sent as an explicit boolean, so an import without `--approve-side-effects` says
// false and does not stay silent about it.
Json enable_params(const std::string& id, bool approve) {
  return Json{{"itemId", id}, {"approveSideEffects", approve}};
}

// --- replay

enum class Speed { Real, Fast, Step };

// Fast leaves the switch and meets the final return, so the function gives a value on every path.
// With no default label, compilers can warn when a new speed is added and not handled.
std::string_view speed_name(Speed speed) {
  switch (speed) {
    case Speed::Real: return "Real";
    case Speed::Step: return "Step";
    case Speed::Fast: break;
  }
  return "Fast";
}

struct ReplayOptions {
  std::string path;
  bool live = false;
  Speed speed = Speed::Fast;
};

// Exact lower-case words only; an empty value, as from `--speed=`, is refused too.
Speed parse_speed(const std::string& text) {
  if (text == "real") return Speed::Real;
  if (text == "fast") return Speed::Fast;
  if (text == "step") return Speed::Step;
  throw Error("--speed must be real, fast, or step");
}

// The first word is the transcript path whatever it looks like; every later
// word must be one of the options.
ReplayOptions parse_replay_options(const Words& words) {
  if (words.empty()) throw Error(std::string(kReplayUsage));
  ReplayOptions options;
  options.path = words[0];
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--headless" || w == "--update-frames") continue;
    if (w == "--live") {
      options.live = true;
    } else if (w == "--speed") {
      // Tested before the index moves on, so a trailing `--speed` gives a message and no read past
      // the end.
      if (i + 1 == words.size()) throw Error("--speed requires real, fast, or step");
      // The increment consumes the value, so the loop does not take it for an option. If the speed
      // is given twice, the later one wins.
      options.speed = parse_speed(words[++i]);
    } else if (w.starts_with("--speed=")) {
      // 8 is the length of `--speed=`, so `--speed=step` leaves `step`.
      options.speed = parse_speed(w.substr(8));
    } else {
      throw Error("unknown replay option: " + w);
    }
  }
  return options;
}

// A transcript file, opened without blocking and only when it is a regular
// file: a FIFO nobody writes or a device such as /dev/zero would otherwise
// be waited on or read for ever. It is read twice (checked whole, then
// replayed), each time one record at a time, so that a long transcript is
// never held whole.
class TranscriptFile {
 public:
  explicit TranscriptFile(const std::string& path) : path_(path) {
    int error = 0;
    fd_.reset(kelvo_base::open_regular_file(path, error));
    // A negative descriptor means the open failed. The error is then either the special value for
    // something that is not a regular file, which has no system message, or a system error number.
    if (fd_.get() < 0) {
      throw Error("reading transcript " + path + ": " +
                  (error == kelvo_base::kNotRegularFile ? std::string("not a regular file")
                                                        : kelvo_base::os_error_message(error)));
    }
  }

  // A reader from the file's start up to `limit` bytes: the second pass
  // reads no further than the first checked, should the file grow between.
  kelvo_api_transcript::JsonlRecordReader reader(std::uint64_t limit = UINT64_MAX) {
    // All readers share this one descriptor and its position, so a new reader rewinds the file
    // under an older one. Finish one pass before starting the next. The reader also keeps a
    // pointer to this object, which has to stay in place for as long as the reader is used.
    if (::lseek(fd_.get(), 0, SEEK_SET) < 0) fail(errno);
    return kelvo_api_transcript::JsonlRecordReader([this, left = limit](char* into, std::size_t room) mutable {
      // Cuts each read to what is left of the limit: with 100 bytes allowed and room for 64, the
      // reads ask for at most 64 and then 36, and the next call returns 0.
      room = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
      for (;;) {
        // A used-up limit looks the same to the record reader as the end of the file. Returning
        // here also avoids asking the system for zero bytes.
        if (room == 0) return std::size_t{0};
        const ssize_t n = ::read(fd_.get(), into, room);
        if (n >= 0) {
          left -= static_cast<std::uint64_t>(n);
          return static_cast<std::size_t>(n);
        }
        // A read interrupted by a signal has transferred nothing and is tried again; any other
        // error ends the replay.
        if (errno != EINTR) fail(errno);
      }
    });
  }

 private:
  // Takes the error number as an argument, so it is captured before the strings of the message are
  // built, which might change errno.
  [[noreturn]] void fail(int error) const {
    throw Error("reading transcript " + path_ + ": " + kelvo_base::os_error_message(error));
  }

  std::string path_;
  kelvo_base::UniqueFd fd_;
};

// What the first pass learns: the checks of the whole transcript passed.
struct CheckedTranscript {
  // Becomes the limit of the second pass, which ties that pass to the data checked in the first.
  std::uint64_t bytes = 0;
  std::size_t inputs = 0;
  kelvo_api_transcript::RecordedTerminalSize size;  // the first header's
};

// Reads every record and, unless `reader_checks_only`, checks them as a
// replay transcript is built; the first fault is thrown.
CheckedTranscript check_transcript(TranscriptFile& file, bool reader_checks_only) {
  // The loop runs to the end even when only the reader's own checks are wanted, so a record that
  // cannot be read shows up before a live replay has sent anything. In that mode no record is
  // added to the replay check, and the live path does not use the input count.
  CheckedTranscript out;
  kelvo_tui::ReplayTranscriptCheck check;
  bool header_seen = false;
  auto reader = file.reader();
  while (auto record = reader.next()) {
    if (const auto* header = std::get_if<kelvo_api_transcript::ApiTranscriptHeader>(&*record)) {
      // The first header sets the terminal size; later ones go through the checks but leave the
      // size alone.
      if (!header_seen) out.size = header->terminal;
      header_seen = true;
    }
    if (!reader_checks_only) check.add(*record);
  }
  // Comes after the last record has been added, so that the check can judge the transcript as a
  // whole.
  if (!reader_checks_only) check.finish();
  out.bytes = reader.bytes_read();
  out.inputs = check.inputs();
  return out;
}

// Draws every recorded frame's text again on a headless terminal of the
// recorded size and compares it with the recording; the first mismatch is
// thrown.
void replay_frames_headless(TranscriptFile& file, const CheckedTranscript& checked) {
  // The terminal takes the size of the first header, not that of each frame.
  kelvo_tui::HeadlessReplayDriver driver(checked.size.cols, checked.size.rows, {});
  auto reader = file.reader(checked.bytes);
  while (auto record = reader.next()) {
    auto* frame = std::get_if<kelvo_api_transcript::UiFrame>(&*record);
    if (frame == nullptr) continue;
    // The area and the text are copied out first, because the frame itself is moved into the
    // driver two lines below and must not be read after that.
    const kelvo_term::Rect wanted{0, 0, frame->frame.cols, frame->frame.rows};
    const std::string text = frame->frame.text.value_or("");
    // The expectation has to be in place before the draw, which compares its result with it.
    driver.expect(std::move(frame->frame));
    driver.draw_and_assert_next_frame([&](kelvo_term::Frame& f) {
      // Clipped to the terminal, so that a frame recorded larger than it does not draw outside the
      // buffer: a 100 by 30 frame on an 80 by 24 terminal is drawn at 80 by 24.
      kelvo_term::Paragraph(kelvo_term::Text(std::string_view(text))).render(wanted.intersection(f.area()), f.buffer());
    });
  }
}

// Zero takes the plural: 0 inputs, 1 input, 2 inputs.
std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

}  // namespace

kelvo_base::Task<void> run_workflow_cli(Command command, Words words) {
  auto client = co_await command.client();
  const std::string action = words.empty() ? std::string() : words[0];
  if (action == "scan") {
    Json result = co_await call(*client, "workflow/scan", scan_params(words));
    const Json& scan = field(result, "scan");
    command.io.out(workflow_items(array_field(scan, "items")));
    std::string errors;
    // Scan errors are optional and do not fail the command. They go to the error stream, after the
    // items, so output piped elsewhere holds item rows only.
    if (const Json* listed = opt_value(scan, "errors"); listed != nullptr && listed->if_array() != nullptr) {
      for (const Json& entry : *listed->if_array()) {
        errors += "error\t" + opt_text(entry, "path").value_or("") + "\t" + opt_text(entry, "message").value_or("") + "\n";
      }
    }
    if (!errors.empty()) command.io.err(errors);
  } else if (action == "preview") {
    Json result = co_await call(*client, "workflow/preview", preview_params(words));
    command.io.out(kelvo_base::to_json_pretty(Json(array_field(result, "items"))) + "\n");
  } else if (action == "import" || action == "enable") {
    const std::string* id = word(words, 1);
    if (id == nullptr) throw Error("usage: kelvo workflow import ITEM_ID [--approve-side-effects]");
    // Both spellings of the action send the enable request, and the printed row says `enabled` in
    // either case. It ends with the source hash, taken from the decision and not from the item.
    Json result = co_await call(*client, "workflow/enable", enable_params(*id, has_word(words, "--approve-side-effects")));
    const Json& item = field(result, "item");
    command.io.out("enabled\t" + text_field(item, "id") + "\t" + text_field(item, "title") + "\t" +
                   text_field(field(result, "decision"), "sourceHash") + "\n");
  } else {
    throw Error(std::string(kWorkflowUsage));
  }
}

kelvo_base::Task<void> run_team_cli(Command command, Words words) {
  (void)command;
  if (words.empty() || words[0] != "attach") throw Error(std::string(kTeamUsage));
  std::optional<std::string> team;
  std::optional<std::string> member;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--team") {
      // The increment consumes the value so that it is not read as an option. An option with
      // nothing after it clears any earlier value, so `--team a --team` ends in the error below.
      // Words that are neither option are skipped.
      team = i + 1 < words.size() ? std::optional<std::string>(words[++i]) : std::nullopt;
    } else if (words[i] == "--member") {
      member = i + 1 < words.size() ? std::optional<std::string>(words[++i]) : std::nullopt;
    }
  }
  if (!team) throw Error("kelvo team attach requires --team <team-id>");
  if (!member) throw Error("kelvo team attach requires --member <member-id>");
  // Both values are known to be set here and are moved into the task, which does not depend on
  // this function's strings.
  auto attaching = tui::run_team_attach(std::move(*team), std::move(*member));
  co_await std::move(attaching);
  co_return;
}

kelvo_base::Task<void> run_replay_cli(Command command, Words words) {
  ReplayOptions options = parse_replay_options(words);
  // A live replay sends real requests, so the option alone does not suffice; the variable must be
  // in the environment too. This is settled before the file is opened.
  if (options.live && std::getenv("KELVO_LIVE_REPLAY") == nullptr) {
    throw Error("live replay requires KELVO_LIVE_REPLAY=1");
  }
  TranscriptFile file(options.path);
  // The whole file is read before anything is replayed, so a fault in its last record stops the
  // run before the first frame is drawn or the first request is sent.
  const CheckedTranscript checked = check_transcript(file, options.live);
  // The offline replay ends inside this branch and never asks for a client, which is why it has no
  // side effects.
  if (!options.live) {
    const std::size_t inputs = checked.inputs;
    replay_frames_headless(file, checked);
    command.io.out("Replay OK: " + options.path + " (" + std::string(speed_name(options.speed)) + ", " +
                   std::to_string(inputs) + " input" + plural(inputs) + ", side-effect-free)\n");
    co_return;
  }
  auto client = co_await command.client();
  std::size_t sent = 0;
  auto reader = file.reader(checked.bytes);
  while (auto record = reader.next()) {
    const auto* request = std::get_if<kelvo_api_transcript::ApiRequest>(&*record);
    // Only the recorded requests are sent again; headers, frames and other records are passed
    // over.
    if (request == nullptr) continue;
    kelvo_protocol::JsonRpcRequest rebuilt = decode<kelvo_protocol::JsonRpcRequest>(request->request);
    // Requests go out one at a time in recorded order, each waiting for its answer. The first
    // error ends the run, and the requests before it have already taken effect.
    kelvo_protocol::JsonRpcResponse response = co_await client->send_request(std::move(rebuilt));
    if (response.error) {
      throw Error("live replay request failed: " + response.error->message + " (" +
                  std::to_string(response.error->code) + ")");
    }
    ++sent;
  }
  command.io.out("Live replay OK: " + options.path + " (" + std::to_string(sent) + " request" + plural(sent) + ")\n");
}

// Keeps the user's other arguments and replaces the choice of model or backend. With no model and
// the backend `other`, the words `resume abc --model x --foo` become `--foo --backend other`.
Words relaunch_args(const Words& arguments, std::string_view backend_id,
                    const std::optional<kelvo_api::model_ref::ModelRef>& model) {
  Words out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "resume") {
      // The session id after `resume` is optional. The next word is dropped as the id unless it
      // starts with `--`; in that case the loop handles it as an option of its own.
      if (i + 1 < arguments.size() && (arguments[i + 1].size() < 2 || !arguments[i + 1].starts_with("--"))) ++i;
      continue;
    }
    if (a == "--model" || a == "--backend" || a == "--record-api-transcript") {
      // Drops the value along with the option. If the option is the last word, the index simply
      // runs past the end and the loop stops.
      ++i;
      continue;
    }
    // In the joined form the value is part of the same word, so nothing further is skipped.
    if (a.starts_with("--model=") || a.starts_with("--backend=") || a.starts_with("--record-api-transcript=")) continue;
    out.push_back(a);
  }
  // At most one choice is added. A model takes precedence and the backend is then not named; the
  // backend `kelvo` without a model adds nothing.
  if (model) {
    out.push_back("--model");
    out.push_back(model->to_string());
  } else if (backend_id != "kelvo") {
    out.push_back("--backend");
    out.push_back(std::string(backend_id));
  }
  return out;
}

// Leaves out the variables that name a backend, provider or model, so the old choice is not
// inherited beside the new arguments. The match includes the equals sign, so a longer name such as
// KELVO_MODEL_X is kept. A null environment gives an empty list.
std::vector<std::string> relaunch_environment(char** environment) {
  std::vector<std::string> out;
  for (char** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("KELVO_BACKEND=") || text.starts_with("KELVO_PROVIDER=") || text.starts_with("KELVO_MODEL=")) {
      continue;
    }
    out.emplace_back(text);
  }
  return out;
}

// Replaces the running process, so it never returns normally: on success the new program takes
// over and no destructors run here, and on failure it throws. Whatever must be flushed or restored
// has to be done before the call.
void relaunch(std::string_view backend_id, const std::optional<kelvo_api::model_ref::ModelRef>& model) {
  std::error_code ec;
  // The link gives the running executable itself, however it was started; the first argument may
  // be a bare name that was found through PATH.
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("could not find the running program: " + kelvo_base::os_error_message(ec.value()));
  // The process's own arguments, NUL-separated; the first is the program name.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. If the file
  // cannot be opened the string is empty, and the restart goes ahead without the old arguments.
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Words arguments;
  // For `kelvo`, NUL, `--x`, NUL the size is 10: the words start at 0 and 6, and the next start is
  // 10, which ends the loop. Two NULs in a row give an empty argument, which is kept.
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t end = raw.find('\0', start);
    // Accepts a last argument without a terminator.
    if (end == std::string::npos) end = raw.size();
    arguments.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  // The program name is taken off first, so it is not filtered as an argument; it is put back
  // separately as argv[0].
  Words words = relaunch_args(tail(arguments, 1), backend_id, model);
  std::vector<std::string> environment = relaunch_environment(environ);
  // The pointers refer into `name`, `words` and `environment`. None of these may be changed or go
  // out of scope before execve, and both pointer arrays must end in null because execve is given
  // no length.
  std::vector<char*> argv;
  // Keeps the name the process was started under, while the file that is run comes from `program`.
  // With no arguments read, the path serves as the name.
  std::string name = arguments.empty() ? program.string() : arguments[0];
  argv.push_back(name.data());
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(program.c_str(), argv.data(), envp.data());
  // execve comes back only when it has failed; the current process is then still intact and the
  // caller can report the error.
  throw Error("could not restart " + program.string() + ": " + kelvo_base::os_error_message(errno));
}

}  // namespace kelvo::commands
