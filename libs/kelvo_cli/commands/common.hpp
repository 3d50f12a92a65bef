// What the one-shot subcommands share: an app client made on demand (load the
// configuration, build the runtime, create the in-process app server), one
// request decoded into its JSON result, the output streams, and the small
// argument and field helpers that every subcommand's parsing uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_app_client/app_client.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo::commands {

using Words = std::vector<std::string>;

struct CommandIo {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // The working folder as text (lossy for names that are not UTF-8).
  std::function<std::string()> cwd;
  // All of standard input; none when it is a terminal. Throws the read
  // error. Left empty, it stands for a terminal.
  std::function<std::optional<std::string>()> input;
};

// Makes the app client of one command; called at most once per command and
// only when the command needs a server.
using ClientSource = std::function<kelvo_base::Task<std::shared_ptr<kelvo_app_client::AppClient>>()>;

struct Command {
  ClientSource client;
  CommandIo io;
};

// The process's own: a fresh runtime from config.toml with default global
// options, an app server over it, standard output and error, the current folder.
Command standard_command();
ClientSource one_shot_client();

// Sends one request ("id" defaults to the method name as a string) and
// returns the decoded result. `params` is always sent: the server refuses a
// typed method's request without them, so a method with nothing to say
// gets {}.
kelvo_base::Task<kelvo_base::Json> call(kelvo_app_client::AppClient& client, std::string method,
                                        kelvo_base::Json params,
                                        std::optional<kelvo_base::Json> id = std::nullopt);

// A result (or part of one) as its record; the reader's message on failure.
template <typename T>
T decode(const kelvo_base::Json& value) {
  try {
    return kelvo_base::from_json<T>(value);
  } catch (const kelvo_base::JsonError& error) {
    throw kelvo_base::Error(error.what());
  }
}

// Words.
bool has_word(const Words& words, std::string_view word);
// The word after the first one equal to `flag`; none when absent or last.
std::optional<std::string> flag_value(const Words& words, std::string_view flag);
// As flag_value, and also "--flag=value" (the first word in either form wins).
std::optional<std::string> flag_value_or_joined(const Words& words, std::string_view flag);
// Words after the first `n`.
Words tail(const Words& words, std::size_t n = 1);
const std::string* word(const Words& words, std::size_t i);
// Whitespace runs become one blank; no blank at either end.
std::string one_line(std::string_view text);
std::string pad_right(std::string_view text, std::size_t width);

// Fields of decoded results. The *_field getters fail with the decoder's
// "missing field `k`" wording when the key is absent or of the wrong kind;
// the opt_* ones answer empty for absent or null.
const kelvo_base::Json& field(const kelvo_base::Json& object, std::string_view key);
std::string text_field(const kelvo_base::Json& object, std::string_view key);
bool bool_field(const kelvo_base::Json& object, std::string_view key);
std::uint64_t u64_field(const kelvo_base::Json& object, std::string_view key);
const kelvo_base::JsonArray& array_field(const kelvo_base::Json& object, std::string_view key);
std::optional<std::string> opt_text(const kelvo_base::Json& object, std::string_view key);
const kelvo_base::Json* opt_value(const kelvo_base::Json& object, std::string_view key);
// Whether a member is `true`; absent, null or not a boolean reads false.
bool opt_flag(const kelvo_base::Json& object, std::string_view key);
std::string bool_text(bool value);
// An enumeration word of a result as shown: the wire words are camelCase
// ("bakedIn") and are shown capitalised ("BakedIn"); a non-text value as
// its JSON.
std::string display_word(const kelvo_base::Json& value);
// Numbers as typed: "+7" accepted, "invalid digit found in string" and the
// other standard messages otherwise.
std::uint64_t parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace kelvo::commands
