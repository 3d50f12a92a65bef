/*
 * Describes the thread-event tools to the model and carries out their calls.
 * contribute_event_tools registers one EventTool per name, and spec builds the description and
 * JSON schema for that name. A call is run by Runtime::execute_event_tool, which parses the
 * arguments, awaits the matching subscription method and wraps its result in a JSON object. The
 * name table, spec and that dispatch compare the same literal strings, so a tool is added or
 * renamed in all three together.
 */
#include "kelvo_core/threads/event_tools.hpp"

#include <memory>
#include <utility>

#include "kelvo_base/error.hpp"
#include "kelvo_core/runtime/runtime.hpp"
#include "kelvo_core/threads/thread_events.hpp"

namespace kelvo_core::threads {

namespace {

using kelvo_base::Json;

// The order here is the order of registration. A name added only here would be registered with the
// text and schema of publish_event, and calling it would end in the "unknown thread event tool"
// error.
constexpr std::string_view kNames[] = {"subscribe_event", "list_event_subscriptions", "cancel_event_subscription",
                                       "publish_event"};

// `required` is an array of property names and may be empty. Since additionalProperties is false,
// a key that is not listed in `properties` violates the schema.
Json object_schema(Json properties, Json required) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["required"] = std::move(required);
  schema["properties"] = std::move(properties);
  schema["additionalProperties"] = false;
  return schema;
}

Json string_property() { return Json{{"type", "string"}}; }

// Null is an allowed type beside integer, so a model that fills in every field can still say "no
// timer". Numbers run from 1 to 86400 seconds, which is one day.
Json timer_property(const char* description) {
  Json property = Json::object();
  property["type"] = Json::array({Json("integer"), Json("null")});
  property["description"] = description;
  property["maximum"] = 86400;
  property["minimum"] = 1;
  return property;
}

// The maximum comes first and the default second: (1000, 100) means 1 to 1000, with 100 announced
// as the default. In JSON Schema a default is an annotation and fills in nothing by itself.
Json bounded_integer(std::uint64_t maximum, std::uint64_t fallback) {
  Json property = Json::object();
  property["type"] = "integer";
  property["default"] = fallback;
  property["maximum"] = maximum;
  property["minimum"] = 1;
  return property;
}

}  // namespace

// The JSON key given to field() must equal the property name that spec offers, here
// "subscriptionId"; otherwise the model would follow the schema and parsing would look for another
// key. json_record stays in the struct's namespace so that argument-dependent lookup finds it.
struct CancelEventArguments {
  std::string subscription_id;
};
constexpr auto json_record(kelvo_base::JsonTag<CancelEventArguments>) {
  return kelvo_base::record<CancelEventArguments>("CancelEventArguments",
                                             kelvo_base::field("subscriptionId", &CancelEventArguments::subscription_id));
}

struct PublishEventArguments {
  std::string topic;
  std::string message;
};
constexpr auto json_record(kelvo_base::JsonTag<PublishEventArguments>) {
  using kelvo_base::field;
  return kelvo_base::record<PublishEventArguments>("PublishEventArguments", field("topic", &PublishEventArguments::topic),
                                              field("message", &PublishEventArguments::message));
}

// The match is exact and case-sensitive: "publish_event" is found, "Publish_event" is not.
bool is_event_tool(std::string_view name) noexcept {
  for (auto known : kNames) {
    if (known == name) return true;
  }
  return false;
}

// The schema is chosen by comparing name_, and the last branch takes whatever the earlier ones did
// not match. A further tool therefore needs its own branch before it.
kelvo_api::tools::ToolSpec EventTool::spec() const {
  kelvo_api::tools::ToolSpec spec;
  spec.name = name_;
  if (name_ == "subscribe_event") {
    spec.description =
        "Subscribe this thread to a runtime-local topic, optionally with a one-shot delay or recurring timer. Use "
        "only for requested follow-ups such as CI babysitting. Ticks wait until the thread is idle and preserve its "
        "context. Subscriptions expire within 24 hours and do not survive harness exit; use durable automations for "
        "unattended schedules. Cancel when finished.";
    // Properties by name, as models are offered them.
    Json properties = Json::object();
    properties["delaySeconds"] = timer_property(
        "First timer delay in seconds. Set intervalSeconds to null for a one-shot. Null with no interval means "
        "publish-only.");
    properties["intervalSeconds"] = timer_property(
        "Recurring timer cadence. Set to null or omit for a one-shot delay or a publish-only subscription. Do not "
        "copy the delay here for one-shot reminders.");
    properties["maxDeliveries"] = bounded_integer(1000, 100);
    properties["prompt"] = string_property();
    properties["topic"] = string_property();
    properties["ttlSeconds"] = bounded_integer(86400, 86400);
    // Only topic and prompt are required. A call with just these two is valid and, by the
    // descriptions above, gives a subscription that waits for published events.
    spec.parameters = object_schema(std::move(properties), Json::array({Json("topic"), Json("prompt")}));
  } else if (name_ == "list_event_subscriptions") {
    spec.description =
        "List this thread's live topic and timer subscriptions, including next tick time, last admitted delivery, "
        "pending delivery, and last errors.";
    // With no properties and no additional ones allowed, an empty object is the only valid
    // argument.
    spec.parameters = object_schema(Json::object(), Json::array());
  } else if (name_ == "cancel_event_subscription") {
    spec.description = "Cancel a subscription belonging to this thread, discarding pending ticks.";
    Json properties = Json::object();
    properties["subscriptionId"] = string_property();
    spec.parameters = object_schema(std::move(properties), Json::array({Json("subscriptionId")}));
  } else {
    spec.description =
        "Publish a runtime-local topic event to threads that explicitly subscribed. Coalesces to one pending event "
        "per subscription; returns acceptance count, not delivery confirmation.";
    Json properties = Json::object();
    properties["message"] = string_property();
    properties["topic"] = string_property();
    spec.parameters = object_schema(std::move(properties), Json::array({Json("topic"), Json("message")}));
  }
  return spec;
}

kelvo_base::Task<kelvo_api::tools::ToolResult> EventTool::execute(kelvo_api::tools::ToolCall,
                                                                  kelvo_api::tools::ToolExecutionContext) const {
  throw kelvo_base::Error("thread event tools require the Kelvo runtime");
  // This statement is not reached, but its co_return makes the function a coroutine, so the error
  // travels in the returned task. Without it the throw would happen directly at the call.
  co_return kelvo_api::tools::ToolResult{};
}

void contribute_event_tools(kelvo_api::tools::ToolRegistry& registry) {
  for (auto name : kNames) registry.register_tool(std::make_shared<EventTool>(std::string(name)));
}

}  // namespace kelvo_core::threads

namespace kelvo_core::runtime {

// `thread_id` comes from the caller and not from the arguments the model wrote, so the arguments
// have no way to name another thread. Each branch moves it into the one runtime method it awaits.
kelvo_base::Task<kelvo_base::Json> Runtime::execute_event_tool(std::string thread_id, std::string tool_name,
                                                               kelvo_base::Json arguments) {
  using kelvo_base::Json;
  if (tool_name == "subscribe_event") {
    // Parsing comes before the check below, so malformed arguments are reported as such even while
    // the runtime is quiescing.
    auto request = kelvo_base::from_json<threads::ThreadEventSubscribeRequest>(arguments);
    // The tools refuse as soon as new turns are refused.
    if (!is_accepting()) throw kelvo_base::Error("runtime is quiescing");
    auto subscription = co_await subscribe_thread_event(std::move(thread_id), std::move(request));
    co_return Json{{"subscription", kelvo_base::to_json(subscription)}};
  }
  if (tool_name == "list_event_subscriptions") {
    auto subscriptions = co_await list_thread_event_subscriptions(std::move(thread_id));
    Json list = Json::array();
    for (const auto& subscription : subscriptions) list.push_back(kelvo_base::to_json(subscription));
    co_return Json{{"subscriptions", std::move(list)}};
  }
  if (tool_name == "cancel_event_subscription") {
    auto parsed = kelvo_base::from_json<threads::CancelEventArguments>(arguments);
    // The outcome is reported as a value: when nothing was cancelled the model reads {"cancelled":
    // false} and gets no error from this branch.
    const bool cancelled = co_await cancel_thread_event_subscription(std::move(thread_id), std::move(parsed.subscription_id));
    co_return Json{{"cancelled", cancelled}};
  }
  if (tool_name == "publish_event") {
    auto parsed = kelvo_base::from_json<threads::PublishEventArguments>(arguments);
    // The calling thread's id goes along as the last argument. A count of 0 is an ordinary result
    // and is returned like any other.
    const std::uint64_t queued =
        co_await publish_thread_event(std::move(parsed.topic), std::move(parsed.message), std::move(thread_id));
    co_return Json{{"queuedSubscriptions", queued}};
  }
  throw kelvo_base::Error("unknown thread event tool");
}

}  // namespace kelvo_core::runtime
