// Accounts in bulk: the export forms and their reading back.
#include "agent/social/transfer.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"

namespace orv::agent::social {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr char kLanguageSeparator = ';';

// The account as exported: its record without the two ports.
json::Ordered exportedRecord(const SocialAccount& a) {
  json::Ordered o = toJson(a);
  o.erase("agentPort");
  o.erase("socksPort");
  return o;
}

std::string csvCell(std::string_view s) {
  // RFC 4180: a field holding a comma, a quote or a line break is quoted,
  // its quotes doubled. A field with leading or trailing blanks is quoted
  // too, so that no reader trims them.
  const bool quote = s.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!s.empty() && (s.front() == ' ' || s.back() == ' '));
  if (!quote) return std::string(s);
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string cellText(const json::Ordered& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  if (v.is_array()) {
    std::string joined;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) joined += kLanguageSeparator;
      joined += v[i].is_string() ? v[i].get<std::string>() : v[i].dump();
    }
    return joined;
  }
  return v.dump();
}

// RFC 4180 records: fields split at commas, quoted fields may hold commas,
// doubled quotes and line breaks; records end with CRLF or LF. A blank line
// is no record.
Result<std::vector<std::vector<std::string>>> parseCsv(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool quoted = false;      // inside a quoted field
  bool wasQuoted = false;   // the current field began with a quote
  bool afterQuote = false;  // a quoted field has closed; only a separator may follow
  const auto endField = [&] {
    record.push_back(std::move(field));
    field.clear();
    wasQuoted = false;
    afterQuote = false;
  };
  const auto endRecord = [&] {
    endField();
    if (!(record.size() == 1 && record[0].empty())) records.push_back(std::move(record));
    record.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
        afterQuote = true;
      }
      continue;
    }
    if (c == ',') {
      endField();
    } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      if (c == '\r') ++i;
      endRecord();
    } else if (afterQuote) {
      return Error::make(fmt::format("CSV 第 {} 条记录的引号后有多余的字符", records.size() + 1));
    } else if (c == '"' && field.empty() && !wasQuoted) {
      quoted = true;
      wasQuoted = true;
    } else {
      field += c;
    }
  }
  if (quoted) return Error::make("CSV 的引号没有闭合");
  if (!field.empty() || !record.empty() || wasQuoted) endRecord();
  return records;
}

// Takes one account (as a JSON object) the way a create request is taken.
ImportRow readRow(size_t row, const json::Value& v) {
  ImportRow r;
  r.row = row;
  if (const json::Value* id = json::findMember(v, "id"); id != nullptr && !id->is_null()) {
    if (!id->is_string()) {
      r.error = kBadBodyMessage;
      return r;
    }
    r.id = std::string(trimSpace(id->get<std::string>()));
  }
  auto in = accountInputFrom(v);
  if (!in) {
    r.error = kBadBodyMessage;
    return r;
  }
  r.error = createRefusal(*in);
  if (r.error.empty()) r.input = std::move(in).value();
  return r;
}

Error tooMany() { return Error::make(fmt::format("一次最多导入 {} 个账号", kMaxImportAccounts)); }

Result<std::vector<ImportRow>> readJsonImport(std::string_view body) {
  auto v = json::parseFirst(body);
  if (!v) return Error::make("导入内容不是合法 JSON");
  const json::Value* list = &*v;
  if (v->is_object()) list = json::findMember(*v, "accounts");
  if (list == nullptr || !list->is_array()) return Error::make("导入内容里没有 accounts 列表");
  if (list->size() > kMaxImportAccounts) return tooMany();
  std::vector<ImportRow> rows;
  rows.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) rows.push_back(readRow(i + 1, (*list)[i]));
  return rows;
}

Result<std::vector<ImportRow>> readCsvImport(std::string_view body) {
  if (body.substr(0, kBom.size()) == kBom) body.remove_prefix(kBom.size());
  auto records = parseCsv(body);
  if (!records) return records.error();
  if (records->empty()) return Error::make("CSV 没有表头");
  const std::vector<std::string>& header = records->front();
  if (records->size() - 1 > kMaxImportAccounts) return tooMany();
  std::vector<ImportRow> rows;
  rows.reserve(records->size() - 1);
  for (size_t i = 1; i < records->size(); ++i) {
    const auto& cells = (*records)[i];
    if (cells.size() != header.size()) {
      ImportRow r;
      r.row = i;
      r.error = fmt::format("有 {} 列,表头有 {} 列", cells.size(), header.size());
      rows.push_back(std::move(r));
      continue;
    }
    // The row as the JSON object of a create request, so that it is read by
    // the same rules: keys without regard to case, unknown columns ignored.
    json::Value obj = json::Value::object();
    for (size_t c = 0; c < header.size(); ++c) {
      const std::string key(trimSpace(header[c]));
      if (key.empty() || obj.contains(key)) continue;
      if (equalFoldAscii(key, "languages")) {
        if (cells[c].empty()) {
          obj[key] = nullptr;
          continue;
        }
        json::Value list = json::Value::array();
        size_t start = 0;
        while (true) {
          const size_t end = cells[c].find(kLanguageSeparator, start);
          list.push_back(cells[c].substr(start, end == std::string::npos ? std::string::npos : end - start));
          if (end == std::string::npos) break;
          start = end + 1;
        }
        obj[key] = std::move(list);
      } else {
        obj[key] = cells[c];
      }
    }
    rows.push_back(readRow(i, obj));
  }
  return rows;
}

}  // namespace

std::string exportAccountsJson(const SocialAccountsDoc& doc, int64_t exportedAt) {
  json::Ordered accounts = json::Ordered::array();
  for (const auto& a : doc.accounts) accounts.push_back(exportedRecord(a));
  json::Ordered o = json::Ordered::object();
  o["version"] = kExportVersion;
  o["exportedAt"] = exportedAt;
  o["accounts"] = std::move(accounts);
  o["ok"] = true;
  return json::dump(o, 2) + "\n";
}

std::string exportAccountsCsv(const SocialAccountsDoc& doc) {
  std::string out(kBom);
  const json::Ordered names = exportedRecord(SocialAccount{});
  bool first = true;
  for (const auto& [key, value] : names.items()) {
    if (!first) out += ',';
    first = false;
    out += csvCell(key);
  }
  out += "\r\n";
  for (const auto& a : doc.accounts) {
    first = true;
    const json::Ordered record = exportedRecord(a);
    for (const auto& [key, value] : record.items()) {
      if (!first) out += ',';
      first = false;
      out += csvCell(cellText(value));
    }
    out += "\r\n";
  }
  return out;
}

ImportFormat importFormatOf(std::string_view contentType, std::string_view body) {
  const std::string type = lowerAscii(trimSpace(contentType.substr(0, contentType.find(';'))));
  if (type == "text/csv") return ImportFormat::csv;
  if (type == "application/json") return ImportFormat::json;
  if (body.substr(0, kBom.size()) == kBom) body.remove_prefix(kBom.size());
  const std::string_view rest = trimSpace(body);
  return !rest.empty() && (rest.front() == '{' || rest.front() == '[') ? ImportFormat::json : ImportFormat::csv;
}

Result<std::vector<ImportRow>> readImport(ImportFormat format, std::string_view body) {
  return format == ImportFormat::json ? readJsonImport(body) : readCsvImport(body);
}

}  // namespace orv::agent::social
