#include "kelvo_api/late_tools.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

#include "kelvo_api/tools.hpp"

namespace kelvo_api::tools {

struct LateTools::Snapshot {
  struct Source {
    std::string prefix;
    std::string label;
    bool starting = true;
    std::optional<std::string> failure;
  };
  std::map<std::string, std::shared_ptr<ToolExecutor>, std::less<>> tools;
  std::vector<Source> sources;

  bool matches(const Source& source, std::string_view name) const {
    return name.substr(0, source.prefix.size()) == source.prefix;
  }
  bool awaited(std::string_view name) const {
    return std::any_of(sources.begin(), sources.end(),
                       [&](const Source& source) { return source.starting && matches(source, name); });
  }
};

LateTools::LateTools() {
  auto first = std::make_unique<const Snapshot>();
  current_.store(first.get(), std::memory_order_release);
  snapshots_.push_back(std::move(first));
}

LateTools::~LateTools() = default;

void LateTools::publish(std::unique_ptr<Snapshot> next) {
  current_.store(next.get(), std::memory_order_release);
  snapshots_.push_back(std::move(next));
  generation_.fetch_add(1, std::memory_order_acq_rel);
  changed_.notify_waiters();
}

void LateTools::expect(std::string prefix, std::string label) {
  std::lock_guard lock(writer_);
  auto next = std::make_unique<Snapshot>(current());
  std::erase_if(next->sources, [&](const Snapshot::Source& source) { return source.prefix == prefix; });
  next->sources.push_back(Snapshot::Source{std::move(prefix), std::move(label), true, std::nullopt});
  publish(std::move(next));
}

std::vector<std::string> LateTools::settle(std::string_view prefix, std::vector<std::shared_ptr<ToolExecutor>> tools,
                                           const std::function<bool(std::string_view)>& taken) {
  std::lock_guard lock(writer_);
  auto next = std::make_unique<Snapshot>(current());
  std::vector<std::string> left_out;
  for (auto& tool : tools) {
    if (!tool) continue;
    std::string name = tool->spec().name;
    if (next->tools.contains(name) || (taken && taken(name))) {
      left_out.push_back(std::move(name));
      continue;
    }
    next->tools.emplace(std::move(name), std::move(tool));
  }
  for (auto& source : next->sources) {
    if (source.prefix == prefix) source.starting = false;
  }
  publish(std::move(next));
  return left_out;
}

void LateTools::fail(std::string_view prefix, std::string reason) {
  std::lock_guard lock(writer_);
  auto next = std::make_unique<Snapshot>(current());
  for (auto& source : next->sources) {
    if (source.prefix != prefix) continue;
    source.starting = false;
    source.failure = source.label + " failed to start: " + reason;
  }
  publish(std::move(next));
}

std::shared_ptr<ToolExecutor> LateTools::get(std::string_view name) const {
  const Snapshot& now = current();
  auto found = now.tools.find(name);
  return found != now.tools.end() ? found->second : nullptr;
}

std::vector<std::shared_ptr<ToolExecutor>> LateTools::tools() const {
  const Snapshot& now = current();
  std::vector<std::shared_ptr<ToolExecutor>> out;
  out.reserve(now.tools.size());
  for (const auto& [name, tool] : now.tools) out.push_back(tool);
  return out;
}

bool LateTools::empty() const noexcept { return current().tools.empty(); }

bool LateTools::awaited(std::string_view name) const { return current().awaited(name); }

kelvo_base::Task<LateTools::Found> LateTools::await_tool(std::string name) const {
  for (;;) {
    // Armed before the check, so that a change in between is not missed.
    auto woken = changed_.notified();
    if (!current().awaited(name)) break;
    co_await std::move(woken);
  }
  const Snapshot& now = current();
  Found found;
  if (auto tool = now.tools.find(name); tool != now.tools.end()) {
    found.tool = tool->second;
    co_return found;
  }
  // The longest matching prefix: server "a__b" before server "a" for "mcp__a__b__c".
  const Snapshot::Source* failed = nullptr;
  for (const auto& source : now.sources) {
    if (!source.failure || !now.matches(source, name)) continue;
    if (!failed || source.prefix.size() > failed->prefix.size()) failed = &source;
  }
  if (failed) found.failure = failed->failure;
  co_return found;
}

}  // namespace kelvo_api::tools
