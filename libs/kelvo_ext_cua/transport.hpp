// How a computer-use driver call reaches a desktop: the transport interface,
// its runner implementation (a launcher program run in the thread's runner
// once per call, answering through a result file) and the local macOS one,
// which runs the in-process driver on macOS (local_transport.hpp) and
// refuses everywhere else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_api::remote_runner {
class RemoteWorkspace;
}

namespace kelvo_ext_cua {

inline constexpr std::string_view kRunnerDriverVersion = "0.34.0";
inline constexpr std::string_view kLocalDriverVersion = "0.75.4";
inline constexpr std::string_view kResultFolder = "/tmp/kelvo-cua-results/";
inline constexpr std::size_t kMaxEnvelopeBytes = 4096;
inline constexpr std::size_t kMaxResultBytes = 12'582'912;

class LocalDesktopLease;

// Where a call goes: the thread's runner workspace, or (null) the local
// desktop, then under the lease the executor holds for the call.
struct CuaTarget {
  CuaTarget() = default;
  explicit CuaTarget(std::shared_ptr<kelvo_api::remote_runner::RemoteWorkspace> workspace)
      : runner(std::move(workspace)) {}

  std::shared_ptr<kelvo_api::remote_runner::RemoteWorkspace> runner;
  std::shared_ptr<LocalDesktopLease> lease;
  bool is_local() const { return runner == nullptr; }
};

struct CuaResponse {
  kelvo_base::Json observation;  // an object
  bool is_error = false;         // the driver's own verdict
};

class CuaTransport {
 public:
  virtual ~CuaTransport() = default;
  // One driver call within `timeout_ms`. Throws kelvo_base::Error with a
  // message for the model; never retries.
  virtual kelvo_base::Task<CuaResponse> call(CuaTarget target, std::string tool, kelvo_base::Json arguments,
                                             std::uint64_t timeout_ms) const = 0;
};

class RunnerCuaTransport final : public CuaTransport {
 public:
  explicit RunnerCuaTransport(std::string program) : program_(std::move(program)) {}
  const std::string& program() const { return program_; }
  kelvo_base::Task<CuaResponse> call(CuaTarget target, std::string tool, kelvo_base::Json arguments,
                                     std::uint64_t timeout_ms) const override;

 private:
  std::string program_;
};

class LocalMacosTransport final : public CuaTransport {
 public:
  kelvo_base::Task<CuaResponse> call(CuaTarget target, std::string tool, kelvo_base::Json arguments,
                                     std::uint64_t timeout_ms) const override;
};

// Checks a result file's text: the driver version, status and observation.
CuaResponse parse_result_file(const std::string& text);

}  // namespace kelvo_ext_cua
