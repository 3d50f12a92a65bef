// `kelvo packages init <dir>`: a new package that installs and works at
// once: a manifest, a skill, a slash command, a theme and a stdlib-only
// Python process extension serving one tool.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "kelvo_api/packages.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_cli/commands/packages.hpp"

namespace kelvo::commands {

namespace {

namespace fs = std::filesystem;
using kelvo_base::Error;

void write_scaffold_file(const fs::path& path, const std::string& contents) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code code;
    fs::create_directories(parent, code);
    if (code) throw std::move(Error(code.message()).context("create directory " + parent.string()));
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file << contents;
  if (file) file.flush();
  if (!file) throw std::move(Error(kelvo_base::os_error_message(errno)).context("write " + path.string()));
}

std::string package_manifest(const std::string& id) {
  return "[package]\nid = \"" + id + "\"\nname = \"" + id +
         "\"\nversion = \"0.1.0\"\ndescription = \"A Kelvo package.\"\n\n[resources]\n"
         "extensions = [\"extensions/example/kelvo-extension.toml\"]\nskills = [\"skills\"]\n"
         "commands = [\"commands\"]\nthemes = [\"themes\"]\n";
}

std::string skill_text(const std::string& id) {
  return "---\nname: getting-started\ndescription: Explain what the " + id +
         " package provides and how to use it.\n---\n\n"
         "Describe the workflows this package supports. Replace this skill with real\n"
         "guidance for your package, and add more skills as sibling directories\n"
         "containing a SKILL.md.\n";
}

// The wire protocol is 0.2.0 but the host's extension API is 0.1.0: a
// requirement of "^0.2" would keep the scaffold from ever launching.
std::string extension_manifest(const std::string& id) {
  return "id = \"" + id + "-example\"\nname = \"" + id +
         " example tools\"\nversion = \"0.1.0\"\napi_version = \"^0.1\"\n"
         "description = \"Process-hosted stdlib-only Python tool provider.\"\n\n"
         "[launch]\ncommand = \"python3\"\nargs = [\"main.py\"]\n\n"
         "[[provides]]\ntype = \"tool_provider\"\nid = \"" +
         id +
         "-example\"\ntools = [\n"
         "  { name = \"word_count\", description = \"Count whitespace-separated words in the given text.\", "
         "parameters = { type = \"object\", properties = { text = { type = \"string\", description = \"Text to count "
         "words in.\" } }, required = [\"text\"] } },\n"
         "]\n";
}

constexpr std::string_view kExtensionScript = R"py(#!/usr/bin/env python3
"""A Kelvo process extension that contributes model-callable tools.

It speaks the Kelvo process-extension protocol 0.2.0: newline-delimited
JSON-RPC on standard input and output.

  extension/initialize  answers the protocol version, the extension id, the
                        services the manifest provides and the manifest's
                        checksum
  tools/call            runs one tool (word_count) and answers its content
  extension/shutdown    answers and ends the process

Diagnostics go to standard error only. The manifest is read from
KELVO_EXTENSION_MANIFEST, else kelvo-extension.toml beside this script.
"""
import json
import os
import sys
import tomllib

PROTOCOL_VERSION = "0.2.0"
INITIALIZE = "extension/initialize"
TOOLS_CALL = "tools/call"
SHUTDOWN = "extension/shutdown"


def fnv1a64(data):
    value = 0xCBF29CE484222325
    for byte in data:
        value ^= byte
        value = (value * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % value


def load_manifest():
    path = os.environ.get("KELVO_EXTENSION_MANIFEST") or os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "kelvo-extension.toml")
    with open(path, "rb") as handle:
        raw = handle.read()
    manifest = tomllib.loads(raw.decode("utf-8"))
    return manifest.get("id"), manifest.get("provides", []), fnv1a64(raw)


EXTENSION_ID, SERVICES, CHECKSUM = load_manifest()


def call_tool(params):
    name = params.get("toolName")
    arguments = params.get("arguments") or {}
    if name == "word_count":
        count = len(str(arguments.get("text", "")).split())
        return {"content": "%d words" % count, "isError": False}
    raise ValueError("unknown tool '%s'" % name)


def handle(method, params):
    if method == INITIALIZE:
        return {"protocolVersion": PROTOCOL_VERSION, "extensionId": EXTENSION_ID,
                "services": SERVICES, "manifestChecksum": CHECKSUM}
    if method == TOOLS_CALL:
        return call_tool(params)
    if method == SHUTDOWN:
        return {}
    raise ValueError("unknown method %s" % method)


def write(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def serve():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            message = json.loads(line)
        except ValueError:
            print("dropped non-JSON host line", file=sys.stderr)
            continue
        if not isinstance(message, dict) or "method" not in message:
            continue
        method = message["method"]
        has_id = "id" in message
        try:
            result = handle(method, message.get("params") or {})
            if has_id:
                write({"jsonrpc": "2.0", "id": message["id"], "result": result})
        except Exception as error:
            if has_id:
                write({"jsonrpc": "2.0", "id": message["id"],
                       "error": {"code": -32000, "message": str(error)}})
            else:
                print("notification %s failed: %s" % (method, error), file=sys.stderr)
        if method == SHUTDOWN:
            break


if __name__ == "__main__":
    try:
        serve()
    except KeyboardInterrupt:
        sys.exit(130)
)py";

std::string report_entry(const std::string& entry, std::string_view description) {
  std::string line = "  " + entry;
  if (entry.size() < 32) line.append(32 - entry.size(), ' ');
  return line + std::string(description) + "\n";
}

}  // namespace

void run_packages_init(const std::string& target, std::string& out) {
  const fs::path root(target);
  const fs::path manifest = root / "kelvo.toml";
  struct stat info {};
  if (::stat(manifest.c_str(), &info) == 0) {
    throw Error(manifest.string() + " already exists; refusing to overwrite an existing package");
  }
  kelvo_api::packages::PackageSource source;
  source.value = kelvo_api::packages::source::LocalPath{target};
  const std::string id = kelvo_api::packages::derive_package_id(source);
  const std::string theme = "themes/" + id + "-theme.css";
  write_scaffold_file(manifest, package_manifest(id));
  write_scaffold_file(root / "skills" / "getting-started" / "SKILL.md", skill_text(id));
  write_scaffold_file(root / "commands" / "hello.md",
                      "---\ndescription: Say hello.\nargument-hint: <name>\n---\nSay hello to {{arguments}}.\n");
  write_scaffold_file(root / theme, ":root { --accent: #7aa2f7; }\n");
  write_scaffold_file(root / "extensions" / "example" / "kelvo-extension.toml", extension_manifest(id));
  write_scaffold_file(root / "extensions" / "example" / "main.py", std::string(kExtensionScript));
  std::error_code code;
  fs::permissions(root / "extensions" / "example" / "main.py", fs::perms::owner_exec | fs::perms::group_exec,
                  fs::perm_options::add, code);

  std::string shown = target;
  while (shown.starts_with("./")) shown.erase(0, 2);
  out += "initialized package " + id + " in " + target + "\n";
  out += report_entry("kelvo.toml", "package manifest");
  out += report_entry("skills/getting-started/", "skill");
  out += report_entry("commands/hello.md", "/hello command");
  out += report_entry(theme, "theme");
  out += report_entry("extensions/example/", "python process extension (word_count tool)");
  out += "next steps:\n  kelvo install ./" + shown + "\n  kelvo packages approve " + id +
         "     # allow the process extension to launch\n";
}

}  // namespace kelvo::commands
