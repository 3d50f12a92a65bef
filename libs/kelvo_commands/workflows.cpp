/*
 * Turns workflow scripts into slash commands and writes scripts to disk. A folder scan collects
 * the script files, parses the metadata of each and builds a command from the definition. Built-in
 * scripts join the same path later, with a definition read from declared JSON. The command carries
 * the script text and its hash, so the text and the definition passed along must belong together.
 * Saving goes the other way: the body is validated first, then written under the suffix that the
 * scan looks for.
 */
#include "kelvo_commands/workflows.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_base/utf8_file.hpp"
#include "kelvo_dynamic_workflows/approval.hpp"
#include "kelvo_dynamic_workflows/script.hpp"

namespace kelvo_commands::workflows {

namespace fs = std::filesystem;
namespace wf = kelvo_api::dynamic_workflows;
namespace src = spec::command_source;

namespace {

constexpr std::string_view kSuffix = ".workflow.js";

// The system message becomes the error itself and the context is added around it, so an error
// chain reads like "save workflow command <path>: File exists (os error 17)".
kelvo_base::Error os_error(std::string context, int error_number) {
  kelvo_base::Error error(kelvo_base::os_error_message(error_number));
  error.context(std::move(context));
  return error;
}

// The size test has to come first: for a shorter name the unsigned subtraction would wrap around
// and substr would throw.
bool ends_with_suffix(std::string_view name) {
  return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

// The script kinds used here have no separate value for packages, so a package is recorded as an
// extension with the package id.
wf::WorkflowScriptSource script_source(const spec::CommandSource& source, const std::optional<fs::path>& path,
                                       const std::string& name) {
  wf::WorkflowScriptSource out;
  out.command_name = name;
  if (path) out.path = path->string();
  if (std::holds_alternative<src::BuiltIn>(source)) {
    out.kind = wf::WorkflowScriptSourceKind::BuiltIn;
  } else if (std::holds_alternative<src::User>(source)) {
    out.kind = wf::WorkflowScriptSourceKind::User;
  } else if (std::holds_alternative<src::Workspace>(source)) {
    out.kind = wf::WorkflowScriptSourceKind::Workspace;
  } else if (const auto* ext = std::get_if<src::Extension>(&source)) {
    out.kind = wf::WorkflowScriptSourceKind::Extension;
    out.extension_id = ext->id;
  } else {
    // The last branch relies on Package being the one source left. With a further kind of source,
    // std::get would throw here.
    out.kind = wf::WorkflowScriptSourceKind::Extension;
    out.extension_id = std::get<src::Package>(source).id;
  }
  return out;
}

std::string spaced(std::string name) {
  std::replace(name.begin(), name.end(), '_', ' ');
  std::replace(name.begin(), name.end(), '-', ' ');
  return name;
}

// Refuses control characters and both slashes. Whole characters are decoded because single bytes
// would mislead: "É" is stored as C3 89, and 89 alone lies in the refused range 7F to 9F, while
// the character U+00C9 does not. An empty name passes, so the caller has to test for it.
bool usable_as_file_name(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size()) {
    kelvo_base::Utf8Char ch = kelvo_base::decode_utf8(name, i);
    char32_t c = ch.value;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == '/' || c == '\\') return false;
    i += ch.length;
  }
  return true;
}

}  // namespace

// Walks the tree depth first and appends to `out`, leaving what is already there. A failure throws
// and may leave part of the files in `out`.
void collect_workflow_script_files(const fs::path& dir, std::vector<fs::path>& out) {
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw os_error("read workflow command directory " + dir.string(), ec.value());
  // A failed increment makes the iterator equal to the end, so the loop stops and the check behind
  // it tells a read error from a normal end.
  for (fs::directory_iterator end; it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) throw os_error("read workflow command directory " + dir.string(), ec.value());
  // The system lists entries in no fixed order; sorting makes the result, and which of two
  // duplicates is reported, repeatable.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    // The status of the entry itself is taken, without following links. Linked files and folders
    // are therefore skipped, and a link back to a parent folder cannot cause endless recursion.
    fs::file_status status = fs::symlink_status(entry, ec);
    if (ec) throw os_error("read workflow command file type " + entry.string(), ec.value());
    if (fs::is_regular_file(status)) {
      const std::string name = entry.filename().string();
      // Names that are not valid UTF-8 are passed over without an error.
      if (kelvo_base::is_valid_utf8(name) && ends_with_suffix(name)) out.push_back(entry);
    } else if (fs::is_directory(status)) {
      collect_workflow_script_files(entry, out);
    }
  }
}

std::vector<spec::CommandSpec> scan_workflow_directory(const fs::path& dir, const spec::CommandSource& source) {
  std::error_code ec;
  // Links are followed for the starting folder, unlike for the entries below it. A status that
  // cannot be read is treated like a missing folder.
  fs::file_status status = fs::status(dir, ec);
  if (ec || !fs::exists(status)) return {};
  if (!fs::is_directory(status)) {
    throw kelvo_base::Error("workflow command source " + dir.string() + " is not a directory");
  }
  std::vector<fs::path> files;
  collect_workflow_script_files(dir, files);
  std::sort(files.begin(), files.end());
  std::vector<spec::CommandSpec> commands;
  for (const fs::path& file : files) {
    if (!ends_with_suffix(file.filename().string())) {
      throw kelvo_base::Error(file.string() + ": workflow command definitions must use the .workflow.js extension");
    }
    // An unreadable or invalid file throws and ends the scan, so the caller gets the commands of
    // the whole tree or none.
    const std::string text = kelvo_base::read_utf8_file(file, "read workflow " + file.string());
    commands.push_back(workflow_command_from_source(text, source, file));
  }
  return commands;
}

namespace {

// Joins a script text with its parsed definition. The hash and body come from the text, the name,
// schema and limits from the definition, and nothing here compares the two.
spec::CommandSpec workflow_command_from_definition(std::string_view text,
                                                   kelvo_dynamic_workflows::script::WorkflowDefinition definition,
                                                   const spec::CommandSource& source,
                                                   const std::optional<fs::path>& path) {
  wf::WorkflowScript script;
  script.hash = kelvo_dynamic_workflows::approval::workflow_script_hash(text);
  script.name = definition.name;
  // Twelve characters of the hash tie the id to the text: an edited script gets a new id under the
  // same name.
  script.script_id = "workflow-command:" + definition.name + ":" + script.hash.substr(0, 12);
  script.description = definition.description;
  script.source = script_source(source, path, definition.name);
  script.body = std::string(text);
  script.arguments_schema = std::move(definition.arguments_schema);
  script.limits = definition.limits;
  script.host_api_version = definition.host_api_version;
  script.created_at = kelvo_base::DateTime::now_utc();
  // Copied instead of read from the clock again, so both times are equal for a new script.
  script.updated_at = script.created_at;
  return workflow_command_from_script(script, source, path);
}

}  // namespace

spec::CommandSpec workflow_command_from_source(std::string_view text, const spec::CommandSource& source,
                                               const std::optional<fs::path>& path) {
  kelvo_dynamic_workflows::script::WorkflowDefinition definition;
  try {
    definition = kelvo_dynamic_workflows::script::parse_workflow_definition(text);
  } catch (const kelvo_base::Error& e) {
    // Without a path there is nothing to add, so the original error goes on unchanged. With one,
    // the message is prefixed to show which file of a scan failed.
    if (!path) throw;
    throw kelvo_base::Error(path->string() + ": " + e.what());
  }
  return workflow_command_from_definition(text, std::move(definition), source, path);
}

std::optional<std::string> argument_hint_from_schema(const kelvo_base::Json& schema) {
  const kelvo_base::Json* properties = schema.find("properties");
  if (properties == nullptr || !properties->is_object()) return std::nullopt;
  std::vector<std::string> names;
  if (const kelvo_base::Json* required = schema.find("required"); required != nullptr && required->is_array()) {
    for (const kelvo_base::Json& entry : required->get_array()) {
      // A required name that is no property is dropped. With "p" as the property and "other" as
      // required, the list stays empty and the single-property rule below gives "<p>".
      if (const std::string* name = entry.if_string(); name != nullptr && properties->contains(*name)) {
        names.push_back(*name);
      }
    }
  }
  if (names.size() == 1) return "<" + names[0] + ">";
  // Names keep the order of "required", not that of "properties": ["queries","question"] gives
  // {"queries": ..., "question": ...}.
  if (names.size() > 1) {
    std::string out = "{";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      out += "\"" + names[i] + "\": ...";
    }
    return out + "}";
  }
  // Reached when no usable required name was found. An empty "properties" object also ends in
  // "<json-args>", since its size is 0.
  const kelvo_base::JsonObject& members = properties->get_object();
  if (members.size() == 1) return "<" + members.member(0).first + ">";
  return "<json-args>";
}

spec::CommandSpec workflow_command_from_script(const wf::WorkflowScript& script, const spec::CommandSource& source,
                                               const std::optional<fs::path>& path) {
  spec::CommandSpec command;
  command.source = source;
  command.name = script.name;
  // For example, "weekly_report-final" without a description gives "Run the weekly report final
  // dynamic workflow."
  command.description = script.description ? *script.description
                                           : "Run the " + spaced(script.name) + " dynamic workflow.";
  command.argument_hint = argument_hint_from_schema(script.arguments_schema);
  // The name is filled in now, while {{arguments}} stays in the text as a placeholder.
  command.template_text = "Run dynamic workflow command `" + script.name +
                          "` using its saved workflow script. Parse command arguments with the workflow argument "
                          "schema and pass the resulting JSON object to the workflow runner.\n\nArguments:\n"
                          "{{arguments}}";
  spec::CommandWorkflow workflow;
  workflow.script_id = script.script_id;
  workflow.script_hash = script.hash;
  workflow.body = script.body;
  workflow.arguments_schema = script.arguments_schema;
  workflow.host_api_version = script.host_api_version;
  command.workflow = std::move(workflow);
  command.path = path;
  return command;
}

// The checks run in a fixed order: body present, body valid, folder created, name usable, file
// written. A bad script therefore leaves the disk untouched, while a bad name is found after the
// folder was made.
fs::path save_workflow_command(const SaveWorkflowCommandRequest& request) {
  const wf::WorkflowScript& script = request.script;
  if (!script.body) {
    throw kelvo_base::Error("workflow script `" + script.name +
                            "` cannot be saved because the script body is missing");
  }
  try {
    kelvo_dynamic_workflows::script::parse_workflow_definition(*script.body);
  } catch (const kelvo_base::Error& e) {
    throw kelvo_base::Error("workflow script `" + script.name + "` failed validation before save: " + e.what());
  }
  std::error_code ec;
  fs::create_directories(request.dir, ec);
  if (ec) throw os_error("create workflow command dir " + request.dir.string(), ec.value());
  // The file is named after the request, but a later scan names the command after the metadata in
  // the body, so the two can differ.
  const std::string name(kelvo_base::trim(script.name));
  if (name.empty()) throw kelvo_base::Error("workflow command name must not be empty");
  if (!usable_as_file_name(name)) {
    throw kelvo_base::Error("workflow command name `" + name + "` cannot be used as a file name");
  }
  const fs::path file = request.dir / (name + std::string(kSuffix));
  // O_EXCL joins the existence check and the creation in one step, so a file that appears in
  // between is not overwritten. O_TRUNC empties the old file at once, so a write that fails later
  // leaves it incomplete.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (request.overwrite ? O_TRUNC : O_EXCL);
  int fd = ::open(file.c_str(), flags, 0666);
  if (fd < 0) throw os_error("save workflow command " + file.string(), errno);
  std::string_view body = *script.body;
  // One write may take fewer bytes than offered, so the loop goes on with the rest. An interrupted
  // call that wrote nothing is repeated.
  while (!body.empty()) {
    ssize_t n = ::write(fd, body.data(), body.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may change errno.
      int error = errno;
      ::close(fd);
      throw os_error("write workflow command " + file.string(), error);
    }
    body.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write as late as close, so its result counts too.
  if (::close(fd) != 0) throw os_error("write workflow command " + file.string(), errno);
  return file;
}

std::vector<spec::CommandSpec> built_in_workflow_commands() {
  // The definition comes from the declared metadata, not from evaluating the
  // script: the command list is read while the program starts, and a script
  // engine would page in a megabyte of code for a constant.
  static const std::vector<spec::CommandSpec> commands = [] {
    // Runs at the first call and once per process. The function returns a copy, so callers may
    // change what they get.
    std::vector<spec::CommandSpec> out;
    try {
      auto definition = kelvo_dynamic_workflows::script::parse_definition_json(deep_research_metadata(), {});
      out.push_back(workflow_command_from_definition(deep_research_script(), std::move(definition), src::BuiltIn{},
                                                     std::nullopt));
    } catch (const std::exception& e) {
      // Broken built-in metadata ends the process. An exception that left the initializer would
      // instead be raised anew at the next call, because the static would still count as not
      // built.
      std::fprintf(stderr, "built-in deep research workflow is valid: %s\n", e.what());
      std::abort();
    }
    return out;
  }();
  return commands;
}

}  // namespace kelvo_commands::workflows
