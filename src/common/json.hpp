#pragma once
// JSON with the system's rules.
// Reading: only the first JSON value is read, member names match without
// regard to letter case, unknown members are ignored, null leaves a field as
// it was, and a value of the wrong JSON type is an error.
// Writing: compact (or indented), < > & as \u003c \u003e \u0026, U+2028 and
// U+2029 escaped, invalid UTF-8 as U+FFFD. `Value` objects keep their keys
// sorted (maps); `Ordered` objects keep insertion order (records).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace orv::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Encodes with the escaping rules; indent < 0 gives the compact form.
// No trailing newline.
std::string dump(const Value& v, int indent = -1);
std::string dump(const Ordered& v, int indent = -1);

// Reads the first JSON value of `text`; what follows it is not read.
// An empty or blank text fails with "EOF".
Result<Value> parseFirst(std::string_view text);
// The same from a stream, which is read only as far as the first value needs.
Result<Value> parseFirst(std::istream& in);

// The member named `key`: an exact match first, else the first member whose
// name equals `key` ignoring letter case. Null when absent or `obj` is not an
// object.
const Value* findMember(const Value& obj, std::string_view key);

// Fails unless `v` is an object or null (null decodes to nothing).
Error expectObject(const Value& v, std::string_view what);

// The opening of every JSON object the programs read: the first value of
// `text` (as parseFirst), which must be an object (as expectObject, `what`
// naming the expected type); null reads as an object without members, so
// that every field keeps its default.
Result<Value> parseObject(std::string_view text, std::string_view what);
// The same from a stream, read only as far as the first value needs.
Result<Value> parseObject(std::istream& in, std::string_view what);

// Field readers: an absent or null member leaves `out` unchanged; a member of
// the wrong type is an error naming the field.
Error readField(const Value& obj, std::string_view key, std::string& out);
Error readField(const Value& obj, std::string_view key, bool& out);
Error readField(const Value& obj, std::string_view key, int64_t& out);
Error readField(const Value& obj, std::string_view key, int& out);
Error readField(const Value& obj, std::string_view key, std::vector<std::string>& out);

}  // namespace orv::json
