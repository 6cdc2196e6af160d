// The development switches file. It counts only when it is one JSON object
// with nothing after it and "enabled" true; the switches read from it are
// the ones written in it.
#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "fuzz_check.hpp"
#include "launcher/profile.hpp"

using namespace orv;
using namespace orv::launcher;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  const std::string& path = fuzz::scratchFile("-dev-mode.json");
  fuzz::writeScratch(path, text);
  const auto [c, ok] = readDevModeConfig(path);
  if (!ok) {
    FUZZ_CHECK(!c.Enabled);
    return 0;
  }
  FUZZ_CHECK(c.Enabled);
  FUZZ_CHECK(json::Value::accept(text));
  auto first = json::parseFirst(text);
  FUZZ_CHECK(first.ok() && first->is_object());

  const json::Value out{{"enabled", c.Enabled},
                        {"disable_bundled_extension_sync", c.DisableBundledExtensionSync},
                        {"disable_extension_auto_update", c.DisableExtensionAutoUpdate},
                        {"erp_base", c.ERPBase}};
  fuzz::writeScratch(path, json::dump(out));
  const auto [again, againOk] = readDevModeConfig(path);
  FUZZ_CHECK(againOk);
  FUZZ_CHECK(again.DisableBundledExtensionSync == c.DisableBundledExtensionSync &&
             again.DisableExtensionAutoUpdate == c.DisableExtensionAutoUpdate && again.ERPBase == c.ERPBase);
  return 0;
}
