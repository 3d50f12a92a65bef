// Method-table rows whose service this server does not have yet. Each row
// keeps its params kind (so a client learns of bad params exactly as it will
// once the service exists) and then answers the service's absence, never
// "Method not found".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kelvo_app_server/router.hpp"

namespace kelvo_app_server::unbuilt {

// What a row answers once its params were accepted.
using Answer = MethodOutcome (*)(AppServer& server, const std::optional<kelvo_base::Json>& params);

// -32000 "<what> are not available in this build of Kelvo", no data.
inline JsonRpcError not_available(std::string_view what) {
  return JsonRpcError{kelvo_protocol::rpc_code::kServerError,
                      std::string(what) + " are not available in this build of Kelvo", std::nullopt};
}

enum class Kind { None, Default, Typed };

// Decodes into P (when the row has a params record) before answering.
template <class P>
class RecordHandler final : public RpcMethodHandler {
 public:
  RecordHandler(Kind kind, Answer answer) : kind_(kind), answer_(answer) {}
  kelvo_base::Task<MethodOutcome> call(AppServer& server, std::optional<kelvo_base::Json> params) const override {
    if (kind_ != Kind::None) {
      P record{};
      MethodOutcome error;
      const auto absent = kind_ == Kind::Typed ? detail::AbsentParams::Refuse : detail::AbsentParams::Default;
      if (!detail::take_params(absent, params, record, error)) return ready_outcome(std::move(error));
    }
    return ready_outcome(answer_(server, params));
  }

 private:
  Kind kind_;
  Answer answer_;
};

// A row whose params record is not written yet: params must still be present
// (typed) and an object or an array, as any record requires.
class ShapeHandler final : public RpcMethodHandler {
 public:
  ShapeHandler(Kind kind, std::string_view record, Answer answer) : kind_(kind), record_(record), answer_(answer) {}
  kelvo_base::Task<MethodOutcome> call(AppServer& server, std::optional<kelvo_base::Json> params) const override {
    if (kind_ != Kind::None) {
      if (!params && kind_ == Kind::Typed) return ready_outcome(missing_params());
      if (params && !params->is_object() && !params->is_array()) {
        return ready_outcome(
            invalid_params("invalid type: " + params->describe() + ", expected struct " + std::string(record_)));
      }
    }
    return ready_outcome(answer_(server, params));
  }

 private:
  Kind kind_;
  std::string_view record_;
  Answer answer_;
};

inline void none(RpcRouter& router, std::string_view method, Answer answer) {
  router.insert_handler(method, std::make_shared<ShapeHandler>(Kind::None, "", answer));
}
template <class P>
void typed(RpcRouter& router, std::string_view method, Answer answer) {
  router.insert_handler(method, std::make_shared<RecordHandler<P>>(Kind::Typed, answer));
}
template <class P>
void with_default(RpcRouter& router, std::string_view method, Answer answer) {
  router.insert_handler(method, std::make_shared<RecordHandler<P>>(Kind::Default, answer));
}
inline void typed_shape(RpcRouter& router, std::string_view method, std::string_view record, Answer answer) {
  router.insert_handler(method, std::make_shared<ShapeHandler>(Kind::Typed, record, answer));
}

}  // namespace kelvo_app_server::unbuilt
