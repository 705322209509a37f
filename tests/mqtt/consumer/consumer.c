/* Builds against the installed MQTT bridge: the defaults are sane, the
 * version is this tree's and a bad URL is refused before any connection. */
#include <stdio.h>

#include "kobu_mqtt.h"

int main(void) {
    KOBU_MqttOptions options;
    KOBU_Mqtt *bridge = NULL;
    uint32_t mosquitto = 0;
    KOBU_MqttDefaults(&options);
    if (options.qos != 1 || options.framed != 1 || options.toTargetQueue != KOBU_MQTT_DEFAULT_TO_TARGET) return 1;
    if (KOBU_MqttVersion(&mosquitto) != KOBU_REVISION || mosquitto < 20000) return 2;
    options.url = "http://127.0.0.1/lab";
    if (KOBU_MqttCreate(&options, &bridge) != KOBU_MQTT_EURL || bridge != NULL) return 3;
    puts("kobu-mqtt consumer ok");
    return 0;
}
