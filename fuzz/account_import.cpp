// An account import as a client may send it, in either form. Every row the
// reader takes is a valid create request; rows are numbered from 1 in order.
#include <cstdint>

#include "agent/social/transfer.hpp"
#include "fuzz_check.hpp"

using namespace orv;
using namespace orv::agent::social;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::asText(data, size);
  for (const ImportFormat format : {ImportFormat::json, ImportFormat::csv}) {
    auto rows = readImport(format, body);
    if (!rows) continue;
    FUZZ_CHECK(rows->size() <= kMaxImportAccounts);
    size_t expected = 1;
    for (const ImportRow& row : *rows) {
      FUZZ_CHECK(row.row == expected++);
      FUZZ_CHECK(row.input.has_value() == row.error.empty());
      if (row.input) FUZZ_CHECK(createRefusal(*row.input).empty());
    }
  }
  return 0;
}
