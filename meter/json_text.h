// The pieces of a JSON text (RFC 8259) that the JSON Lines report writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Appends bytes[0..length) to out as a JSON string, quotes included: a quote,
// a backslash and every control character escaped, and each byte that is not
// part of a valid UTF-8 sequence replaced by one U+FFFD, so that any input
// gives valid JSON.
void json_append_string(std::string* out, const char* bytes, std::size_t length);

// Appends a single-precision value with the 9 significant digits that read
// back to the same float, or null for an infinite or not-a-number value.
void json_append_float(std::string* out, float value);

void json_append_integer(std::string* out, std::int64_t value);
