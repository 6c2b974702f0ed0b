/*
 * Builds JSON text by appending to the end of the caller's string, which is never cleared here, so
 * the caller writes the commas, colons and braces between calls. Strings are walked from left to
 * right, with a UTF-8 check deciding what is copied unchanged. Numbers are first formatted in a
 * small stack buffer.
 */
#include "meter/json_text.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

static const char REPLACEMENT_CHARACTER[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The length of the valid UTF-8 sequence that starts at bytes[0], or 0 when
// none does (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF).
static std::size_t utf8_sequence_length(const unsigned char* bytes, std::size_t left)
{
    unsigned char lead = bytes[0];
    std::size_t length;
    // The usual range of a second byte; four lead bytes narrow it below.
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    if (lead < 0x80)
        return 1;
    // C0 and C1 are refused because they could only spell values under 0x80, which fit in one
    // byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            second_low = 0xA0;   // below: overlong
        else if (lead == 0xED)
            second_high = 0x9F;  // above: a surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            second_low = 0x90;   // below: overlong
        else if (lead == 0xF4)
            second_high = 0x8F;  // above: past U+10FFFF
    } else {
        return 0;
    }
    // The length is compared first, so a sequence cut off by the end of the input is refused
    // without reading past it.
    if (left < length || bytes[1] < second_low || bytes[1] > second_high)
        return 0;
    for (std::size_t next = 2; next < length; ++next)
        if (bytes[next] < 0x80 || bytes[next] > 0xBF)
            return 0;
    return length;
}

void json_append_string(std::string* out, const char* bytes, std::size_t length)
{
    const unsigned char* text = reinterpret_cast<const unsigned char*>(bytes);
    out->push_back('"');
    std::size_t at = 0;
    while (at < length) {
        unsigned char byte = text[at];
        if (byte == '"' || byte == '\\') {
            out->push_back('\\');
            out->push_back(static_cast<char>(byte));
            ++at;
        } else if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out->append(escape);
            ++at;
        } else {
            std::size_t sequence = utf8_sequence_length(text + at, length - at);
            if (sequence == 0) {
                out->append(REPLACEMENT_CHARACTER);
                // Moves on by one byte only, so that a good character after a broken sequence
                // survives: E2 82 41 gives two replacements, then A.
                ++at;
            } else {
                out->append(bytes + at, sequence);
                at += sequence;
            }
        }
    }
    out->push_back('"');
}

void json_append_float(std::string* out, float value)
{
    // JSON has no number for these, and %g would print inf or nan.
    if (!std::isfinite(value)) {
        out->append("null");
        return;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    out->append(text);
}

void json_append_integer(std::string* out, std::int64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64, value);
    out->append(text);
}
