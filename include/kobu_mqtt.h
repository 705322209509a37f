/* kobu_mqtt.h - the MQTT bridge for KOBU channels (libkobu-mqtt.so).
 *
 * Carries a host's channels to an MQTT broker (MQTT 5), so that dashboards,
 * harnesses and archives on other machines follow what the firmware sends
 * and can send to it. The host opens channels with KOBU_OpenChannel as usual,
 * creates a bridge, maps one channel per call and calls KOBU_MqttPoll from its
 * own loop, as with the channel server (kobu_serve.h).
 *
 * Threads: none of the bridge's own. libmosquitto is used without its loop
 * thread: every socket is non-blocking and all work happens inside the calls
 * below, on the host's thread (the one that also calls libkobu).
 * KOBU_MqttCreate and KOBU_MqttDestroy wait for the broker, each at most the
 * time its options name; a broker given by name is looked up with the
 * system's resolver, which may wait on its own when a connection is made.
 *
 * Topics (PREFIX from the URL; every other level sanitised: '/', '+', '#',
 * control characters and, in a level that is not valid UTF-8, every byte
 * from 0x80, become '_'; an empty level becomes "_"):
 * - PREFIX/BOARD/status: retained, QoS 1, "online" on every (re)connect;
 *   the connection's will is the retained "gone", which a clean
 *   KOBU_MqttDestroy also publishes itself before it disconnects.
 * - PREFIX/BOARD/PROC/CHANNEL: one message per message of an input channel
 *   (target to host), not retained, at the bridge's QoS. PROC is the ProcID
 *   in decimal; CHANNEL the name given, or the address as 0x%08x.
 * - PREFIX/BOARD/PROC/CHANNEL/info: retained, QoS 1, one line of JSON:
 *   {"board":..,"processor":1,"channel":..,"address":"0x00001000",
 *    "direction":"up"|"down","format":"framed"|"raw","session":"16 hex"}
 *   published when the channel is mapped and again on every reconnect; for
 *   an output channel after its subscription, so that a harness that has
 *   seen the info knows that what it sends to the channel from then on
 *   reaches the bridge.
 * - PREFIX/BOARD/PROC/CHANNEL/to-target: subscribed (QoS 1) for every output
 *   channel; each message's payload is written with KOBU_Write as it is,
 *   then flushed (KOBU_Flush), so that a message shorter than the target's
 *   read request reaches it at once as a partial transfer.
 *   Retained messages there are not taken at subscription (a retained
 *   command would be written again at every connect).
 *
 * Payload of an up message: framed (the default), 8 bytes sequence number
 * (u64 little-endian), the record file's 8-byte message header (u16 count =
 * 8 + payload length; u16 ProcID; u32 channel address; little-endian), the
 * payload; raw, the payload only. Both carry the MQTT 5 user property "seq"
 * (decimal). Sequence numbers count 1, 2, 3, ... per topic for the life of a
 * bridge (a channel removed and mapped again goes on where it stopped);
 * "session" in the info tells a restarted bridge, which counts from 1 again.
 * A framed message longer than 65527 bytes cannot carry the header's count:
 * it is skipped with one line on standard error and counted (skipped).
 *
 * Delivery: at QoS 1 and 2 every published message is held (by libmosquitto,
 * counted here) until the broker acknowledges it; while the bridge holds
 * maxInflightMessages or maxInflightBytes, input channels are not read (the
 * server's store then fills and pauses the target's flow as usual), nothing
 * is dropped. Nothing is read from input channels while the broker is not
 * connected. After a lost connection the bridge connects again with back-off
 * (reconnectMinMs doubling up to reconnectMaxMs) in its persistent session
 * (clean start off, session expiry sessionExpiry seconds, client id
 * "kobu-BOARD" unless given), and libmosquitto sends the unacknowledged
 * messages again; subscribers drop the duplicates QoS 1 allows by seq. At
 * QoS 0 a message counts as acknowledged once its socket took it.
 *
 * To the target: what KOBU_Write refuses (no room, channel closed, processor
 * gone) stays in a queue per output channel and is retried on later polls,
 * in order, never lost. While any of these queues holds toTargetQueue bytes
 * or more, the broker's socket is not read, so the broker holds the messages
 * (one read can bring several, so a queue can pass its bound by what that
 * read brought). A queue that stays full past the keep-alive costs the
 * connection, which is made again; the session keeps what the broker holds.
 * Messages for a to-target topic no channel is mapped to (the persistent
 * session brings them at connect, before the host maps its channels) are
 * held, within toTargetQueue bytes for all such topics, and handed to the
 * channel mapped on that topic; past that they are dropped with a line.
 * A message larger than toTargetQueue bytes is refused (dropped) with one
 * line on standard error and counted; the bridge asks the broker (Maximum
 * Packet Size) not to send packets over twice that at all.
 *
 * Lines on standard error start with "kobu-mqtt: " and never show a
 * password. Results: every call returns an int32_t status, KOBU_MQTT_OK (0)
 * or one of the negative codes below.
 *
 * Lifetimes: a mapped channel must be removed (KOBU_MqttRemove or
 * KOBU_MqttDestroy) before the host closes it with KOBU_CloseChannel.
 */
#ifndef KOBU_MQTT_H
#define KOBU_MQTT_H

#include <stdint.h>

#include "kobu.h"

#if defined(KOBU_MQTT_BUILDING_LIBRARY)
#define KOBU_MQTT_API __attribute__((visibility("default")))
#else
#define KOBU_MQTT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KOBU_Mqtt KOBU_Mqtt; /* opaque; made by KOBU_MqttCreate */

/* Status codes. */
#define KOBU_MQTT_OK        0    /* success */
#define KOBU_MQTT_EARG     -1    /* bad argument: null pointer, bad option value, name too long */
#define KOBU_MQTT_ESYSTEM  -2    /* a system call failed; errno tells why */
#define KOBU_MQTT_ECHANNEL -3    /* libkobu refuses the channel handle (null, or its processor is not live) */
#define KOBU_MQTT_EEXIST   -4    /* the channel, or another with its topic, is already mapped */
#define KOBU_MQTT_ENOENT   -5    /* the channel is not mapped; no credentials given */
#define KOBU_MQTT_ENOMEM   -6    /* out of memory */
#define KOBU_MQTT_EURL     -7    /* the URL is not mqtt://HOST[:PORT]/PREFIX or mqtts://... */
#define KOBU_MQTT_ECONNECT -8    /* the broker cannot be reached or did not answer in time */
#define KOBU_MQTT_EAUTH    -9    /* the broker refused the user name or password (or is not authorising) */
#define KOBU_MQTT_EREFUSED -10   /* the broker refused the connection for another reason */
#define KOBU_MQTT_ETLS     -11   /* TLS: the CA file cannot be read, or the handshake failed */
#define KOBU_MQTT_EPERM    -12   /* a credentials file that others may read */

/* Defaults and bounds of the options. */
#define KOBU_MQTT_DEFAULT_PORT          1883u
#define KOBU_MQTT_DEFAULT_TLS_PORT      8883u
#define KOBU_MQTT_DEFAULT_INFLIGHT      65000u     /* messages; MQTT packet ids are 16 bits */
#define KOBU_MQTT_MAX_INFLIGHT          65000u     /* the rest of the ids are for status and info */
#define KOBU_MQTT_DEFAULT_INFLIGHT_BYTES 67108864u /* 64 MiB */
#define KOBU_MQTT_DEFAULT_TO_TARGET     1048576u   /* bytes per output channel */
#define KOBU_MQTT_MAX_TO_TARGET         134217728u /* 128 MiB */
#define KOBU_MQTT_MAX_NAME              200u       /* bytes of a board, channel name or client id */

/* What KOBU_MqttCreate takes. Start from KOBU_MqttDefaults; the strings are
 * copied, so they need not outlive the call. */
typedef struct KOBU_MqttOptions {
    const char *url;          /* mqtt://HOST[:PORT]/PREFIX (port 1883) or mqtts://... (port 8883); HOST a
                                 name, an IPv4 address or [IPv6]; PREFIX one level or more, not empty, no '+',
                                 '#', no level starting with '$'; no user or password in the URL */
    const char *board;        /* the BOARD level; null: "HOSTNAME-boardName" (or "HOSTNAME") */
    const char *boardName;    /* the BoardName given to KOBU_Init, for the default BOARD; may be null */
    const char *clientId;     /* null: "kobu-BOARD" (stable per board: the persistent session is found by it) */
    const char *user;         /* null: none */
    const char *password;     /* null: none; never printed */
    const char *caFile;       /* mqtts: CA certificates (PEM) to trust; null: the system's */
    uint32_t qos;             /* of up messages: 0, 1 (default) or 2 */
    uint32_t framed;          /* 1 (default): framed up messages; 0: raw */
    uint32_t maxInflightMessages; /* up messages held unacknowledged, 1..KOBU_MQTT_MAX_INFLIGHT */
    uint32_t maxInflightBytes;    /* and their payload bytes, at least 65536 */
    uint32_t toTargetQueue;   /* bytes per output channel waiting for KOBU_Write, 1..KOBU_MQTT_MAX_TO_TARGET */
    uint32_t keepAliveSeconds;/* 5..65535, default 60 */
    uint32_t sessionExpiry;   /* seconds the broker keeps the session, at least 1, default 86400 */
    uint32_t connectTimeoutMs;/* KOBU_MqttCreate waits this long for the broker's answer, default 5000 */
    uint32_t lingerMs;        /* KOBU_MqttDestroy waits this long for acknowledgements, default 2000 */
    uint32_t reconnectMinMs;  /* first wait after a lost connection, default 250 */
    uint32_t reconnectMaxMs;  /* longest wait between attempts, default 8000 */
} KOBU_MqttOptions;

/* Fills *options with the defaults above (url and the strings null). */
KOBU_MQTT_API void KOBU_MqttDefaults(KOBU_MqttOptions *options);

/* Checks the options, connects to the broker and waits up to
 * connectTimeoutMs for its answer, then publishes the retained "online".
 * On success *bridge is the new bridge; on failure *bridge is null, nothing
 * stays connected and one line on standard error says why: EARG, EURL,
 * ETLS (CA file unreadable, or the handshake failed), ECONNECT, EAUTH (the
 * broker answered "bad user name or password" or "not authorised"),
 * EREFUSED (any other refusal), ENOMEM. */
KOBU_MQTT_API int32_t KOBU_MqttCreate(const KOBU_MqttOptions *options, KOBU_Mqtt **bridge);

/* Waits up to lingerMs for the broker to acknowledge what the bridge holds,
 * publishes the retained "gone" and waits for it too, disconnects cleanly
 * (so the broker drops the will) and frees the bridge. Bytes still queued
 * for the target are dropped. A null bridge is ignored. */
KOBU_MQTT_API int32_t KOBU_MqttDestroy(KOBU_Mqtt *bridge);

/* Maps channel (a handle from KOBU_OpenChannel on processor hpid, at target
 * channel address `address`): an input channel is published (its messages
 * go to PREFIX/BOARD/PROC/CHANNEL), an output channel subscribed (its
 * to-target topic). name (null: the address) is the CHANNEL level. Publishes
 * the retained info. Whether the channel is an input or an output channel is
 * asked of libkobu. EARG (null bridge or hpid, name too long), ECHANNEL,
 * EEXIST (this channel, or another on the same topic), ENOMEM; the bridge is
 * unchanged on failure. */
KOBU_MQTT_API int32_t KOBU_MqttChannel(KOBU_Mqtt *bridge, HpidRecord *hpid, void *channel, const char *name,
                                       uint32_t address);

/* Stops mapping channel. Messages already published stay held until
 * acknowledged, and the topic's sequence numbers go on if it is mapped
 * again. An output channel's queue is dropped but its subscription stays:
 * what comes for its topic meanwhile is held for the next channel mapped on
 * it (a host that attaches again). ENOENT when the channel is not mapped. */
KOBU_MQTT_API int32_t KOBU_MqttRemove(KOBU_Mqtt *bridge, void *channel);

/* One round of work: waits up to timeoutMs milliseconds (0: not at all,
 * negative: until the broker's socket is ready, or 1 s while disconnected)
 * for the socket, reads and writes it, keeps the connection alive or makes
 * it again, writes queued bytes to output channels, and reads and publishes
 * every mapped input channel (at most 1024 messages of each per call). Data
 * the target sends reaches libkobu through the driver, not through a socket,
 * so a host loop calls this with a short timeout. With timeout 0 the socket
 * is read at most once a millisecond. ESYSTEM when poll(2) fails. */
KOBU_MQTT_API int32_t KOBU_MqttPoll(KOBU_Mqtt *bridge, int32_t timeoutMs);

/* The bridge's state. */
typedef struct KOBU_MqttStatus {
    uint32_t connected;       /* 1 while the broker has accepted the connection */
    uint32_t sessionPresent;  /* the broker's last answer found the persistent session */
    uint32_t connects;        /* accepted connections so far (1 after KOBU_MqttCreate) */
    int32_t lastRefusal;      /* reason code of the last refused connection, 0 when none */
    uint32_t inflightMessages;/* up, status and info messages not yet acknowledged */
    uint64_t inflightBytes;   /* their payload bytes */
    char session[17];         /* the 16 hex digits of this bridge's "session" */
} KOBU_MqttStatus;

KOBU_MQTT_API int32_t KOBU_MqttGetStatus(KOBU_Mqtt *bridge, KOBU_MqttStatus *status);

/* Counts of a mapped channel. */
typedef struct KOBU_MqttChannelStats {
    uint64_t published;       /* up: messages handed to the connection (the last seq) */
    uint64_t acknowledged;    /* up: of these, acknowledged by the broker */
    uint64_t held;            /* up: published, not yet acknowledged */
    uint64_t refused;         /* up: refused by the broker (reason code 0x80 or more): lost;
                                 down: messages over toTargetQueue, dropped */
    uint64_t skipped;         /* up: messages too long to frame, or to fit the broker's packet size */
    uint64_t received;        /* down: messages taken from the broker */
    uint64_t written;         /* down: bytes taken by KOBU_Write */
    uint64_t queued;          /* down: bytes received and not yet taken by KOBU_Write */
} KOBU_MqttChannelStats;

/* ENOENT when the channel is not mapped; *stats is untouched on failure. */
KOBU_MQTT_API int32_t KOBU_MqttGetChannelStats(KOBU_Mqtt *bridge, void *channel, KOBU_MqttChannelStats *stats);

/* The topic of a mapped channel (for an output channel, its to-target
 * topic), or with a null channel the bridge's PREFIX/BOARD, as a string in
 * buffer of size bytes. EARG when it does not fit (buffer untouched), ENOENT
 * for a channel not mapped. */
KOBU_MQTT_API int32_t KOBU_MqttTopic(KOBU_Mqtt *bridge, void *channel, char *buffer, uint32_t size);

/* User name and password for the options, as the tools take them. */
typedef struct KOBU_MqttCredentials {
    char user[256];
    char password[256];
} KOBU_MqttCredentials;

/* With a file (the --mqtt-auth FILE of the tools): its first line
 * "user:password"; a file that others may read (mode & 077) gives EPERM,
 * one that cannot be read ESYSTEM, one without a ':' or with a user or
 * password over 255 bytes EARG. With a null file: the environment,
 * KOBU_MQTT_USER and KOBU_MQTT_PASSWORD (ENOENT when KOBU_MQTT_USER is not
 * set, EARG when a value is too long). Each failure prints one line naming
 * the file or variable (never the password); *out is zeroed first. */
KOBU_MQTT_API int32_t KOBU_MqttReadCredentials(const char *file, KOBU_MqttCredentials *out);

/* This library's version in KOBU_GetRev's form (0x01010015 is 1.1.21); when
 * mosquitto is not null, libmosquitto's as major * 10000 + minor * 100 +
 * revision. */
KOBU_MQTT_API uint32_t KOBU_MqttVersion(uint32_t *mosquitto);

#ifdef __cplusplus
}
#endif

#endif /* KOBU_MQTT_H */
