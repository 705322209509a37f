// kobu-log's reading of a channel's info: one flat JSON object, checked member by member, never trusted.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "log/mqtt_lab.h"

namespace kobulog {

// ---- channel info ------------------------------------------------------------------

namespace {

// Turns the bytes of one flat JSON object into a ChannelInfo, and checks that such a record agrees
// with the topic it belongs to. The helpers share this cursor: p moves forward towards end, which
// is one past the last byte, and problem holds the reason for the first failure. ParseChannelInfo
// drives them member by member, gathers the string values in a map, and checks their contents only
// once the whole object has been read. The caller's record is written as the last step, so a
// failed parse leaves it untouched. InfoMatchesTopic then rebuilds the topic levels from a parsed
// record and compares them.
struct Json {
    const uint8_t *p;
    const uint8_t *end;
    std::string problem;
};

void SkipSpace(Json &j) {
    while (j.p < j.end && (*j.p == ' ' || *j.p == '\t' || *j.p == '\n' || *j.p == '\r')) ++j.p;
}

int HexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Hex4(Json &j, uint32_t *v) {
    if (j.end - j.p < 4) return false;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
        int d = HexDigit(j.p[i]);
        if (d < 0) return false;
        n = n << 4 | static_cast<uint32_t>(d);
    }
    j.p += 4;
    *v = n;
    return true;
}

// Writes one code point as one to four bytes, six bits to each continuation byte: 0xE9 becomes C3
// A9. It does not check for surrogates or values above 0x10FFFF, so the caller must pass a valid
// code point.
void PutUtf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// A JSON string at j.p (the opening quote); escapes decoded, \u0000 and raw
// control characters refused.
bool JsonString(Json &j, std::string *out) {
    // The comma operator stores the reason and then yields false, which lets each refusal be a
    // single return.
    if (j.p >= j.end || *j.p != '"') return j.problem = "a string was expected", false;
    ++j.p;
    std::string s;
    while (j.p < j.end && *j.p != '"') {
        uint8_t c = *j.p++;
        if (c < 0x20) return j.problem = "a control character inside a string", false;
        if (c != '\\') {
            s += static_cast<char>(c);
            continue;
        }
        // A backslash as the very last byte leaves the loop here and is reported below as a
        // missing closing quote.
        if (j.p >= j.end) break;
        uint8_t e = *j.p++;
        const char *simple = strchr("\"\\/bfnrt", e);
        // strchr also finds the terminating NUL, so a zero byte after the backslash has to be
        // excluded or it would pass as a simple escape.
        if (e != 0 && simple != nullptr) {
            // Must stay in the same order as the search list: 'n' is at index 5 in both, and gives
            // a newline.
            static const char kDecoded[] = "\"\\/\b\f\n\r\t";
            s += kDecoded[simple - "\"\\/bfnrt"];
            continue;
        }
        uint32_t cp = 0;
        if (e != 'u' || !Hex4(j, &cp)) return j.problem = "a bad escape inside a string", false;
        if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t low = 0;
            if (j.end - j.p < 2 || j.p[0] != '\\' || j.p[1] != 'u') return j.problem = "a lone surrogate", false;
            j.p += 2;
            if (!Hex4(j, &low) || low < 0xDC00 || low > 0xDFFF) return j.problem = "a lone surrogate", false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp < 0xE000) {
            return j.problem = "a lone surrogate", false;
        }
        if (cp == 0) return j.problem = "a NUL inside a string", false;
        PutUtf8(s, cp);
    }
    if (j.p >= j.end) return j.problem = "a string without its closing quote", false;
    ++j.p;
    *out = s;
    return true;
}

// A JSON number; *integer set when it is a plain non-negative integer that
// fits in 64 bits (else it is only passed over).
bool JsonNumber(Json &j, bool *integer, uint64_t *value) {
    const uint8_t *start = j.p;
    if (j.p < j.end && *j.p == '-') ++j.p;
    const uint8_t *digits = j.p;
    while (j.p < j.end && *j.p >= '0' && *j.p <= '9') ++j.p;
    // At least one digit is needed, and a leading zero must stand alone: 0 passes, 01 is refused.
    // This check also ensures that *start below is a readable byte.
    if (j.p == digits || (j.p - digits > 1 && *digits == '0')) return j.problem = "a bad number", false;
    // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the sum further
    // down cannot overflow. A longer number is still valid JSON but leaves *integer false and
    // *value unset.
    bool plain = *start != '-' && j.p - digits <= 19;
    if (j.p < j.end && *j.p == '.') {
        plain = false;
        const uint8_t *fraction = ++j.p;
        while (j.p < j.end && *j.p >= '0' && *j.p <= '9') ++j.p;
        if (j.p == fraction) return j.problem = "a bad number", false;
    }
    if (j.p < j.end && (*j.p == 'e' || *j.p == 'E')) {
        plain = false;
        ++j.p;
        if (j.p < j.end && (*j.p == '+' || *j.p == '-')) ++j.p;
        const uint8_t *exponent = j.p;
        while (j.p < j.end && *j.p >= '0' && *j.p <= '9') ++j.p;
        if (j.p == exponent) return j.problem = "a bad number", false;
    }
    *integer = plain;
    if (plain) {
        uint64_t v = 0;
        for (const uint8_t *d = digits; d < j.p; ++d) v = v * 10 + (*d - '0');
        *value = v;
    }
    return true;
}

// Matches only the start of the remaining text. For truex it stops after true, and the caller then
// refuses the x because it is neither ',' nor '}'.
bool JsonLiteral(Json &j) {
    for (const char *word : {"true", "false", "null"}) {
        size_t n = strlen(word);
        if (static_cast<size_t>(j.end - j.p) >= n && memcmp(j.p, word, n) == 0) {
            j.p += n;
            return true;
        }
    }
    return j.problem = "a value was expected", false;
}

bool IsLowerHex(const std::string &s, size_t digits) {
    if (s.size() != digits) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

bool ParseChannelInfo(const uint8_t *data, size_t length, ChannelInfo *info, std::string *problem) {
    // The size is checked before any parsing, which bounds the work and the memory spent on one
    // info.
    if (length > kMaxInfoBytes) {
        *problem = "info of " + std::to_string(length) + " bytes (at most " + std::to_string(kMaxInfoBytes) + ")";
        return false;
    }
    Json j{data, data + length, ""};
    std::map<std::string, std::string> text;  // the string members we use
    bool haveProcessor = false;
    uint64_t processor = 0;
    std::set<std::string> seen;
    SkipSpace(j);
    bool ok = j.p < j.end && *j.p == '{';
    if (!ok) j.problem = "not a JSON object";
    if (ok) ++j.p;
    SkipSpace(j);
    bool first = true;
    // Each pass starts on a non-space byte, at a comma or at the first name. The loop ends on '}',
    // at the end of the input, or with ok false and a problem set.
    while (ok && j.p < j.end && *j.p != '}') {
        if (!first) {
            if (*j.p != ',') {
                ok = false;
                j.problem = "',' or '}' was expected";
                break;
            }
            // After a comma a name must follow, so a trailing comma as in {"a":1,} fails in
            // JsonString.
            ++j.p;
            SkipSpace(j);
        }
        first = false;
        std::string name;
        if (!(ok = JsonString(j, &name))) break;
        if (!seen.insert(name).second) {
            ok = false;
            j.problem = "member " + name + " given twice";
            break;
        }
        SkipSpace(j);
        if (j.p >= j.end || *j.p != ':') {
            ok = false;
            j.problem = "':' was expected";
            break;
        }
        ++j.p;
        SkipSpace(j);
        if (j.p >= j.end) {
            ok = false;
            j.problem = "a value was expected";
            break;
        }
        // These six must be strings and processor must be a number. Members with other names are
        // passed over, but their values must still be well formed and not nested.
        bool wanted = name == "board" || name == "channel" || name == "address" || name == "direction" ||
                      name == "format" || name == "session";
        if (*j.p == '"') {
            std::string value;
            if (!(ok = JsonString(j, &value))) break;
            if (name == "processor") {
                ok = false;
                j.problem = "processor is not a number";
                break;
            }
            if (wanted) text[name] = value;
        } else if (*j.p == '-' || (*j.p >= '0' && *j.p <= '9')) {
            bool integer = false;
            uint64_t value = 0;
            if (!(ok = JsonNumber(j, &integer, &value))) break;
            if (wanted) {
                ok = false;
                j.problem = name + " is not a string";
                break;
            }
            if (name == "processor") {
                // A minus sign, fraction or exponent clears integer, so -0, 7.0 and 7e0 are all
                // refused, as is 65536.
                if (!integer || value > 65535) {
                    ok = false;
                    j.problem = "processor is not a whole number from 0 to 65535";
                    break;
                }
                haveProcessor = true;
                processor = value;
            }
        } else if (*j.p == '{' || *j.p == '[') {
            ok = false;
            j.problem = "nested objects and arrays are not taken";
            break;
        } else {
            if (!(ok = JsonLiteral(j))) break;
            if (wanted || name == "processor") {
                ok = false;
                j.problem = name + " has the wrong type";
                break;
            }
        }
        SkipSpace(j);
    }
    // The loop also stops when the input runs out, so ok alone does not prove that a closing brace
    // was seen.
    if (ok && j.p >= j.end) {
        ok = false;
        j.problem = "the object is not closed";
    }
    if (ok) {
        ++j.p;
        SkipSpace(j);
        if (j.p != j.end) {
            ok = false;
            j.problem = "text after the object";
        }
    }
    if (!ok) {
        *problem = "bad info: " + j.problem;
        return false;
    }
    // Tests presence, not content: an empty channel is accepted here and later makes
    // InfoMatchesTopic use the address, while an empty board is refused further down.
    for (const char *member : {"board", "channel", "address", "direction", "format", "session"}) {
        if (!text.count(member)) {
            *problem = std::string("bad info: no ") + member;
            return false;
        }
    }
    if (!haveProcessor) {
        *problem = "bad info: no processor";
        return false;
    }
    ChannelInfo c;
    c.board = text["board"];
    c.processor = static_cast<uint32_t>(processor);
    c.channel = text["channel"];
    const std::string &address = text["address"];
    // The exact length and digit set are checked first because strtoul would also take shorter
    // text, leading spaces or a sign. Eight hex digits always fit in 32 bits.
    if (address.size() != 10 || address.compare(0, 2, "0x") != 0 ||
        address.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos) {
        *problem = "bad info: address " + address + " is not 0x and 8 hex digits";
        return false;
    }
    c.address = static_cast<uint32_t>(strtoul(address.c_str() + 2, nullptr, 16));
    const std::string &direction = text["direction"];
    const std::string &format = text["format"];
    if (direction != "up" && direction != "down") {
        *problem = "bad info: direction " + direction + " is neither up nor down";
        return false;
    }
    if (format != "framed" && format != "raw") {
        *problem = "bad info: format " + format + " is neither framed nor raw";
        return false;
    }
    c.up = direction == "up";
    c.framed = format == "framed";
    // Only up channels may be framed, so three of the four combinations of direction and format
    // are accepted.
    if (!c.up && c.framed) {
        *problem = "bad info: a down channel is always raw";
        return false;
    }
    c.session = text["session"];
    if (!IsLowerHex(c.session, 16)) {
        *problem = "bad info: session is not 16 lowercase hex digits";
        return false;
    }
    if (c.board.empty()) {
        *problem = "bad info: empty board";
        return false;
    }
    *info = c;
    return true;
}

// Board and channel go through SanitiseLevel before the comparison, so it is their sanitised form
// that must equal the topic's. The processor is compared as decimal text without padding: 7
// matches "7" but not "07".
bool InfoMatchesTopic(const ChannelInfo &info, const TopicParts &topic) {
    char address[16];
    // Rebuilt from the number, so the case used in the info is lost: 0x2000ABCD is compared as
    // 0x2000abcd. The text takes ten characters and a NUL, which fits the buffer.
    snprintf(address, sizeof address, "0x%08x", info.address);
    std::string channel = info.channel.empty() ? std::string(address) : SanitiseLevel(info.channel);
    return SanitiseLevel(info.board) == topic.board && std::to_string(info.processor) == topic.proc &&
           channel == topic.channel;
}

}  // namespace kobulog
