// connection.cc - the MQTT bridge's connection: create, poll, reconnect with back-off, destroy.
//
// libmosquitto runs without its loop thread: the bridge polls the broker's
// socket itself and calls mosquitto_loop_read, _write and _misc, so that
// every byte moves on the host's thread inside KOBU_MqttPoll, and so that
// the socket can be left unread while the to-target queues are full.
#include "bridge.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace kobu {
namespace {

// With timeout 0 the socket is read at most this often.
constexpr std::chrono::microseconds kSocketInterval{1000};
// The longest wait of a negative timeout while there is no connection.
constexpr int32_t kIdleWaitMs = 1000;
// KOBU_MqttDestroy gives the DISCONNECT this long to leave.
constexpr std::chrono::milliseconds kDisconnectWait{500};
// The largest Maximum Packet Size MQTT can say.
constexpr uint64_t kMqttPacketLimit = 268435455;

// OpenSSL writes with write(2), so a broker that goes away under a TLS
// connection raises SIGPIPE. While the bridge works SIGPIPE is blocked on
// this thread; one raised meanwhile is taken before the old mask returns,
// so the host never sees it (one already pending before is left alone).
struct SigpipeGuard {
    bool active;
    bool pendingBefore = false;
    sigset_t old{};
    explicit SigpipeGuard(bool tls) : active(tls) {
        if (!active) return;
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &block, &old);
        sigset_t pending;
        sigpending(&pending);
        pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeGuard() {
        if (!active) return;
        sigset_t pending;
        sigpending(&pending);
        if (!pendingBefore && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, SIGPIPE);
            timespec zero{};
            sigtimedwait(&only, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
};

std::string Describe(int rc, int error) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(error);
    return mosquitto_strerror(rc);
}

KOBU_Mqtt *BridgeOf(void *context) { return static_cast<KOBU_Mqtt *>(context); }

void OnConnect(mosquitto *, void *context, int reason, int flags, const mosquitto_property *properties) {
    KOBU_Mqtt *b = BridgeOf(context);
    b->connack = reason;
    if (reason != 0) {
        b->lastRefusal = reason;
        if (b->connects > 0 && !b->closing) {
            std::string why = std::string("refused: ") + mosquitto_reason_string(reason);
            if (why != b->lastAttemptError) Say("the broker at %s %s; trying again", b->where.c_str(), why.c_str());
            b->lastAttemptError = why;
        }
        return;
    }
    b->online = true;
    b->statusPending = true;
    b->connects += 1;
    b->sessionPresent = (flags & 1) != 0;
    b->backoffMs = b->options.reconnectMinMs;
    b->lastAttemptError.clear();
    uint32_t limit = 0;
    b->maxPacket = mosquitto_property_read_int32(properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, &limit, false) != nullptr
                       ? limit
                       : 0;
    for (MappedChannel *mc : b->channels) mc->infoPending = true;
    if (b->connects > 1) Say("connected again to %s", b->where.c_str());
    b->lossSaid = false;
}

// The connection (or the attempt) has ended: said once, and the next
// attempt scheduled with back-off. libmosquitto reports most ends through
// OnDisconnect, but a failed TLS handshake only through a loop call's result.
void ConnectionEnded(KOBU_Mqtt *b, int rc, int error) {
    if (b->endNoted) return;
    b->endNoted = true;
    bool wasOnline = b->online;
    b->online = false;
    b->statusPending = false;
    b->lastError = rc;
    b->lastErrno = error;
    if (b->closing) return;
    b->nextAttempt = MqttClock::now() + std::chrono::milliseconds(b->backoffMs);
    if (wasOnline && !b->lossSaid) {
        b->lossSaid = true;
        Say("lost the connection to %s (%s); connecting again", b->where.c_str(), Describe(rc, error).c_str());
    }
    b->backoffMs = std::min(b->backoffMs * 2, b->options.reconnectMaxMs);
}

void OnDisconnect(mosquitto *, void *context, int rc, const mosquitto_property *) {
    int error = errno;
    ConnectionEnded(BridgeOf(context), rc, error);
}

void OnPublish(mosquitto *, void *context, int mid, int reason, const mosquitto_property *) {
    Acknowledge(BridgeOf(context), mid, reason);
}

void OnMessage(mosquitto *, void *context, const mosquitto_message *message, const mosquitto_property *) {
    TakeToTarget(BridgeOf(context), message->topic, message->payload, message->payloadlen, message->retain);
}

// A connection attempt that failed at once, said once per reason.
void AttemptFailed(KOBU_Mqtt *b, const std::string &why) {
    if (why != b->lastAttemptError) Say("cannot connect to %s: %s; trying again", b->where.c_str(), why.c_str());
    b->lastAttemptError = why;
    b->nextAttempt = MqttClock::now() + std::chrono::milliseconds(b->backoffMs);
    b->backoffMs = std::min(b->backoffMs * 2, b->options.reconnectMaxMs);
}

void TryReconnect(KOBU_Mqtt *b) {
    if (b->closing || mosquitto_socket(b->mosq) >= 0 || MqttClock::now() < b->nextAttempt) return;
    errno = 0;
    b->endNoted = false;
    int rc = mosquitto_reconnect_async(b->mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        b->endNoted = true;
        AttemptFailed(b, Describe(rc, errno));
    }
}

// One wait on the broker's socket (up to timeoutMs) and the work it calls
// for. The socket is read only when mayRead; with TLS it is read whatever
// poll(2) says, since OpenSSL may hold bytes it has already received. A
// connection that ends here has been through OnDisconnect.
int32_t SocketRound(KOBU_Mqtt *b, int32_t timeoutMs, bool mayRead) {
    int fd = mosquitto_socket(b->mosq);
    if (fd < 0) return KOBU_MQTT_OK;
    short events = mayRead ? POLLIN : 0;
    if (mosquitto_want_write(b->mosq)) events |= POLLOUT;
    pollfd p{fd, events, 0};
    int ready = poll(&p, 1, timeoutMs);
    if (ready < 0 && errno != EINTR) return KOBU_MQTT_ESYSTEM;
    bool readable = (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 || b->url.tls;
    int rc = MOSQ_ERR_SUCCESS;
    if (mayRead && readable) rc = mosquitto_loop_read(b->mosq, 1);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(b->mosq) >= 0 && mosquitto_want_write(b->mosq)) {
        rc = mosquitto_loop_write(b->mosq, 1);
    }
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(b->mosq) >= 0) rc = mosquitto_loop_misc(b->mosq);
    if (rc != MOSQ_ERR_SUCCESS && mosquitto_socket(b->mosq) < 0) ConnectionEnded(b, rc, errno);
    return KOBU_MQTT_OK;
}

// Whether a poll round has up messages to publish: one waits in an input
// channel (or was put aside) and the in-flight bounds leave room.
bool InputWaiting(const KOBU_Mqtt *b) {
    if (b->inflight.size() >= b->options.maxInflightMessages || b->inflightBytes >= b->options.maxInflightBytes) {
        return false;
    }
    for (const MappedChannel *mc : b->channels) {
        uint32_t length = 0;
        if (!mc->output && (mc->pendingSeq != 0 || KOBU_GetMsgLength(mc->channel, &length) == 0)) return true;
    }
    return false;
}

// The socket corked (TCP_CORK) while a poll round publishes its messages:
// they leave in full segments when the round ends, within the same call,
// rather than one small segment per message, each of which would wake the
// broker and cost it (and this host) a segment's work. Without a socket, or
// when the option is refused, nothing changes.
struct RoundCork {
    KOBU_Mqtt *b;
    int fd = -1;
    explicit RoundCork(KOBU_Mqtt *bridge) : b(bridge) {
        int on = 1, s = mosquitto_socket(b->mosq);
        if (s >= 0 && InputWaiting(b) && setsockopt(s, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0) fd = s;
    }
    ~RoundCork() {
        int off = 0;
        // A connection lost during the round has closed fd.
        if (fd >= 0 && mosquitto_socket(b->mosq) == fd) setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    }
    RoundCork(const RoundCork &) = delete;
    RoundCork &operator=(const RoundCork &) = delete;
};

// Sleeps up to timeoutMs (negative: kIdleWaitMs) while there is no socket,
// never past the next connection attempt.
void IdleWait(KOBU_Mqtt *b, int32_t timeoutMs) {
    if (timeoutMs == 0) return;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(b->nextAttempt - MqttClock::now()).count();
    int32_t wait = timeoutMs < 0 ? kIdleWaitMs : timeoutMs;
    wait = static_cast<int32_t>(std::clamp<int64_t>(left, 0, wait));
    if (wait > 0) poll(nullptr, 0, wait);
}

// Status, infos and subscriptions owed on this connection.
void AnnounceOwed(KOBU_Mqtt *b) {
    if (b->statusPending) {
        int mid = 0;
        if (!PublishStatus(b, "online", &mid)) return;
        b->statusPending = false;
    }
    for (MappedChannel *mc : b->channels) {
        if (mc->infoPending && !Announce(b, mc)) return;
    }
}

int32_t CheckOptions(const KOBU_MqttOptions *o) {
    if (o->url == nullptr || o->qos > 2 || o->framed > 1) return KOBU_MQTT_EARG;
    if (o->maxInflightMessages < 1 || o->maxInflightMessages > KOBU_MQTT_MAX_INFLIGHT) return KOBU_MQTT_EARG;
    if (o->maxInflightBytes < 65536 || o->toTargetQueue < 1 || o->toTargetQueue > KOBU_MQTT_MAX_TO_TARGET) {
        return KOBU_MQTT_EARG;
    }
    if (o->keepAliveSeconds < 5 || o->keepAliveSeconds > 65535 || o->sessionExpiry < 1) return KOBU_MQTT_EARG;
    if (o->reconnectMinMs < 1 || o->reconnectMaxMs < o->reconnectMinMs || o->reconnectMaxMs > 3600000) {
        return KOBU_MQTT_EARG;
    }
    for (const char *name : {o->board, o->boardName, o->clientId}) {
        if (name != nullptr && std::strlen(name) > KOBU_MQTT_MAX_NAME) return KOBU_MQTT_EARG;
    }
    if (o->password != nullptr && o->user == nullptr) return KOBU_MQTT_EARG;
    return KOBU_MQTT_OK;
}

std::string HostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "host";
    return name;
}

void MakeSession(char (&session)[17]) {
    uint8_t random[8] = {};
    if (getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // No entropy yet (early boot): the clock and the process tell bridges apart well enough.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                       (static_cast<uint64_t>(getpid()) << 44);
        std::memcpy(random, &mix, sizeof random);
    }
    for (int i = 0; i < 8; ++i) std::snprintf(session + 2 * i, 3, "%02x", random[i]);
}

// Frees what KOBU_MqttCreate made; the connection is closed without a word.
void Free(KOBU_Mqtt *b) {
    if (b->mosq != nullptr) mosquitto_destroy(b->mosq);
    for (MappedChannel *mc : b->channels) delete mc;
    delete b;
    mosquitto_lib_cleanup();
}

// Sets up libmosquitto for b: MQTT 5, callbacks, credentials, TLS, the will
// and the CONNECT properties. Returns a status with a line said on failure.
int32_t Configure(KOBU_Mqtt *b, const KOBU_MqttOptions *o, const std::string &clientId) {
    b->mosq = mosquitto_new(clientId.c_str(), false, b);
    if (b->mosq == nullptr) return KOBU_MQTT_ENOMEM;
    mosquitto_int_option(b->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(b->mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_v5_callback_set(b->mosq, OnConnect);
    mosquitto_disconnect_v5_callback_set(b->mosq, OnDisconnect);
    mosquitto_publish_v5_callback_set(b->mosq, OnPublish);
    mosquitto_message_v5_callback_set(b->mosq, OnMessage);
    if (o->user != nullptr && mosquitto_username_pw_set(b->mosq, o->user, o->password) != MOSQ_ERR_SUCCESS) {
        Say("the user name is not valid UTF-8");
        return KOBU_MQTT_EARG;
    }
    if (b->url.tls) {
        if (o->caFile != nullptr) {
            if (access(o->caFile, R_OK) != 0) {
                Say("the CA file %s cannot be read: %s", o->caFile, std::strerror(errno));
                return KOBU_MQTT_ETLS;
            }
            if (mosquitto_tls_set(b->mosq, o->caFile, nullptr, nullptr, nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
                Say("the CA file %s is refused by libmosquitto", o->caFile);
                return KOBU_MQTT_ETLS;
            }
        } else if (mosquitto_int_option(b->mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1) != MOSQ_ERR_SUCCESS) {
            Say("the system's CA certificates cannot be used");
            return KOBU_MQTT_ETLS;
        }
    }
    if (mosquitto_will_set_v5(b->mosq, b->statusTopic.c_str(), 4, "gone", 1, true, nullptr) != MOSQ_ERR_SUCCESS) {
        Say("the will on %s is refused by libmosquitto", b->statusTopic.c_str());
        return KOBU_MQTT_EARG;
    }
    // A persistent session, and no packet from the broker over twice the
    // to-target bound (larger messages are refused anyway). libmosquitto
    // keeps the CONNECT properties of mosquitto_connect_bind_v5 for every
    // later connection, also when it refuses that call's missing host, so
    // the connection itself can be made without blocking.
    mosquitto_property *properties = nullptr;
    uint64_t packet = std::min<uint64_t>(2ull * o->toTargetQueue + 65536, kMqttPacketLimit);
    if (mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, o->sessionExpiry) !=
            MOSQ_ERR_SUCCESS ||
        mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, static_cast<uint32_t>(packet)) !=
            MOSQ_ERR_SUCCESS) {
        mosquitto_property_free_all(&properties);
        return KOBU_MQTT_ENOMEM;
    }
    mosquitto_connect_bind_v5(b->mosq, nullptr, 0, static_cast<int>(o->keepAliveSeconds), nullptr, properties);
    mosquitto_property_free_all(&properties);
    return KOBU_MQTT_OK;
}

int32_t TlsFailed(const KOBU_Mqtt *b) {
    Say("the TLS handshake with %s failed (is the broker's certificate signed by the CA file, "
        "and made for this host name?)", b->where.c_str());
    return KOBU_MQTT_ETLS;
}

// Connects and waits up to connectTimeoutMs for the broker's answer.
int32_t FirstConnect(KOBU_Mqtt *b) {
    errno = 0;
    b->endNoted = false;
    int rc = mosquitto_connect_bind_async(b->mosq, b->url.host.c_str(), b->url.port,
                                          static_cast<int>(b->options.keepAliveSeconds), nullptr);
    if (rc == MOSQ_ERR_TLS) return TlsFailed(b);  // the handshake can fail within the call already
    if (rc != MOSQ_ERR_SUCCESS) {
        Say("cannot connect to %s: %s", b->where.c_str(),
            rc == MOSQ_ERR_EAI ? "the host name cannot be resolved" : Describe(rc, errno).c_str());
        return KOBU_MQTT_ECONNECT;
    }
    auto deadline = MqttClock::now() + std::chrono::milliseconds(b->options.connectTimeoutMs);
    while (!b->online && mosquitto_socket(b->mosq) >= 0 && MqttClock::now() < deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - MqttClock::now()).count();
        if (SocketRound(b, static_cast<int32_t>(std::clamp<int64_t>(left, 0, 50)), true) != KOBU_MQTT_OK) {
            return KOBU_MQTT_ESYSTEM;
        }
    }
    if (b->online) return KOBU_MQTT_OK;
    if (b->connack == MQTT_RC_BAD_USERNAME_OR_PASSWORD || b->connack == MQTT_RC_NOT_AUTHORIZED) {
        Say("the broker at %s refuses %s: %s", b->where.c_str(), b->options.user != nullptr ? "the credentials" : "a client without credentials",
            mosquitto_reason_string(b->connack));
        return KOBU_MQTT_EAUTH;
    }
    if (b->connack > 0) {
        Say("the broker at %s refuses the connection: %s", b->where.c_str(), mosquitto_reason_string(b->connack));
        return KOBU_MQTT_EREFUSED;
    }
    if (mosquitto_socket(b->mosq) >= 0) {
        Say("no answer from %s within %u ms", b->where.c_str(), b->options.connectTimeoutMs);
        return KOBU_MQTT_ECONNECT;
    }
    if (b->lastError == MOSQ_ERR_TLS) return TlsFailed(b);
    Say("cannot connect to %s: %s", b->where.c_str(), Describe(b->lastError, b->lastErrno).c_str());
    return KOBU_MQTT_ECONNECT;
}

}  // namespace
}  // namespace kobu

using kobu::MappedChannel;
using kobu::MqttClock;

extern "C" KOBU_MQTT_API void KOBU_MqttDefaults(KOBU_MqttOptions *options) {
    if (options == nullptr) return;
    *options = KOBU_MqttOptions{};
    options->qos = 1;
    options->framed = 1;
    options->maxInflightMessages = KOBU_MQTT_DEFAULT_INFLIGHT;
    options->maxInflightBytes = KOBU_MQTT_DEFAULT_INFLIGHT_BYTES;
    options->toTargetQueue = KOBU_MQTT_DEFAULT_TO_TARGET;
    options->keepAliveSeconds = 60;
    options->sessionExpiry = 86400;
    options->connectTimeoutMs = 5000;
    options->lingerMs = 2000;
    options->reconnectMinMs = 250;
    options->reconnectMaxMs = 8000;
}

extern "C" KOBU_MQTT_API int32_t KOBU_MqttCreate(const KOBU_MqttOptions *options, KOBU_Mqtt **bridge) {
    if (bridge == nullptr) return KOBU_MQTT_EARG;
    *bridge = nullptr;
    if (options == nullptr) return KOBU_MQTT_EARG;
    int32_t rc = kobu::CheckOptions(options);
    if (rc != KOBU_MQTT_OK) return rc;
    kobu::BrokerUrl url;
    if (!kobu::ParseBrokerUrl(options->url, &url)) {
        kobu::Say("not a broker URL: %s (mqtt://HOST[:PORT]/PREFIX or mqtts://HOST[:PORT]/PREFIX; no user or "
                  "password in it; PREFIX not empty, without '+', '#' or a level starting with '$')",
                  options->url);
        return KOBU_MQTT_EURL;
    }
    KOBU_Mqtt *b = new (std::nothrow) KOBU_Mqtt{};
    if (b == nullptr) return KOBU_MQTT_ENOMEM;
    mosquitto_lib_init();
    try {
        b->url = url;
        b->where = (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" +
                   std::to_string(url.port);
        std::string board = options->board != nullptr ? options->board
                            : options->boardName != nullptr ? kobu::HostName() + "-" + options->boardName
                                                            : kobu::HostName();
        b->board = kobu::SanitiseLevel(board);
        b->base = url.prefix + "/" + b->board;
        b->statusTopic = b->base + "/status";
        b->options = *options;
        b->options.url = b->options.board = b->options.boardName = b->options.clientId = nullptr;
        b->options.password = b->options.caFile = nullptr;
        b->options.user = options->user != nullptr ? "" : nullptr;  // only whether one was given
        b->connack = -1;
        b->backoffMs = options->reconnectMinMs;
        b->nextChannelId = 1;
        kobu::MakeSession(b->session);
        std::string clientId = options->clientId != nullptr ? options->clientId : "kobu-" + b->board;
        kobu::SigpipeGuard guard(url.tls);
        rc = kobu::Configure(b, options, clientId);
        if (rc == KOBU_MQTT_OK) rc = kobu::FirstConnect(b);
        if (rc == KOBU_MQTT_OK) kobu::AnnounceOwed(b);
    } catch (const std::bad_alloc &) {
        rc = KOBU_MQTT_ENOMEM;
    }
    if (rc != KOBU_MQTT_OK) {
        kobu::Free(b);
        return rc;
    }
    *bridge = b;
    return KOBU_MQTT_OK;
}

extern "C" KOBU_MQTT_API int32_t KOBU_MqttDestroy(KOBU_Mqtt *bridge) {
    if (bridge == nullptr) return KOBU_MQTT_OK;
    KOBU_Mqtt *b = bridge;
    kobu::SigpipeGuard guard(b->url.tls);
    b->closing = true;
    auto linger = std::chrono::milliseconds(b->options.lingerMs);
    // What the bridge holds first, then "gone" (each waits at most lingerMs),
    // then a clean DISCONNECT so that the broker drops the will.
    auto until = MqttClock::now() + linger;
    while (b->online && !b->inflight.empty() && MqttClock::now() < until) {
        kobu::SocketRound(b, 10, true);
        for (MappedChannel *mc : b->channels) {
            if (mc->output) kobu::PumpOutput(mc);
        }
    }
    int mid = 0;
    if (b->online && kobu::PublishStatus(b, "gone", &mid)) {
        until = MqttClock::now() + linger;
        while (b->online && b->inflight.count(mid) != 0 && MqttClock::now() < until) kobu::SocketRound(b, 10, true);
    }
    if (mosquitto_socket(b->mosq) >= 0) {
        mosquitto_disconnect_v5(b->mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        until = MqttClock::now() + kobu::kDisconnectWait;
        while (mosquitto_socket(b->mosq) >= 0 && MqttClock::now() < until) kobu::SocketRound(b, 10, false);
    }
    kobu::Free(b);
    return KOBU_MQTT_OK;
}

extern "C" KOBU_MQTT_API int32_t KOBU_MqttPoll(KOBU_Mqtt *bridge, int32_t timeoutMs) {
    if (bridge == nullptr) return KOBU_MQTT_EARG;
    KOBU_Mqtt *b = bridge;
    kobu::SigpipeGuard guard(b->url.tls);
    try {
        kobu::TryReconnect(b);
        auto now = MqttClock::now();
        int32_t rc = KOBU_MQTT_OK;
        if (mosquitto_socket(b->mosq) < 0) {
            kobu::IdleWait(b, timeoutMs);
        } else if (timeoutMs != 0 || now - b->lastSocketRound >= kobu::kSocketInterval) {
            b->lastSocketRound = now;
            rc = kobu::SocketRound(b, timeoutMs, !b->online || !kobu::QueuesFull(b));
        }
        if (b->online) kobu::AnnounceOwed(b);
        for (MappedChannel *mc : b->channels) {
            if (mc->output) kobu::PumpOutput(mc);
        }
        if (b->online && !b->statusPending) {
            kobu::RoundCork cork(b);
            for (size_t i = 0; i < b->channels.size() && b->online; ++i) {
                if (!b->channels[i]->output) kobu::PumpInput(b, b->channels[i]);
            }
        }
        return rc;
    } catch (const std::bad_alloc &) {
        return KOBU_MQTT_ENOMEM;
    }
}

extern "C" KOBU_MQTT_API int32_t KOBU_MqttGetStatus(KOBU_Mqtt *bridge, KOBU_MqttStatus *status) {
    if (bridge == nullptr || status == nullptr) return KOBU_MQTT_EARG;
    *status = KOBU_MqttStatus{};
    status->connected = bridge->online ? 1 : 0;
    status->sessionPresent = bridge->sessionPresent ? 1 : 0;
    status->connects = bridge->connects;
    status->lastRefusal = bridge->lastRefusal;
    status->inflightMessages = static_cast<uint32_t>(bridge->inflight.size());
    status->inflightBytes = bridge->inflightBytes;
    std::memcpy(status->session, bridge->session, sizeof status->session);
    return KOBU_MQTT_OK;
}

extern "C" KOBU_MQTT_API uint32_t KOBU_MqttVersion(uint32_t *mosquitto) {
    if (mosquitto != nullptr) {
        int major = 0, minor = 0, revision = 0;
        mosquitto_lib_version(&major, &minor, &revision);
        *mosquitto = static_cast<uint32_t>(major * 10000 + minor * 100 + revision);
    }
    return KOBU_MQTT_VERSION_NUMBER;
}
