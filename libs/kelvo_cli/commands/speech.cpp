// `kelvo speech`: list the speech providers, turn text into audio and audio
// into text, optionally handing the transcript to a thread as a new turn.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_cli/commands/commands.hpp"
#include "kelvo_protocol/speech.hpp"
#include "kelvo_protocol/thread_params.hpp"

namespace kelvo::commands {

using kelvo_base::Error;
using kelvo_base::Json;

const std::string_view kSpeechUsage =
    "usage: kelvo speech providers [--json]\n"
    "       kelvo speech synthesis-providers [--json]\n"
    "       kelvo speech synthesize <text> [--provider <id>] [--model <id>] [--voice <id>] [--audio-format "
    "wav|pcm16] [--prompt <text>] [--output <path>] [--format json]\n"
    "       kelvo speech transcribe <audio-file|-> [--provider <id>] [--model <id>] [--language <code>] "
    "[--diarization] [--format text|json] [--to-thread <thread-id>]";

namespace {

// Narrower than kSpeechUsage: this is what -h or --help shows once the action is known.
constexpr std::string_view kSynthesizeUsage =
    "usage: kelvo speech synthesize <text> [--provider <id>] [--model <id>] [--voice <id>] [--audio-format "
    "wav|pcm16] [--prompt <text>] [--output <path>] [--format json]";
constexpr std::string_view kTranscribeUsage =
    "usage: kelvo speech transcribe <audio-file|-> [--provider <id>] [--model <id>] [--language <code>] "
    "[--diarization] [--format text|json] [--to-thread <thread-id>]";

// What both option parsers share: the values by option word, the one
// positional word and the output format.
struct Parsed {
  // std::less<> lets find take a string_view without building a string first.
  std::map<std::string, std::string, std::less<>> values;
  std::optional<std::string> positional;
  bool json = false;
  bool diarization = false;

  // Tells an option that was not given (nullopt) from one given an empty value (an empty string).
  std::optional<std::string> value(std::string_view option) const {
    auto it = values.find(option);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};

// What differs between the two actions, so that one loop can parse both. The views point at string
// literals and thus outlive any use.
struct Grammar {
  std::string_view action;  // "synthesize" or "transcribe"
  std::string_view usage;
  // Options that take the next word as their value. --format is not listed, as parse_options
  // accepts it for both actions.
  std::vector<std::string_view> valued;
  bool has_diarization;
  // This and the next field are complete error messages, not names of arguments.
  std::string_view second_positional;
  std::string_view missing_positional;
};

// Reads the words once from left to right. For "hello --voice a --voice b" the positional is
// "hello" and --voice ends up as "b". The first problem met is the one thrown, and a Parsed that
// is returned has its positional set.
Parsed parse_options(const Words& words, const Grammar& grammar) {
  Parsed parsed;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Help travels as an Error whose message is the usage. It is recognised only where an option
    // may stand: in "--voice --help" the second word is the voice.
    if (w == "-h" || w == "--help") throw Error(std::string(grammar.usage));
    const bool valued = w == "--format" || std::find(grammar.valued.begin(), grammar.valued.end(), w) !=
                                               grammar.valued.end();
    if (valued) {
      if (i + 1 >= words.size()) throw Error(w + " requires a value");
      // Steps over the value, so it is taken whatever it looks like, even with a leading dash.
      const std::string& value = words[++i];
      if (w == "--format") {
        if (value != "text" && value != "json") {
          throw Error("unsupported --format " + kelvo_base::debug_quote(value) + "; expected text or json");
        }
        parsed.json = value == "json";
      } else {
        // A repeated option overwrites the earlier value.
        parsed.values[w] = value;
      }
      continue;
    }
    if (grammar.has_diarization && w == "--diarization") {
      parsed.diarization = true;
      continue;
    }
    // A lone "-" stands for standard input in transcribe only; synthesize refuses it as an unknown
    // option.
    const bool stdin_word = grammar.action == "transcribe" && w == "-";
    // Since a leading dash always means an option here, a text to be spoken cannot begin with one.
    if (w.starts_with("-") && !stdin_word) {
      throw Error("unknown speech " + std::string(grammar.action) + " option " + kelvo_base::debug_quote(w));
    }
    if (parsed.positional) throw Error(std::string(grammar.second_positional));
    parsed.positional = w;
  }
  if (!parsed.positional) throw Error(std::string(grammar.missing_positional));
  return parsed;
}

Parsed parse_synthesize(const Words& words) {
  // Filled by position, so the values must follow the field order of Grammar. The `false` makes
  // --diarization an unknown option here.
  static const Grammar grammar{"synthesize",
                               kSynthesizeUsage,
                               {"--provider", "--model", "--voice", "--audio-format", "--prompt", "--output"},
                               false,
                               "speech synthesize accepts exactly one text argument",
                               "kelvo speech synthesize requires text"};
  return parse_options(words, grammar);
}

Parsed parse_transcribe(const Words& words) {
  // --output and --voice are absent from the list, so transcribe refuses them.
  static const Grammar grammar{"transcribe",
                               kTranscribeUsage,
                               {"--provider", "--model", "--language", "--to-thread"},
                               true,
                               "speech transcribe accepts exactly one audio input",
                               "kelvo speech transcribe requires an audio file path or - for stdin"};
  return parse_options(words, grammar);
}

// A template because the two provider lists have different result types with the same fields used
// here. The models are joined by commas to stay in one column, and an empty provider list gives
// empty text.
template <class Result>
std::string provider_lines(const Result& result) {
  std::string text;
  for (const auto& provider : result.providers) {
    std::vector<std::string> models;
    for (const auto& model : provider.models) models.push_back(model.id);
    text += provider.id + "\t" + provider.name + "\tauth=" + bool_text(provider.authenticated) + "\t" +
            kelvo_base::join(models, ",") + "\n";
  }
  return text;
}

// Replaces a file that already exists. Empty audio succeeds and leaves an empty file, as zero
// bytes written equals the size asked for.
void write_audio(const std::string& path, const std::string& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw Error(kelvo_base::os_error_message(errno));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose may change errno, so the value left by the write is kept for the message.
  const int write_errno = errno;
  // Closes before either throw, so the handle is released on failure too. Buffered bytes may reach
  // the disk only now, so a full disk can show up here after fwrite succeeded.
  const bool closed = std::fclose(file) == 0;
  if (!written) throw Error(kelvo_base::os_error_message(write_errno));
  if (!closed) throw Error(kelvo_base::os_error_message(errno));
}

}  // namespace

// Goes by the name alone and never opens the file. "talk.final.WAV" gives "wav" and so audio/wav;
// "clip." has an empty extension that matches nothing and gets the general type.
std::string audio_mime_type(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // A dot in first place marks a hidden file, not an extension, so ".wav" gets the general type.
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string extension = name.substr(dot + 1);
  if (!kelvo_base::is_valid_utf8(extension)) return "application/octet-stream";
  // Lowers ASCII letters only, which keeps the result independent of the locale.
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"wav", "audio/wav"},   {"mp3", "audio/mpeg"},  {"m4a", "audio/mp4"},   {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},   {"flac", "audio/flac"}, {"webm", "audio/webm"}, {"opus", "audio/opus"},
  };
  for (auto [ext, type] : kTypes) {
    if (ext == extension) return std::string(type);
  }
  return "application/octet-stream";
}

kelvo_base::Task<void> run_speech_cli(Command command, Words words) {
  const CommandIo& io = command.io;
  const std::string* action = word(words, 0);
  if (action == nullptr) throw Error(std::string(kSpeechUsage));
  const Words rest = tail(words);

  // "list" and "synthesizers" are further words for the two provider lists.
  if (*action == "providers" || *action == "list" || *action == "synthesis-providers" ||
      *action == "synthesizers") {
    const bool json = has_word(rest, "--json");
    const bool synthesis = *action == "synthesis-providers" || *action == "synthesizers";
    auto client = co_await command.client();
    Json id(std::int64_t{1});
    std::string method = synthesis ? "speech/synthesis/providers/list" : "speech/providers/list";
    Json answer = co_await call(*client, std::move(method), kelvo_base::Json::object(), std::move(id));
    if (synthesis) {
      auto result = decode<kelvo_protocol::SpeechSynthesisProvidersListResult>(answer);
      // The JSON is written from the decoded result rather than from the raw answer, so it shows
      // what the result type holds.
      io.out(json ? kelvo_base::to_json_pretty(kelvo_base::to_json(result)) + "\n" : provider_lines(result));
    } else {
      auto result = decode<kelvo_protocol::SpeechProvidersListResult>(answer);
      io.out(json ? kelvo_base::to_json_pretty(kelvo_base::to_json(result)) + "\n" : provider_lines(result));
    }
    co_return;
  }

  if (*action == "synthesize") {
    // The words are parsed before the client is requested, so a bad option fails without one.
    const Parsed options = parse_synthesize(rest);
    kelvo_protocol::SpeechSynthesizeParams params;
    params.provider = options.value("--provider");
    params.model = options.value("--model");
    // parse_options throws when there is no text, so the value is present here.
    params.text = *options.positional;
    params.voice = options.value("--voice");
    params.audio_format = options.value("--audio-format");
    params.prompt = options.value("--prompt");
    auto client = co_await command.client();
    Json sent = kelvo_base::to_json(params);
    Json id(std::int64_t{1});
    Json answer = co_await call(*client, "speech/synthesize", std::move(sent), std::move(id));
    auto result = decode<kelvo_protocol::SpeechSynthesizeResult>(answer);
    // JSON output is decided first: with --format json the audio stays in the printed result, and
    // --output writes no file.
    if (options.json) {
      io.out(kelvo_base::to_json_pretty(kelvo_base::to_json(result)) + "\n");
      co_return;
    }
    std::optional<std::string> output = options.value("--output");
    // Without --output the audio is printed as base64 text, not as raw bytes.
    if (!output) {
      io.out(result.audio.bytes_base64 + "\n");
      co_return;
    }
    std::string bytes = kelvo_base::base64_decode(result.audio.bytes_base64);
    // The file is written on a blocking thread so that the runtime is not held up. The lambda owns
    // its path and bytes and so depends on nothing in this frame.
    auto writing = kelvo_base::spawn_blocking(
        [path = *output, bytes = std::move(bytes)] { write_audio(path, bytes); });
    co_await std::move(writing);
    co_return;
  }

  if (*action == "transcribe") {
    const Parsed options = parse_transcribe(rest);
    const std::string& input = *options.positional;
    kelvo_protocol::SpeechAudioPayload audio;
    // The audio is read before anything is built.
    if (input == "-") {
      // An input function that is not set is treated like one that returns nothing.
      std::optional<std::string> piped = io.input ? io.input() : std::nullopt;
      // A terminal has no audio to give; waiting on it would only hang.
      if (!piped) throw Error("kelvo speech transcribe -: standard input is a terminal; pipe the audio in");
      audio.bytes_base64 = kelvo_base::base64_encode(*piped);
      // Piped data has no file name to take a type from.
      audio.mime_type = "application/octet-stream";
    } else {
      const std::filesystem::path path(input);
      // Never a device or a FIFO, which could be read for ever or wait.
      audio.bytes_base64 = kelvo_base::base64_encode(kelvo_base::read_required_regular_file(path));
      audio.mime_type = audio_mime_type(path);
      std::string name = path.filename().string();
      // The name is optional in the request. It is left out when it is empty or not UTF-8, as it
      // would have to travel in JSON text.
      if (!name.empty() && kelvo_base::is_valid_utf8(name)) audio.filename = std::move(name);
    }
    kelvo_protocol::SpeechTranscribeParams params;
    params.provider = options.value("--provider");
    params.model = options.value("--model");
    params.language = options.value("--language");
    params.diarization = options.diarization;
    params.audio = std::move(audio);
    auto client = co_await command.client();
    Json sent = kelvo_base::to_json(params);
    Json id(std::int64_t{1});
    Json answer = co_await call(*client, "speech/transcribe", std::move(sent), std::move(id));
    auto result = decode<kelvo_protocol::SpeechTranscribeResult>(answer);
    // The transcript is printed before any turn is started, so the user keeps it even if a later
    // step fails.
    io.out(options.json ? kelvo_base::to_json_pretty(kelvo_base::to_json(result)) + "\n" : result.text + "\n");
    std::optional<std::string> thread = options.value("--to-thread");
    if (!thread) co_return;
    // trim serves only for the test: a transcript of nothing but white space starts no turn, and
    // any other is sent untrimmed as the prompt.
    if (kelvo_base::trim(result.text).empty()) {
      throw Error("transcript is empty; not starting a turn on thread " + *thread);
    }
    Json turn_params{{"threadId", *thread}, {"prompt", result.text}};
    // The second request on the same client, so it takes the next id after the 1 used for the
    // transcription.
    Json turn_id(std::int64_t{2});
    Json started_answer = co_await call(*client, "turn/start", std::move(turn_params), std::move(turn_id));
    auto started = decode<kelvo_protocol::TurnStartResult>(started_answer);
    // Goes to the error stream, so that standard output holds the transcript alone.
    io.err("started turn " + started.turn_id + " on thread " + *thread + " from the transcript\n");
    co_return;
  }

  throw Error(std::string(kSpeechUsage));
}

}  // namespace kelvo::commands
