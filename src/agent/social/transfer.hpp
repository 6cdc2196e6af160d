#pragma once
// Accounts in bulk: the export document (JSON or CSV) of every stored
// account without its ports, which belong to the machine, and the reading
// of either form back into create requests, one per account. Pure: no I/O.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/social/store.hpp"
#include "common/error.hpp"

namespace orv::agent::social {

// The version of the export document.
inline constexpr int64_t kExportVersion = 1;
// The most accounts one import takes, and its largest body.
inline constexpr size_t kMaxImportAccounts = 10000;
inline constexpr size_t kMaxImportBody = 8 * 1024 * 1024;

// {"version", "exportedAt", "accounts": [every field but the ports]}.
std::string exportAccountsJson(const SocialAccountsDoc& doc, int64_t exportedAt);
// A header row of the same field names, then one row per account, RFC 4180
// quoting, CRLF line ends, UTF-8 with a byte order mark (so that spreadsheet
// programs on Windows read the Chinese names as UTF-8); the languages joined
// by ";".
std::string exportAccountsCsv(const SocialAccountsDoc& doc);

// One account of an import. `row` counts from 1 in the order of the
// document (the CSV header is not counted).
struct ImportRow {
  size_t row = 0;
  std::string id;  // as given; empty when none
  std::optional<SocialAccountInput> input;
  std::string error;  // why the row cannot be taken, when `input` is empty
};

enum class ImportFormat { json, csv };

// The form of an import body: by its Content-Type (JSON or CSV), else by
// its first character other than white space or a byte order mark.
ImportFormat importFormatOf(std::string_view contentType, std::string_view body);

// Reads the accounts of an export document of either form. A document that
// cannot be read as a whole (not JSON, broken CSV quoting, no header, more
// than kMaxImportAccounts) is the error; a row that is not a valid create
// request carries its own error.
Result<std::vector<ImportRow>> readImport(ImportFormat format, std::string_view body);

}  // namespace orv::agent::social
