// publish_options.cc - the --publish options of kobu-demo and kobu-attach and the bridge they make.
#include "publish_options.h"

#include <cstdlib>
#include <cstring>

const char kPublishUsage[] =
    "  --publish URL          publish every channel to an MQTT broker: URL is\n"
    "                         mqtt://HOST[:PORT]/PREFIX (port 1883) or mqtts://... (TLS, 8883);\n"
    "                         topics PREFIX/BOARD/PROC/CHANNEL (one message per target\n"
    "                         message), .../info and PREFIX/BOARD/status (retained);\n"
    "                         what arrives on PREFIX/BOARD/PROC/CHANNEL/to-target goes to\n"
    "                         that host-to-target channel\n"
    "  --board NAME           the BOARD level (default HOSTNAME-BOARDNAME)\n"
    "  --mqtt-auth FILE       user and password from the first line user:password of FILE\n"
    "                         (mode 600); default KOBU_MQTT_USER and KOBU_MQTT_PASSWORD\n"
    "  --mqtt-ca FILE         CA certificates to trust for mqtts:// (default the system's)\n"
    "  --mqtt-qos N           QoS of the channel messages: 0, 1 (default) or 2\n"
    "  --mqtt-framed          each message carries its seq and the record file's 8-byte\n"
    "                         header before the payload (the default: what an archive wants)\n"
    "  --mqtt-raw             the payload only (the seq is in the user property \"seq\")\n";

bool PublishOptionTakesValue(const std::string &arg) {
    return arg == "--publish" || arg == "--board" || arg == "--mqtt-auth" || arg == "--mqtt-ca" ||
           arg == "--mqtt-qos";
}

int ParsePublishOption(const std::string &arg, const std::string &value, PublishArgs *args, std::string *error) {
    if (arg == "--mqtt-framed") {
        args->framed = true;
    } else if (arg == "--mqtt-raw") {
        args->framed = false;
    } else if (arg == "--publish") {
        if (value.rfind("mqtt://", 0) != 0 && value.rfind("mqtts://", 0) != 0) {
            *error = "--publish wants mqtt://HOST[:PORT]/PREFIX or mqtts://..., not " + value;
            return -1;
        }
        args->url = value;
    } else if (arg == "--board") {
        if (value.empty() || value.size() > KOBU_MQTT_MAX_NAME) {
            *error = "--board wants a name of 1 to 200 bytes";
            return -1;
        }
        args->board = value;
    } else if (arg == "--mqtt-auth") {
        args->authFile = value;
    } else if (arg == "--mqtt-ca") {
        args->caFile = value;
    } else if (arg == "--mqtt-qos") {
        if (value != "0" && value != "1" && value != "2") {
            *error = "--mqtt-qos is 0, 1 or 2, not " + value;
            return -1;
        }
        args->qos = static_cast<uint32_t>(value[0] - '0');
    } else {
        return 0;
    }
    return 1;
}

bool PublishOptionsWithoutUrl(const PublishArgs &a, bool boardGiven, std::string *error) {
    if (!a.url.empty()) return false;
    const char *given = !a.authFile.empty() ? "--mqtt-auth"
                        : !a.caFile.empty() ? "--mqtt-ca"
                        : a.qos != 1        ? "--mqtt-qos"
                        : !a.framed         ? "--mqtt-raw"
                        : boardGiven        ? "--board"
                                            : nullptr;
    if (given == nullptr) return false;
    *error = std::string(given) + " needs --publish URL";
    return true;
}

int32_t CreatePublisher(const PublishArgs &a, const char *boardName, KOBU_Mqtt **bridge, bool *usage) {
    KOBU_MqttCredentials credentials;
    *usage = true;
    int32_t rc = KOBU_MqttReadCredentials(a.authFile.empty() ? nullptr : a.authFile.c_str(), &credentials);
    if (rc != KOBU_MQTT_OK && !(rc == KOBU_MQTT_ENOENT && a.authFile.empty())) return rc;
    KOBU_MqttOptions o;
    KOBU_MqttDefaults(&o);
    o.url = a.url.c_str();
    o.board = a.board.empty() ? nullptr : a.board.c_str();
    o.boardName = boardName;
    if (rc == KOBU_MQTT_OK) {
        o.user = credentials.user;
        o.password = credentials.password;
    }
    o.caFile = a.caFile.empty() ? nullptr : a.caFile.c_str();
    o.qos = a.qos;
    o.framed = a.framed ? 1 : 0;
    rc = KOBU_MqttCreate(&o, bridge);
    std::memset(&credentials, 0, sizeof credentials);
    *usage = rc == KOBU_MQTT_EURL || rc == KOBU_MQTT_EARG;
    return rc;
}
