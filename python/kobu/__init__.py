"""Python access to KOBU record files and served channels (standard library only), and to a lab's boards on an MQTT
broker (kobu.mqtt, which needs paho-mqtt for the broker)."""

__all__ = ["record", "serve", "mqtt"]
