// A process extension for tests: a Python script that speaks the protocol
// on its standard input and output, and the manifest it was "built" against.
//
//   FakeExtension fake(dir.path());          // writes ext.py and manifest.toml
//   auto config = fake.config();             // command /usr/bin/python3 ext.py manifest.toml
//   config.env["MODE"] = "bad_checksum";     // see the script for the modes
//
// The script appends every message it receives, one JSON line each, to the
// file named by LOG (default received.jsonl beside it) and its process id to
// pid.txt. Tools: "fake_echo" answers "echo:" + the arguments as JSON,
// "fake_fail" answers an error result, "fake_malformed" leaves out
// "isError", "fake_exit" ends the child. Task inputs with "hang" are acknowledged and
// never finish. A sub-agent dispatch runs its prompt as a shell command and
// completes. MODE=flood: before each tool answer, FLOOD_BYTES bytes of
// standard error without a line feed, then a line of terminal escapes.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kelvo_api/process_extension.hpp"

namespace kelvo_ext_process_host::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

inline bool python_available() { return ::access(kPython, X_OK) == 0; }

inline constexpr const char* kFakeManifest = R"(id = "fake-ext"
name = "Fake Extension"
version = "1.2.3"
api_version = "^0.1"
description = "Answers from a script"
required_capabilities = ["process.spawn.shell"]

[[provides]]
type = "tool_provider"
id = "fake-tools"
tools = [
  { name = "fake_echo", description = "Echoes its arguments", parameters = { type = "object" } },
  { name = "fake_fail", description = "Always fails", parameters = { type = "object" } },
  { name = "fake_malformed", description = "Answers badly", parameters = { type = "object" } },
  { name = "fake_exit", description = "Ends the child", parameters = { type = "object" } },
]

[[provides]]
type = "task_executor"
id = "fake-task"

[[provides]]
type = "event_sink"
id = "fake-sink"
)";

inline constexpr const char* kFakeScript = R"PY(import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
manifest = open(sys.argv[1], "rb").read()
h = 0xcbf29ce484222325
for b in manifest:
    h ^= b
    h = (h * 0x100000001b3) & 0xffffffffffffffff
checksum = "%016x" % h
mode = os.environ.get("MODE", "")
log = open(os.environ.get("LOG", os.path.join(here, "received.jsonl")), "a")
with open(os.path.join(here, "pid.txt"), "w") as f:
    f.write(str(os.getpid()))

def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()

def services():
    out = []
    for s in SERVICES:
        out.append(dict(s))
    return out

SERVICES = json.loads(os.environ["SERVICES"])
sys.stderr.write("fake extension up\n")
sys.stderr.flush()
for line in sys.stdin:
    msg = json.loads(line)
    log.write(json.dumps(msg) + "\n")
    log.flush()
    method = msg.get("method")
    params = msg.get("params") or {}
    rid = msg.get("id")
    if method == "extension/initialize":
        if mode == "silent":
            continue
        send({"id": rid, "result": {
            "protocolVersion": "0.2.0",
            "extensionId": params["extensionId"],
            "services": services(),
            "manifestChecksum": "0000000000000000" if mode == "bad_checksum" else checksum}})
    elif method == "tools/call":
        name = params["toolName"]
        if mode == "flood":
            sys.stderr.write("x" * int(os.environ.get("FLOOD_BYTES", "0")) + "\n\x1b[31mred\x1b[0m\n")
            sys.stderr.flush()
        if name == "fake_echo":
            send({"id": rid, "result": {"content": "echo:" + json.dumps(params["arguments"], sort_keys=True),
                                        "isError": False, "data": {"call": params["callId"]}}})
        elif name == "fake_fail":
            send({"id": rid, "result": {"content": "it broke", "isError": True}})
        elif name == "fake_malformed":
            send({"id": rid, "result": {"content": "no flag"}})
        elif name == "fake_exit":
            sys.exit(0)
    elif method == "tasks/spec":
        send({"id": rid, "result": {"spec": {"kind": "fake", "description": "A fake task",
                                             "input_schema": {"type": "object"}, "metadata": {}}}})
    elif method == "tasks/execute":
        eid = params["executionId"]
        send({"jsonrpc": "2.0", "method": "tasks/event",
              "params": {"executionId": eid, "event": {"type": "output", "stream": "stdout", "chunk": "early\n"}}})
        send({"id": rid, "result": {"executionId": eid}})
        if params["input"].get("hang"):
            continue
        send({"jsonrpc": "2.0", "method": "tasks/event",
              "params": {"executionId": eid, "event": {"type": "output", "stream": "stderr", "chunk": "oops\n"}}})
        send({"jsonrpc": "2.0", "method": "tasks/event",
              "params": {"executionId": eid, "event": {"type": "completed",
                         "result": {"exit_code": 0, "payload": {"task": params["taskId"]}}}}})
    elif method == "subagents/dispatch":
        did = params["dispatchId"]
        send({"id": rid, "result": {"dispatchId": did}})
        os.system(params["request"]["prompt"])
        send({"jsonrpc": "2.0", "method": "subagents/event", "params": {"dispatchId": did, "event": {
              "type": "completed", "result": {"thread_id": "child", "turn_id": "child-turn", "agent_type": "runner",
              "model": None, "final_message": "ran it", "usage": None, "exit_reason": "completed",
              "transcript": None}}}})
    elif method in ("tasks/cancel", "subagents/cancel", "subagents/definitions"):
        send({"id": rid, "result": {"definitions": []}})
)PY";

// The fake's declared services as the handshake echoes them.
inline constexpr const char* kFakeServices =
    R"([{"type":"tool_provider","id":"fake-tools","tools":[)"
    R"({"name":"fake_echo","description":"Echoes its arguments","parameters":{"type":"object"}},)"
    R"({"name":"fake_fail","description":"Always fails","parameters":{"type":"object"}},)"
    R"({"name":"fake_malformed","description":"Answers badly","parameters":{"type":"object"}},)"
    R"({"name":"fake_exit","description":"Ends the child","parameters":{"type":"object"}}]},)"
    R"({"type":"task_executor","id":"fake-task"},{"type":"event_sink","id":"fake-sink"}])";

class FakeExtension {
 public:
  explicit FakeExtension(std::filesystem::path dir, std::string manifest = kFakeManifest) : dir_(std::move(dir)) {
    std::ofstream(dir_ / "ext.py") << kFakeScript;
    std::ofstream(dir_ / "manifest.toml") << manifest;
  }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path log() const { return dir_ / "received.jsonl"; }

  kelvo_api::process_extension::ProcessExtensionConfig config() const {
    kelvo_api::process_extension::ProcessExtensionConfig config;
    config.id = "fake-ext";
    config.manifest = "manifest.toml";
    config.command = kPython;
    config.args = {(dir_ / "ext.py").string(), (dir_ / "manifest.toml").string()};
    config.env["SERVICES"] = kFakeServices;
    return config;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace kelvo_ext_process_host::testing
