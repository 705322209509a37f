// topics.h - the MQTT bridge's broker URL, topic levels and info payload.
#ifndef KOBU_MQTT_TOPICS_H
#define KOBU_MQTT_TOPICS_H

#include <cstdint>
#include <string>

namespace kobu {

// A parsed mqtt:// or mqtts:// URL.
struct BrokerUrl {
    bool tls = false;
    std::string host;    // a name or a numeric address, without the brackets of an IPv6 one
    uint16_t port = 0;
    std::string prefix;  // one level or more, each checked
};

// Parses mqtt://HOST[:PORT]/PREFIX or mqtts://HOST[:PORT]/PREFIX. False for
// another scheme, user information in the URL, an empty or bad host, a port
// outside 1..65535, an empty PREFIX, a PREFIX with '+', '#', a control
// character or an empty level, or a level starting with '$' (the broker's
// own topics); *url is unspecified then.
bool ParseBrokerUrl(const char *text, BrokerUrl *url);

// One topic level: '/', '+', '#' and control characters become '_'; when the
// rest is not valid UTF-8 every byte from 0x80 becomes '_' too; an empty
// level becomes "_". Never fails.
std::string SanitiseLevel(const std::string &level);

// Text as a JSON string literal, quotes included.
std::string JsonString(const std::string &text);

// The address as "0x" and 8 lowercase hex digits.
std::string HexAddress(uint32_t address);

}  // namespace kobu

#endif
