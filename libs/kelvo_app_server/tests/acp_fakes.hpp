// Test doubles of the editor adapter's peers: an editor that records what it
// is sent and answers permission questions from a script, and MCP servers
// that list and run tools in memory.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo_app_server/acp/adapter.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_app_server::acp::testing {

// Keeps each notification and permission question as JSON text, in the order received. Tests set
// the public members to script it and read the results through sent and asked, which copy under
// the same mutex the adapter's calls take.
class FakeEditor final : public AcpClientPeer {
 public:
  kelvo_base::Task<void> send_notification(kelvo_protocol::JsonRpcNotification notification) override {
    std::lock_guard lock(mutex);
    // Thrown before the append, so a failed notification does not appear in sent().
    if (fail_notifications) throw kelvo_base::Error("editor went away");
    notifications.push_back(kelvo_base::to_json_string(notification.params));
    co_return;
  }
  kelvo_base::Task<PermissionOutcome> request_permission(Json request) override {
    // The answer when the script is empty, so a test that does not care about permissions need not
    // set any.
    PermissionOutcome answer{true, "allow_once"};
    {
      std::lock_guard lock(mutex);
      questions.push_back(kelvo_base::to_json_string(request));
      if (!answers.empty()) {
        // Answers are used from the front, one per question. With two scripted, the third question
        // gets the default above.
        answer = answers.front();
        answers.pop_front();
      }
    }
    co_return answer;
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex);
    return notifications;
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mutex);
    return questions;
  }

  std::mutex mutex;
  bool fail_notifications = false;
  std::deque<PermissionOutcome> answers;
  std::vector<std::string> notifications;
  std::vector<std::string> questions;
};

// Everything the fake servers of one connector did, in order.
struct McpLog {
  // One log is shared by the connector and its servers, so the order of events across servers can
  // be checked too.
  std::mutex mutex;
  std::vector<std::string> events;  // "start fs", "list fs", "call fs read {...}", "stop fs"
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Each operation is logged before its failure flag is checked, so failed attempts are in the log
// as well. A flag stays in force until the test clears it.
class FakeMcpServer final : public McpServerConnection {
 public:
  FakeMcpServer(std::string name, std::vector<McpToolDescriptor> tools, std::shared_ptr<McpLog> log)
      : name_(std::move(name)), tools_(std::move(tools)), log_(std::move(log)) {}
  kelvo_base::Task<std::vector<McpToolDescriptor>> list_tools() override {
    log_->add("list " + name_);
    if (fail_listing) throw kelvo_base::Error("tools/list against MCP server " + name_);
    co_return tools_;
  }
  kelvo_base::Task<McpCallOutcome> call_tool(std::string remote_name, Json arguments) override {
    log_->add("call " + name_ + " " + remote_name + " " + kelvo_base::to_json_string(arguments));
    if (fail_calls) throw kelvo_base::Error("tools/call " + remote_name).context("tools/call " + remote_name);
    // The reply depends on the tool name alone; the arguments appear only in the log.
    co_return McpCallOutcome{"ran " + remote_name, Json(), false};
  }
  kelvo_base::Task<void> shutdown() override {
    log_->add("stop " + name_);
    if (fail_shutdown) throw kelvo_base::Error("DELETE of " + name_ + " failed");
    co_return;
  }

  bool fail_listing = false;
  bool fail_calls = false;
  bool fail_shutdown = false;

 private:
  std::string name_;
  std::vector<McpToolDescriptor> tools_;
  std::shared_ptr<McpLog> log_;
};

// Starts no process and opens no connection: both ways of connecting note the launch and return
// the in-memory server of that name.
class FakeMcpConnector final : public McpConnector {
 public:
  kelvo_base::Task<std::shared_ptr<McpServerConnection>> start_stdio(McpStdioLaunch launch) override {
    log->add("start " + launch.name);
    launches.push_back(launch);
    co_return server(launch.name);
  }
  std::shared_ptr<McpServerConnection> open_http(McpHttpLaunch launch) override {
    // Logged as "open", where a stdio launch is logged as "start", so the log shows which way a
    // server was reached.
    log->add("open " + launch.name);
    http_launches.push_back(launch);
    return server(launch.name);
  }
  std::shared_ptr<FakeMcpServer> server(const std::string& name) {
    auto& slot = servers[name];
    // Created on first request and then reused, so a test can call server("fs") beforehand to set
    // its failure flags, and a reconnect gets the same object. The tools are copied at that
    // moment: fill tools["fs"] first, as later changes do not reach the server. A name without
    // tools gets an empty list.
    if (!slot) slot = std::make_shared<FakeMcpServer>(name, tools[name], log);
    return slot;
  }

  std::shared_ptr<McpLog> log = std::make_shared<McpLog>();
  std::map<std::string, std::vector<McpToolDescriptor>> tools;
  std::map<std::string, std::shared_ptr<FakeMcpServer>> servers;
  std::vector<McpStdioLaunch> launches;
  std::vector<McpHttpLaunch> http_launches;
};

}  // namespace kelvo_app_server::acp::testing
