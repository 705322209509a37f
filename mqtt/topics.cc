// topics.cc - the MQTT bridge's broker URL parser, topic level sanitiser and JSON strings.
#include "topics.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <mosquitto.h>

namespace kobu {
namespace {

// Takes an unsigned char so that bytes from 0x80, parts of UTF-8 sequences, do not compare as
// negative and count as control characters.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// A host name of letters, digits, '-', '.' and '_', or a numeric address.
bool GoodHost(const std::string &host, bool bracketed) {
    if (host.empty() || host.size() > 253) return false;
    for (unsigned char c : host) {
        // A colon or '%' is accepted only from within brackets, as in "fe80::1%eth0"; elsewhere a
        // colon separates the port.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_' || (bracketed && (c == ':' || c == '%'));
        if (!ok) return false;
    }
    return true;
}

bool GoodPrefix(const std::string &prefix) {
    if (prefix.empty() || prefix.size() > 1024) return false;
    size_t start = 0;
    for (;;) {
        size_t slash = prefix.find('/', start);
        // After a trailing slash start equals the size, and substr then gives an empty level. So
        // "a/", "/a" and "a//b" are all refused by the test below.
        std::string level = prefix.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (level.empty() || level[0] == '$') return false;
        for (unsigned char c : level) {
            if (c == '+' || c == '#' || IsControl(c)) return false;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return mosquitto_validate_utf8(prefix.data(), static_cast<int>(prefix.size())) == MOSQ_ERR_SUCCESS;
}

}  // namespace

bool ParseBrokerUrl(const char *text, BrokerUrl *url) {
    if (text == nullptr) return false;
    std::string s = text;
    size_t rest = 0;
    if (s.rfind("mqtt://", 0) == 0) {
        url->tls = false;
        rest = 7;
    } else if (s.rfind("mqtts://", 0) == 0) {
        url->tls = true;
        rest = 8;
    } else {
        return false;
    }
    size_t slash = s.find('/', rest);
    if (slash == std::string::npos) return false;
    std::string authority = s.substr(rest, slash - rest);
    if (authority.find('@') != std::string::npos) return false;  // no credentials in a URL
    std::string port;
    bool bracketed = !authority.empty() && authority[0] == '[';
    if (bracketed) {
        size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        // For "[::1]" close is 4, which leaves "::1"; "[]" leaves an empty host, which GoodHost
        // refuses.
        url->host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            port = after.substr(1);
            if (port.empty()) return false;
        }
    } else {
        size_t colon = authority.find(':');
        // Without a colon, npos makes substr take the whole authority. An IPv6 address without
        // brackets is cut at its first colon and fails later, on its host or its port.
        url->host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return false;
        }
    }
    if (!GoodHost(url->host, bracketed)) return false;
    url->port = url->tls ? 8883 : 1883;
    if (!port.empty()) {
        // Five digits at most keep strtoul from overflowing, and the digit test refuses the signs
        // and spaces it would accept.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
        unsigned long n = std::strtoul(port.c_str(), nullptr, 10);
        if (n == 0 || n > 65535) return false;
        url->port = static_cast<uint16_t>(n);
    }
    url->prefix = s.substr(slash + 1);
    return GoodPrefix(url->prefix);
}

// Different levels can come out the same: "a/b" and "a+b" both become "a_b".
std::string SanitiseLevel(const std::string &level) {
    std::string out = level;
    for (char &c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '/' || c == '+' || c == '#' || IsControl(u)) c = '_';
    }
    if (mosquitto_validate_utf8(out.data(), static_cast<int>(out.size())) != MOSQ_ERR_SUCCESS) {
        // One bad byte costs the level all its non-ASCII characters, but the pure ASCII left over
        // is valid UTF-8.
        for (char &c : out) {
            if (static_cast<unsigned char>(c) >= 0x80) c = '_';
        }
    }
    return out.empty() ? "_" : out;
}

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string HexAddress(uint32_t address) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", address);
    return text;
}

}  // namespace kobu
