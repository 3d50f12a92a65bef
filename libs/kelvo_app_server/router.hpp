// The method table: a process-wide map from method name to a handler object,
// filled once on first use and only read afterwards (without locks). Each
// handler object is one of five adapters that turn the raw `params` of a
// request into the argument of one AppServer operation:
//
//   TypedHandler<P>           params required, decoded into P by key or position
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

// What a decoding adapter makes of a request without params.
enum class AbsentParams {
  Refuse,       // "Missing params"
  Default,      // the record's default value
  EmptyObject,  // decoded from {}
};

// The request's params as P, or false with the answer that stops the method
// (every adapter that decodes goes through here, so absent and undecodable
// params are answered alike everywhere).
template <class P>
bool take_params(AbsentParams absent, const std::optional<kelvo_base::Json>& params, P& out, MethodOutcome& error) {
  if (params) return decode_params(*params, out, error);
  switch (absent) {
    case AbsentParams::Refuse:
      error = missing_params();
      return false;
    case AbsentParams::Default:
      out = P{};
      return true;
    case AbsentParams::EmptyObject:
      return decode_params(kelvo_base::Json::object(), out, error);
  }
  return false;
}

template <AbsentParams Absent, class P, class Fn>
class DecodingHandler final : public RpcMethodHandler {
 public:
  explicit DecodingHandler(Fn method) : method_(method) {}
  kelvo_base::Task<MethodOutcome> call(AppServer& server, std::optional<kelvo_base::Json> params) const override {
    P record{};
    MethodOutcome error;
    if (!take_params(Absent, params, record, error)) return ready_outcome(std::move(error));
    return std::invoke(method_, server, std::move(record));
  }

 private:
  Fn method_;
};
}  // namespace detail

template <class P>
using ParamsMethod = kelvo_base::Task<MethodOutcome> (AppServer::*)(P);
using PlainMethod = kelvo_base::Task<MethodOutcome> (AppServer::*)();
using RawMethod = kelvo_base::Task<MethodOutcome> (AppServer::*)(std::optional<kelvo_base::Json>);

// Free functions over the server, bound by the same handlers as members.
template <class P>
using ParamsFunction = kelvo_base::Task<MethodOutcome> (*)(AppServer& server, P params);
using PlainFunction = kelvo_base::Task<MethodOutcome> (*)(AppServer& server);

// Params required and decoded into P before the method (a member or a free
// function taking the server) runs.
template <class P, class Fn>
using BasicTypedHandler = detail::DecodingHandler<detail::AbsentParams::Refuse, P, Fn>;
template <class P>
using TypedHandler = BasicTypedHandler<P, ParamsMethod<P>>;

template <class P, class Fn>
using BasicDefaultParamsHandler = detail::DecodingHandler<detail::AbsentParams::Default, P, Fn>;
template <class P>
using DefaultParamsHandler = BasicDefaultParamsHandler<P, ParamsMethod<P>>;

template <class P>
using OptionalObjectHandler = detail::DecodingHandler<detail::AbsentParams::EmptyObject, P, ParamsMethod<P>>;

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
template <class P>
void register_default_function(RpcRouter& router, std::string_view method, ParamsFunction<P> fn) {
  router.insert_handler(method, std::make_shared<BasicDefaultParamsHandler<P, ParamsFunction<P>>>(fn));
}
inline void register_no_params_function(RpcRouter& router, std::string_view method, PlainFunction fn) {
  router.insert_handler(method, std::make_shared<BasicNoParamsHandler<PlainFunction>>(fn));
}

}  // namespace kelvo_app_server
