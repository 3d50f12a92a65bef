// The computer-use tools: one contributor registering the cua_* tools, and
// the executor that runs each call from its checks to the tool result.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kelvo_api/tools.hpp"
#include "kelvo_config/cua.hpp"
#include "kelvo_ext_cua/session.hpp"
#include "kelvo_ext_cua/transport.hpp"

namespace kelvo_ext_cua {

// What every tool of one contributor shares.
struct CuaShared {
  std::string instance_id;
  kelvo_config::CuaConfig config;
  std::shared_ptr<const CuaTransport> transport;
  SessionTable sessions;
  // The clock of the calls' deadlines (tests set their own).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class CuaToolContributor final : public kelvo_api::tools::ToolContributor {
 public:
  // The transport the configured backend chooses.
  explicit CuaToolContributor(kelvo_config::CuaConfig config);
  CuaToolContributor(kelvo_config::CuaConfig config, std::shared_ptr<const CuaTransport> transport);

  std::string id() const override { return "cua"; }
  void contribute(kelvo_api::tools::ToolRegistry& registry) const override;
  const std::shared_ptr<CuaShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<CuaShared> shared_;
};

class CuaTool final : public kelvo_api::tools::ToolExecutor {
 public:
  CuaTool(std::string short_name, std::shared_ptr<CuaShared> shared)
      : short_name_(std::move(short_name)), shared_(std::move(shared)) {}

  kelvo_api::tools::ToolSpec spec() const override;
  kelvo_api::tools::ToolExecutionMode execution_mode() const override {
    return kelvo_api::tools::ToolExecutionMode::Serial;
  }
  // Never throws a refusal: every failure reaches the model as an error result.
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext context) const override;

 private:
  kelvo_base::Task<kelvo_api::tools::ToolResult> run(kelvo_api::tools::ToolCall call,
                                                     kelvo_api::tools::ToolExecutionContext context) const;

  std::string short_name_;
  std::shared_ptr<CuaShared> shared_;
};

}  // namespace kelvo_ext_cua
