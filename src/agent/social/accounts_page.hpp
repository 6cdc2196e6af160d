#pragma once
// The accounts page: the stored accounts, their export as a JSON or CSV
// file and an import form, each closed environment's archive and an archive
// import form, for a person at the agent without the extension.
// Rendering only; the page calls the account routes itself.
#include <string>

namespace orv::agent::social {

// The address the start page links to.
inline constexpr const char* kAccountsPagePath = "/social";

// The page; `pageToken` goes into the script for its requests (see guard.hpp).
std::string accountsPageHTML(const std::string& pageToken);

}  // namespace orv::agent::social
