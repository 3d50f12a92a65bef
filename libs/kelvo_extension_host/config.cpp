#include "kelvo_extension_host/config.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "kelvo_base/text.hpp"

namespace kelvo_extension_host::config {

std::string NotificationKind::name() const {
  switch (kind) {
    case NotificationKindName::NeedsInput:
      return "needs_input";
    case NotificationKindName::TurnIdle:
      return "turn_idle";
    case NotificationKindName::TaskCompleted:
      return "task_completed";
    case NotificationKindName::TaskFailed:
      return "task_failed";
    case NotificationKindName::Custom:
      break;
  }
  return custom;
}

std::vector<NotificationKind> DefaultNotificationsConfig::default_kinds() {
  return {{NotificationKindName::NeedsInput, {}},
          {NotificationKindName::TurnIdle, {}},
          {NotificationKindName::TaskCompleted, {}},
          {NotificationKindName::TaskFailed, {}}};
}

std::string_view web_search_provider_name(WebSearchProviderKind kind) {
  switch (kind) {
    case WebSearchProviderKind::Firecrawl:
      return "firecrawl";
    case WebSearchProviderKind::Perplexity:
      return "perplexity";
    case WebSearchProviderKind::Tavily:
      return "tavily";
    case WebSearchProviderKind::Parallel:
      return "parallel";
    case WebSearchProviderKind::Synthetic:
      return "synthetic";
    case WebSearchProviderKind::Custom:
      break;
  }
  return "custom";
}

bool DefaultWebSearchProviderConfig::has_key() const {
  return api_key && !kelvo_base::trim(*api_key).empty();
}

namespace {

// Set once, then only read: the flag is published with release ordering after
// the value is in place, so readers that see it set see the whole value.
template <typename T>
class SetOnce {
 public:
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_ = std::move(value);
    ready_.store(true, std::memory_order_release);
    return true;
  }
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &value_ : nullptr; }

 private:
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  T value_{};
};

SetOnce<std::vector<std::shared_ptr<const kelvo_api::extension::KelvoExtension>>>& extensions_hook() {
  static SetOnce<std::vector<std::shared_ptr<const kelvo_api::extension::KelvoExtension>>> hook;
  return hook;
}
SetOnce<std::vector<InferenceProviderSelection>>& providers_hook() {
  static SetOnce<std::vector<InferenceProviderSelection>> hook;
  return hook;
}

}  // namespace

bool set_distribution_extensions(std::vector<std::shared_ptr<const kelvo_api::extension::KelvoExtension>> extensions) {
  return extensions_hook().set(std::move(extensions));
}

bool set_distribution_inference_providers(std::vector<InferenceProviderSelection> providers) {
  return providers_hook().set(std::move(providers));
}

std::vector<std::shared_ptr<const kelvo_api::extension::KelvoExtension>> distribution_extensions() {
  const auto* value = extensions_hook().get();
  return value ? *value : std::vector<std::shared_ptr<const kelvo_api::extension::KelvoExtension>>{};
}

std::optional<std::vector<InferenceProviderSelection>> distribution_inference_providers() {
  const auto* value = providers_hook().get();
  if (!value) return std::nullopt;
  return *value;
}

}  // namespace kelvo_extension_host::config
