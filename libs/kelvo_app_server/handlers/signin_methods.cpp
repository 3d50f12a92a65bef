/*
 * Turns the sign-in, status and logout calls of two account services into method outcomes of one
 * shape. A call enters through a wrapper that takes the server, builds fresh settings from its
 * write-back switch and passes them to the function that needs settings alone. The logins await a
 * flow from the sign-in libraries, while Codex status and both logouts run their store work on the
 * blocking pool. Standard exceptions from that work end up as internal errors in the outcome.
 */
#include "kelvo_app_server/handlers/signin_methods.hpp"

#include <functional>

#include "kelvo_app_server/app_server.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_app_server::signin_methods {
namespace {

constexpr std::string_view kCodexDisabled = "codex auth persistence is disabled for this app-server";
constexpr std::string_view kSuperGrokDisabled = "supergrok auth persistence is disabled for this app-server";

// The account counts only when signed in: (true, " a@b ") gives account_id "a@b", while (true, "
// ") and (false, "a@b") both leave it null.
MethodOutcome answer(bool signed_in, std::string_view account) {
  ProviderAuthResult result{signed_in, std::nullopt};
  const std::string_view trimmed = kelvo_base::trim(account);
  if (signed_in && !trimmed.empty()) result.account_id = std::string(trimmed);
  return result_of(result);
}

kelvo_codex_auth::Store codex_store(const SignInSettings& settings) {
  return settings.codex.auth_dir ? kelvo_codex_auth::Store(*settings.codex.auth_dir) : kelvo_codex_auth::Store::make();
}

// Runs blocking token-store work on the blocking pool; a throw is the
// internal error.
kelvo_base::Task<MethodOutcome> blocking(std::function<MethodOutcome()> work) {
  // The catch sits inside the pooled closure, so a failing store produces an error outcome as the
  // work's ordinary value.
  std::function<MethodOutcome()> guarded = [work = std::move(work)]() -> MethodOutcome {
    try {
      return work();
    } catch (const std::exception& e) {
      return internal_error(e);
    }
  };
  auto running = kelvo_base::spawn_blocking(std::move(guarded));
  co_return co_await std::move(running);
}

// Read anew for each call, so a changed write-back switch applies from the next request; the codex
// and supergrok options keep their defaults.
SignInSettings server_settings(AppServer& server) {
  SignInSettings settings;
  settings.write_back = server.settings_persistence();
  return settings;
}

}  // namespace

// The flow waits for the browser on 127.0.0.1:1455 and saves the tokens
// only after the exchange succeeded: a failed sign-in writes nothing.
kelvo_base::Task<MethodOutcome> codex_login(SignInSettings settings) {
  // Checked before the flow starts, so a refused login never asks the user to sign in.
  if (!settings.write_back) co_return internal_error(kCodexDisabled);
  std::optional<JsonRpcError> failure;
  kelvo_codex_auth::Tokens tokens;
  try {
    auto signing_in = kelvo_codex_auth::login(settings.codex);
    tokens = co_await std::move(signing_in);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return answer(true, tokens.account_id);
}

// Needs no write-back, since it only loads the store.
kelvo_base::Task<MethodOutcome> codex_status(SignInSettings settings) {
  return blocking([settings] {
    const kelvo_codex_auth::Tokens tokens = codex_store(settings).load();
    // The refresh token alone decides: a blank one means signed out even if an account id is
    // stored, and a missing account id does not undo a sign-in.
    if (kelvo_base::trim(tokens.refresh).empty()) return answer(false, "");
    return answer(true, tokens.account_id);
  });
}

kelvo_base::Task<MethodOutcome> codex_logout(SignInSettings settings) {
  // This function is no coroutine, so the refusal has to be wrapped as an already finished task.
  if (!settings.write_back) return ready_outcome(internal_error(kCodexDisabled));
  return blocking([settings] {
    codex_store(settings).remove();
    return answer(false, "");
  });
}

kelvo_base::Task<MethodOutcome> supergrok_login(SignInSettings settings) {
  if (!settings.write_back) co_return internal_error(kSuperGrokDisabled);
  std::optional<JsonRpcError> failure;
  kelvo_supergrok_auth::Tokens tokens;
  try {
    auto signing_in = kelvo_supergrok_auth::device_flow(settings.supergrok);
    tokens = co_await std::move(signing_in);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  co_return answer(true, tokens.email);
}

kelvo_base::Task<MethodOutcome> supergrok_status(SignInSettings settings) {
  std::optional<JsonRpcError> failure;
  std::optional<kelvo_supergrok_auth::Tokens> tokens;
  try {
    auto reading = kelvo_supergrok_auth::status(settings.supergrok);
    tokens = co_await std::move(reading);
  } catch (const std::exception& e) {
    failure = internal_error(e);
  }
  if (failure) co_return std::move(*failure);
  // No tokens is a normal signed-out answer, unlike a throw, which became an error above.
  co_return tokens ? answer(true, tokens->email) : answer(false, "");
}

kelvo_base::Task<MethodOutcome> supergrok_logout(SignInSettings settings) {
  if (!settings.write_back) return ready_outcome(internal_error(kSuperGrokDisabled));
  return blocking([settings] {
    kelvo_supergrok_auth::logout(settings.supergrok);
    return answer(false, "");
  });
}

// The settings are built before the call and passed by value, so the task does not refer to the
// server while it waits.
kelvo_base::Task<MethodOutcome> codex_login_method(AppServer& server) { return codex_login(server_settings(server)); }
kelvo_base::Task<MethodOutcome> codex_status_method(AppServer& server) { return codex_status(server_settings(server)); }
kelvo_base::Task<MethodOutcome> codex_logout_method(AppServer& server) { return codex_logout(server_settings(server)); }
kelvo_base::Task<MethodOutcome> supergrok_login_method(AppServer& server) {
  return supergrok_login(server_settings(server));
}
kelvo_base::Task<MethodOutcome> supergrok_status_method(AppServer& server) {
  return supergrok_status(server_settings(server));
}
kelvo_base::Task<MethodOutcome> supergrok_logout_method(AppServer& server) {
  return supergrok_logout(server_settings(server));
}

}  // namespace kelvo_app_server::signin_methods
