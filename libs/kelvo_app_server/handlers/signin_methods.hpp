// The account sign-in methods ("auth/codex/*", "auth/supergrok/*"): the
// ChatGPT loopback sign-in and the SuperGrok device sign-in run inside the
// server (their flows live in the sign-in libraries), and the token stores
// answer status and logout. Login and logout refuse while the server may
// not write settings back.
#pragma once

#include <optional>
#include <string>

#include "kelvo_app_server/router.hpp"
#include "kelvo_codex_auth/codex_auth.hpp"
#include "kelvo_supergrok_auth/supergrok_auth.hpp"

namespace kelvo_app_server::signin_methods {

// {"signed_in", "account_id"}: the account id (ChatGPT) or e-mail address
// (SuperGrok) trimmed, null when blank.
struct ProviderAuthResult {
  bool signed_in = false;
  std::optional<std::string> account_id;
};
constexpr auto json_record(kelvo_base::JsonTag<ProviderAuthResult>) {
  using kelvo_base::field;
  return kelvo_base::record<ProviderAuthResult>("ProviderAuthResult",
                                                field("signed_in", &ProviderAuthResult::signed_in),
                                                field("account_id", &ProviderAuthResult::account_id));
}

// The services' addresses, folders and clock: fixed in the server, replaced
// by tests.
struct SignInSettings {
  bool write_back = false;
  kelvo_codex_auth::LoginOptions codex;
  kelvo_supergrok_auth::AuthOptions supergrok;
};

kelvo_base::Task<MethodOutcome> codex_login(SignInSettings settings);
kelvo_base::Task<MethodOutcome> codex_status(SignInSettings settings);
kelvo_base::Task<MethodOutcome> codex_logout(SignInSettings settings);
kelvo_base::Task<MethodOutcome> supergrok_login(SignInSettings settings);
kelvo_base::Task<MethodOutcome> supergrok_status(SignInSettings settings);
kelvo_base::Task<MethodOutcome> supergrok_logout(SignInSettings settings);

// The same for the server (the method-table rows).
kelvo_base::Task<MethodOutcome> codex_login_method(AppServer& server);
kelvo_base::Task<MethodOutcome> codex_status_method(AppServer& server);
kelvo_base::Task<MethodOutcome> codex_logout_method(AppServer& server);
kelvo_base::Task<MethodOutcome> supergrok_login_method(AppServer& server);
kelvo_base::Task<MethodOutcome> supergrok_status_method(AppServer& server);
kelvo_base::Task<MethodOutcome> supergrok_logout_method(AppServer& server);

}  // namespace kelvo_app_server::signin_methods
