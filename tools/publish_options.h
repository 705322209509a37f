// publish_options.h - the --publish options the tools share, and the bridge they make from them.
#ifndef KOBU_TOOLS_PUBLISH_OPTIONS_H
#define KOBU_TOOLS_PUBLISH_OPTIONS_H

#include <cstdint>
#include <string>

#include "kobu_mqtt.h"

struct PublishArgs {
    std::string url;            // --publish URL; empty: no bridge
    std::string board;          // --board NAME; empty: HOSTNAME-BOARDNAME
    std::string authFile;       // --mqtt-auth FILE; empty: KOBU_MQTT_USER and KOBU_MQTT_PASSWORD
    std::string caFile;         // --mqtt-ca FILE; empty: the system's CAs for mqtts://
    uint32_t qos = 1;           // --mqtt-qos N
    bool framed = true;         // --mqtt-framed (the default) or --mqtt-raw
};

// The options' lines for a tool's --help.
extern const char kPublishUsage[];

// Takes option arg (with its value when PublishOptionTakesValue(arg)) when
// it is one of the --publish options: returns 1 when taken, 0 when arg is
// none of them, -1 when the value is bad (*error says why, on one line).
int ParsePublishOption(const std::string &arg, const std::string &value, PublishArgs *args, std::string *error);

// Whether arg is one of the --publish options that take a value.
bool PublishOptionTakesValue(const std::string &arg);

// Whether the command line used a --publish option other than --publish
// itself without --publish; *error names it.
bool PublishOptionsWithoutUrl(const PublishArgs &args, bool boardGiven, std::string *error);

// Makes the bridge: credentials from the file or the environment, then
// KOBU_MqttCreate, which says on standard error why it fails. boardName is
// the BoardName the tool gave KOBU_Init (for the default BOARD). On failure
// *usage tells a fault of the command line (the URL, the credentials file
// or variables) from one of the broker's (unreachable, refusing, TLS).
int32_t CreatePublisher(const PublishArgs &args, const char *boardName, KOBU_Mqtt **bridge, bool *usage);

#endif
