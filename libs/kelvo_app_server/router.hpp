// The method table: a process-wide map from method name to a handler object,
// filled once on first use and only read afterwards (without locks). Each
// handler object is one of five adapters that turn the raw `params` of a
// request into the argument of one AppServer operation:
//
//   TypedHandler<P>           params decoded into P by key or position; absent
//                             params are {} ("Missing params" when P needs a member)
//   DefaultParamsHandler<P>   absent params give P's default value
//   OptionalObjectHandler<P>  absent params decode P from {}
//   NoParamsHandler           params ignored
//   RawHandler                params handed over undecoded
//
// Decoding failures answer -32602 ("Missing params", or "Invalid params: "
// and the reader's text) and the handler does not run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "kelvo_app_server/errors.hpp"
#include "kelvo_base/async/task.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_app_server {

class AppServer;

// One method's handler object: stateless, shared, usable from many threads.
class RpcMethodHandler {
 public:
  virtual ~RpcMethodHandler() = default;
  // The method's operation, or an already complete one yielding a decoding
  // error. The operation borrows the server until it completes.
  virtual kelvo_base::Task<MethodOutcome> call(AppServer& server, std::optional<kelvo_base::Json> params) const = 0;
};

kelvo_base::Task<MethodOutcome> ready_outcome(MethodOutcome outcome);

class RpcRouter {
 public:
  // Names are matched exactly: no trimming, no case folding. A name inserted
  // twice stops the process ("duplicate JSON-RPC handler registered for
  // method '<name>'"): it can only be a programming error.
  void insert_handler(std::string_view method, std::shared_ptr<const RpcMethodHandler> handler);
  // The handler's operation; -32601 "Method not found" for an unknown name,
  // whose params are discarded undecoded.
  kelvo_base::Task<MethodOutcome> dispatch(AppServer& server, std::string_view method,
                                           std::optional<kelvo_base::Json> params) const;
  bool contains(std::string_view method) const { return table_.count(method) != 0; }
  std::size_t size() const noexcept { return table_.size(); }

 private:
  // Keys point at static strings (method names are literals).
  std::unordered_map<std::string_view, std::shared_ptr<const RpcMethodHandler>> table_;
};

// The process-wide router, built by build_router on the first call; safe
// when several threads call it first at once.
const RpcRouter& default_router();
RpcRouter build_router();

namespace detail {
template <class P>
bool decode_params(const kelvo_base::Json& value, P& out, MethodOutcome& error) {
  try {
    out = kelvo_base::from_json<P>(value);
    return true;
  } catch (const kelvo_base::JsonError& e) {
    error = invalid_params(e.what());
    return false;
  }
}
}  // namespace detail

template <class P>
using ParamsMethod = kelvo_base::Task<MethodOutcome> (AppServer::*)(P);
using PlainMethod = kelvo_base::Task<MethodOutcome> (AppServer::*)();
using RawMethod = kelvo_base::Task<MethodOutcome> (AppServer::*)(std::optional<kelvo_base::Json>);

// Free functions over the server, bound by the same handlers as members.
template <class P>
using ParamsFunction = kelvo_base::Task<MethodOutcome> (*)(AppServer& server, P params);
using PlainFunction = kelvo_base::Task<MethodOutcome> (*)(AppServer& server);

// Params decoded into P before the method (a member or a free
// function taking the server) runs.
template <class P, class Fn>
class BasicTypedHandler final : public RpcMethodHandler {
 public:
  explicit BasicTypedHandler(Fn method) : method_(method) {}
  kelvo_base::Task<MethodOutcome> call(AppServer& server, std::optional<kelvo_base::Json> params) const override {
    P record{};
    MethodOutcome error;
    if (!params) {
      // JSON-RPC lets a request leave params out: that is the empty object,
      // and only a record that needs a member says what is missing.
      if (!detail::decode_params(kelvo_base::Json::object(), record, error)) {
        return ready_outcome(JsonRpcError{kelvo_protocol::rpc_code::kInvalidParams, "Missing params", std::nullopt});
      }
      return std::invoke(method_, server, std::move(record));
    }
    if (!detail::decode_params(*params, record, error)) return ready_outcome(std::move(error));
    return std::invoke(method_, server, std::move(record));
  }

 private:
  Fn method_;
};
template <class P>
using TypedHandler = BasicTypedHandler<P, ParamsMethod<P>>;

template <class P>
class DefaultParamsHandler final : public RpcMethodHandler {
 public:
  explicit DefaultParamsHandler(ParamsMethod<P> method) : method_(method) {}
  kelvo_base::Task<MethodOutcome> call(AppServer& server, std::optional<kelvo_base::Json> params) const override {
    P record{};
    if (params) {
      MethodOutcome error;
      if (!detail::decode_params(*params, record, error)) return ready_outcome(std::move(error));
    }
    return (server.*method_)(std::move(record));
  }

 private:
  ParamsMethod<P> method_;
};

template <class P>
class OptionalObjectHandler final : public RpcMethodHandler {
 public:
  explicit OptionalObjectHandler(ParamsMethod<P> method) : method_(method) {}
  kelvo_base::Task<MethodOutcome> call(AppServer& server, std::optional<kelvo_base::Json> params) const override {
    P record{};
    MethodOutcome error;
    if (!detail::decode_params(params ? *params : kelvo_base::Json::object(), record, error)) {
      return ready_outcome(std::move(error));
    }
    return (server.*method_)(std::move(record));
  }

 private:
  ParamsMethod<P> method_;
};

template <class Fn>
class BasicNoParamsHandler final : public RpcMethodHandler {
 public:
  explicit BasicNoParamsHandler(Fn method) : method_(method) {}
  kelvo_base::Task<MethodOutcome> call(AppServer& server, std::optional<kelvo_base::Json>) const override {
    return std::invoke(method_, server);
  }

 private:
  Fn method_;
};
using NoParamsHandler = BasicNoParamsHandler<PlainMethod>;

class RawHandler final : public RpcMethodHandler {
 public:
  explicit RawHandler(RawMethod method) : method_(method) {}
  kelvo_base::Task<MethodOutcome> call(AppServer& server, std::optional<kelvo_base::Json> params) const override {
    return (server.*method_)(std::move(params));
  }

 private:
  RawMethod method_;
};

// Registration helpers for the group functions.
template <class P>
void register_typed(RpcRouter& router, std::string_view method, ParamsMethod<P> fn) {
  router.insert_handler(method, std::make_shared<TypedHandler<P>>(fn));
}
template <class P>
void register_default(RpcRouter& router, std::string_view method, ParamsMethod<P> fn) {
  router.insert_handler(method, std::make_shared<DefaultParamsHandler<P>>(fn));
}
template <class P>
void register_optional_object(RpcRouter& router, std::string_view method, ParamsMethod<P> fn) {
  router.insert_handler(method, std::make_shared<OptionalObjectHandler<P>>(fn));
}
inline void register_no_params(RpcRouter& router, std::string_view method, PlainMethod fn) {
  router.insert_handler(method, std::make_shared<NoParamsHandler>(fn));
}
inline void register_raw(RpcRouter& router, std::string_view method, RawMethod fn) {
  router.insert_handler(method, std::make_shared<RawHandler>(fn));
}
template <class P>
void register_typed_function(RpcRouter& router, std::string_view method, ParamsFunction<P> fn) {
  router.insert_handler(method, std::make_shared<BasicTypedHandler<P, ParamsFunction<P>>>(fn));
}
inline void register_no_params_function(RpcRouter& router, std::string_view method, PlainFunction fn) {
  router.insert_handler(method, std::make_shared<BasicNoParamsHandler<PlainFunction>>(fn));
}

}  // namespace kelvo_app_server
