// json_append_string gives a valid JSON string (RFC 8259) in valid UTF-8 for
// any bytes, and one that reads back to the input wherever the input was
// valid UTF-8. Input: the bytes of a host argument.
#include "meter/json_text.h"

#include <cstdint>
#include <cstdlib>
#include <string>

static void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Decodes the code point at text[at], moving at past it; -1 for bytes that
// are no valid UTF-8 sequence. Written from the code point's bits, unlike
// the escaper's table of lead-byte ranges.
static long decode_utf8(const std::string& text, std::size_t* at)
{
    unsigned char lead = static_cast<unsigned char>(text[*at]);
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
               : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || *at + static_cast<std::size_t>(length) > text.size())
        return -1;
    long code_point = length == 1 ? lead : lead & (0x7F >> length);
    for (int next = 1; next < length; ++next) {
        unsigned char byte = static_cast<unsigned char>(text[*at + static_cast<std::size_t>(next)]);
        if ((byte & 0xC0) != 0x80)
            return -1;
        code_point = code_point << 6 | (byte & 0x3F);
    }
    static const long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < least[length] || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF))
        return -1;
    *at += static_cast<std::size_t>(length);
    return code_point;
}

static bool valid_utf8(const std::string& text)
{
    std::size_t at = 0;
    while (at < text.size())
        if (decode_utf8(text, &at) < 0)
            return false;
    return true;
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads a JSON string as RFC 8259 defines it, the quotes included; aborts
// on anything else. The escaper writes \u only below U+0020.
static std::string read_json_string(const std::string& json)
{
    check(json.size() >= 2 && json.front() == '"' && json.back() == '"');
    std::string value;
    for (std::size_t at = 1; at + 1 < json.size(); ++at) {
        unsigned char byte = static_cast<unsigned char>(json[at]);
        check(byte >= 0x20 && byte != '"');
        if (byte != '\\') {
            value += static_cast<char>(byte);
            continue;
        }
        check(at + 2 < json.size());
        char escape = json[++at];
        if (escape == 'u') {
            check(at + 5 < json.size());
            int code = 0;
            for (int digit = 0; digit < 4; ++digit) {
                int nibble = hex_digit(json[++at]);
                check(nibble >= 0);
                code = code << 4 | nibble;
            }
            check(code < 0x20);
            value += static_cast<char>(code);
        } else {
            check(escape == '"' || escape == '\\');
            value += escape;
        }
    }
    return value;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    std::string json;
    json_append_string(&json, input.data(), input.size());
    check(valid_utf8(json));
    std::string value = read_json_string(json);
    if (valid_utf8(input))
        check(value == input);
    else
        check(value != input);
    return 0;
}
