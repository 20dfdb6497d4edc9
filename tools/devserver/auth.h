#pragma once
// The sign-in side of the development server: the seeded account and the hook that approves
// or denies a pending browser sign-in as a person would on the link's page.

#include <string>

#include "base/json.h"

namespace pm::dev {

class DevServer;

// The account every development server starts with (pairing code "ABCD-1234").
inline constexpr const char* kDevEmail = "ana@example.com";
inline constexpr const char* kDevPassword = "secret";
inline constexpr const char* kDevToken = "dev-token-ana";
inline constexpr const char* kDevName = "Ana Silva";

// Approves (for the account `email`) or denies the pending link whose code is `code`. False
// when no such link is pending or the account is unknown.
bool decide_link(DevServer& server, const std::string& code, bool approve,
                 const std::string& email = kDevEmail);

// For the console: {"pending": [{"code", "device", "createdAt"}], the browser sign-ins that
// wait for an answer, and "accounts": [{"email", "name", "password", "twoStep",
// "pairingCodes"}]}. Takes the server's lock.
Json sign_in_overview(DevServer& server);

}  // namespace pm::dev
