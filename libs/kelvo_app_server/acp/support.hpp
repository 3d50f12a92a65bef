#pragma once

// Small helpers the ACP adapter, its stdio transport and its update mapping share.

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <string>
#include <string_view>

#include "kelvo_base/json.hpp"

namespace kelvo_app_server::acp {

// A cancelled task must unwind, not be answered as a failure.
inline bool is_cancellation(const std::exception& e) {
  auto* system = dynamic_cast<const boost::system::system_error*>(&e);
  return system && system->code() == boost::asio::error::operation_aborted;
}

inline const std::string* str_member(const kelvo_base::Json& value, std::string_view key) {
  const kelvo_base::Json* member = value.is_object() ? value.find(key) : nullptr;
  return member ? member->if_string() : nullptr;
}

}  // namespace kelvo_app_server::acp
