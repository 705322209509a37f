// kobu-log record-mqtt: subscribes to PREFIX/#, learns channels from their info, and appends every new up message to a record file.
#include "log/mqtt_record.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log/mqtt_lab.h"
#include "log/record.h"

namespace kobulog {

const char kRecordMqttUsage[] =
    "kobu-log record-mqtt URL OUT.kob [--duration S] [--count N] [--mqtt-auth FILE] [--mqtt-ca FILE]\n"
    "  Records a lab's boards from an MQTT broker: subscribes to PREFIX/# of URL\n"
    "  (mqtt://HOST[:PORT]/PREFIX, or mqtts:// for TLS; MQTT 5, QoS 1), learns every channel\n"
    "  from its retained info and appends each up message to OUT.kob, a record file that\n"
    "  the other commands read. Each (board, processor) gets a ProcID of its own in the file\n"
    "  (1, 2, ... in order of first appearance, at most 65535), named in OUT.kob.boards.\n"
    "  Messages whose sequence number is not above the last of their channel's session are\n"
    "  dropped as duplicates; a jump counts as a gap. A lost connection is reconnected in\n"
    "  the same session. Ends at Ctrl-C or SIGTERM, after --duration seconds or --count\n"
    "  messages, and prints one line: messages, duplicates, gaps and refusals.\n"
    "  Credentials from KOBU_MQTT_USER and KOBU_MQTT_PASSWORD, or from --mqtt-auth FILE\n"
    "  (first line user:password, mode 0600); --mqtt-ca FILE names the CA for mqtts://\n"
    "  (the system's CAs without it).\n"
    "  Exit code 0 when nothing was lost or refused; 1 OUT.kob or its side table cannot be\n"
    "  written; 2 bad usage; 4 messages were lost (a gap); 5 messages were refused (a bad\n"
    "  info or frame, or a processor beyond 65535), the first 20 named on standard error; 6 the\n"
    "  broker cannot be reached or refused the connection.\n";

namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr uint32_t kSessionExpirySeconds = 600;  // the broker keeps our queue this long across a lost link
constexpr int kReceiveMaximum = 1000;            // QoS 1 messages the broker may have in flight to us
constexpr unsigned kRefusalLines = 20;           // refusals named one by one; further ones are counted
constexpr double kTableEverySeconds = 0.5;       // the side table is rewritten at most this often

volatile std::sig_atomic_t gStopSignal = 0;

void OnStopSignal(int signal) { gStopSignal = signal; }

// ---- the record file ----------------------------------------------------------------

// The record file, appended in whole messages only: pending holds whole
// messages, written with one write() loop; a failed write is cut back to
// the last whole message on disk.
struct RecordOut {
    int fd = -1;
    std::string path;
    uint64_t size = 0;              // bytes on disk, all of them whole messages
    std::vector<uint8_t> pending;   // whole messages not yet written
    std::string problem;            // why writing failed
};

// Creates or empties path and writes the version word. False with
// out.problem set, no descriptor left open.
bool OpenRecordOut(RecordOut &out, const std::string &path) {
    out.path = path;
    out.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out.fd < 0) {
        out.problem = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    out.pending = {2, 0, 0, 0};
    return true;
}

// Adds one whole message (header and payload) to what is pending; length
// is at most kMaxRecordPayload (DecodeUpMessage saw to it).
void AppendRecord(RecordOut &out, uint16_t procId, uint32_t chan, const uint8_t *payload, size_t length) {
    uint16_t count = static_cast<uint16_t>(length + kHeaderSize);  // length <= kMaxRecordPayload
    uint8_t header[kHeaderSize] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8),
                                   static_cast<uint8_t>(procId), static_cast<uint8_t>(procId >> 8),
                                   static_cast<uint8_t>(chan),  static_cast<uint8_t>(chan >> 8),
                                   static_cast<uint8_t>(chan >> 16), static_cast<uint8_t>(chan >> 24)};
    out.pending.insert(out.pending.end(), header, header + kHeaderSize);
    out.pending.insert(out.pending.end(), payload, payload + length);
}

// Writes what is pending. False with out.problem set; the file is then cut
// back to its size before this call, so it still ends after a whole message.
bool FlushRecordOut(RecordOut &out) {
    size_t done = 0;
    while (done < out.pending.size()) {
        ssize_t n = write(out.fd, out.pending.data() + done, out.pending.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out.problem = "cannot write " + out.path + ": " + strerror(n < 0 ? errno : ENOSPC);
            if (ftruncate(out.fd, static_cast<off_t>(out.size)) == 0) lseek(out.fd, static_cast<off_t>(out.size), SEEK_SET);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    out.size += out.pending.size();
    out.pending.clear();
    return true;
}

// Writes the side table beside the record file: a temporary file renamed
// over it, so a reader sees the old table or the new one. False with
// *problem set; the old table stays.
bool WriteSideTable(const Lab &lab, const std::string &path, std::string *problem) {
    std::string text = SideTableText(lab);
    std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    int saved = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        *problem = "cannot write " + path + ": " + strerror(saved);
        unlink(temp.c_str());
    }
    return ok;
}

// ---- the session -----------------------------------------------------------------------

struct Recorder {
    MqttUrl url;
    std::string outPath;
    double duration = 0;           // seconds; 0: no limit
    uint64_t count = 0;            // messages; 0: no limit
    Lab lab;
    RecordOut out;
    uint64_t recorded = 0;         // messages appended
    uint64_t refused = 0;          // messages refused
    uint64_t refusalLines = 0;     // refusals named on standard error
    bool connected = false;        // CONNACK taken and not lost since
    bool subscribed = false;       // the first SUBACK came
    int refusedConnection = -1;    // the CONNACK reason when the broker said no
    bool stopping = false;         // an end condition was met
    bool procLimitSaid = false;    // the line about processors past 65535 was printed
};

// Counts a refused message and names it, up to kRefusalLines lines (then
// one line saying that further ones are only counted).
void Refuse(Recorder &r, const std::string &topic, const std::string &problem) {
    if (r.refusalLines < kRefusalLines)
        fprintf(stderr, "kobu-log record-mqtt: refused a message on %s: %s\n", topic.c_str(), problem.c_str());
    else if (r.refusalLines == kRefusalLines)
        fprintf(stderr, "kobu-log record-mqtt: further refusals are counted, not named\n");
    ++r.refusalLines;
    ++r.refused;
}

// The value of the single "seq" user property, or null; *twice set when
// several were given.
const char *SeqProperty(const mosquitto_property *props, std::string &value, bool *twice) {
    const char *found = nullptr;
    *twice = false;
    bool skip = false;
    char *name = nullptr;
    char *text = nullptr;
    for (const mosquitto_property *p = props;
         (p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &text, skip)) != nullptr;
         skip = true) {
        if (name != nullptr && strcmp(name, "seq") == 0) {
            if (found != nullptr) *twice = true;
            value = text != nullptr ? text : "";
            found = value.c_str();
        }
        free(name);
        free(text);
        name = text = nullptr;
    }
    return found;
}

// Takes one message of PREFIX/#: an info teaches a channel, an up message
// of a known channel is judged by its seq and appended whole to the pending
// records; anything malformed is refused with a line and nothing else
// changes. Status, to-target and foreign topics are passed over.
void OnMessage(struct mosquitto *, void *context, const struct mosquitto_message *msg, const mosquitto_property *props) {
    Recorder &r = *static_cast<Recorder *>(context);
    if (msg->topic == nullptr || r.stopping) return;
    std::string topic = msg->topic;
    TopicParts parts = ClassifyTopic(r.url.prefix, topic);
    const uint8_t *data = static_cast<const uint8_t *>(msg->payload);
    size_t length = msg->payloadlen > 0 ? static_cast<size_t>(msg->payloadlen) : 0;
    std::string problem;
    if (parts.kind == TopicKind::kInfo) {
        if (length == 0) return;  // a retained info cleared by its publisher
        ChannelInfo info;
        if (!ParseChannelInfo(data, length, &info, &problem)) {
            Refuse(r, topic, problem);
            return;
        }
        LearnResult learned = LabLearnInfo(r.lab, parts, info, msg->retain, &problem);
        if (learned == LearnResult::kRefused) Refuse(r, topic, problem);
        if (learned == LearnResult::kNoProcId) {
            // One line for the whole lot: a lab past the limit would otherwise name every further channel.
            if (!r.procLimitSaid) fprintf(stderr, "kobu-log record-mqtt: %s\n", problem.c_str());
            r.procLimitSaid = true;
            ++r.refused;
        }
        return;
    }
    if (parts.kind != TopicKind::kData) return;  // status, to-target and other topics are not recorded
    LabChannel *ch = LabFindChannel(r.lab, parts.key);
    if (ch == nullptr && r.lab.unrecorded.count(parts.key)) {
        ++r.refused;  // a channel of a processor past the limit, already said
        return;
    }
    if (ch == nullptr) {
        Refuse(r, topic, "no info names this channel");
        return;
    }
    if (!ch->info.up) {
        Refuse(r, topic, "its info says it is a down channel");
        return;
    }
    std::string seqText;
    bool twice = false;
    const char *seqProperty = SeqProperty(props, seqText, &twice);
    UpMessage m;
    if (twice) {
        Refuse(r, topic, "more than one seq property");
        return;
    }
    if (!DecodeUpMessage(ch->info, data, length, seqProperty, &m, &problem)) {
        Refuse(r, topic, problem);
        return;
    }
    if (!LabAcceptSeq(r.lab, *ch, m.seq)) return;
    AppendRecord(r.out, ch->procId, ch->info.address, m.payload, m.length);
    ++r.recorded;
    if (r.count > 0 && r.recorded >= r.count) r.stopping = true;
}

// CONNACK: a refusal is kept for the caller; otherwise subscribes to
// PREFIX/# unless the broker kept our session (and with it the subscription).
void OnConnect(struct mosquitto *mosq, void *context, int reason, int flags, const mosquitto_property *) {
    Recorder &r = *static_cast<Recorder *>(context);
    if (reason != 0) {
        r.refusedConnection = reason;
        return;
    }
    r.connected = true;
    // A session the broker kept still holds the subscription and its queue.
    bool sessionPresent = (flags & 1) != 0;
    if (!sessionPresent || !r.subscribed) {
        std::string filter = r.url.prefix + "/#";
        int rc = mosquitto_subscribe_v5(mosq, nullptr, filter.c_str(), 1, 0, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            fprintf(stderr, "kobu-log record-mqtt: cannot subscribe to %s: %s\n", filter.c_str(), mosquitto_strerror(rc));
    }
}

// SUBACK: the first one is announced with the line callers wait for; a
// refused subscription is kept as a refused connection.
void OnSubscribe(struct mosquitto *, void *context, int, int count, const int *granted, const mosquitto_property *) {
    Recorder &r = *static_cast<Recorder *>(context);
    if (count < 1 || granted[0] > 2) {
        fprintf(stderr, "kobu-log record-mqtt: the broker refused the subscription to %s/#\n", r.url.prefix.c_str());
        r.refusedConnection = count < 1 ? MQTT_RC_UNSPECIFIED : granted[0];
        return;
    }
    if (!r.subscribed)
        fprintf(stderr, "kobu-log record-mqtt: recording %s/# from %s:%d into %s\n", r.url.prefix.c_str(),
                r.url.host.c_str(), r.url.port, r.outPath.c_str());
    r.subscribed = true;
}

// The connection went, by our DISCONNECT or otherwise.
void OnDisconnect(struct mosquitto *, void *context, int, const mosquitto_property *) {
    static_cast<Recorder *>(context)->connected = false;
}

// ---- options ---------------------------------------------------------------------------

struct RecordOptions {
    std::string url;
    std::string out;
    double duration = 0;
    uint64_t count = 0;
    const char *authFile = nullptr;
    const char *caFile = nullptr;
};

// Returns -1 to go on, else the exit code (0 after --help).
int ParseRecordOptions(int argc, char **argv, RecordOptions *o) {
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--help" || a == "-h") {
            fputs(kRecordMqttUsage, stdout);
            return 0;
        }
        if ((a == "--duration" || a == "--count" || a == "--mqtt-auth" || a == "--mqtt-ca") && v == nullptr) {
            fprintf(stderr, "kobu-log record-mqtt: %s needs a value\n", a.c_str());
            return kRecordMqttUsageError;
        }
        if (a == "--duration") {
            char *end = nullptr;
            o->duration = strtod(v, &end);
            if (end == v || *end != '\0' || !(o->duration > 0 && o->duration < 1e9)) {
                fprintf(stderr, "kobu-log record-mqtt: bad --duration %s (seconds above 0)\n", v);
                return kRecordMqttUsageError;
            }
            ++i;
        } else if (a == "--count") {
            if (!ParseSeq(v, &o->count)) {
                fprintf(stderr, "kobu-log record-mqtt: bad --count %s (a number from 1)\n", v);
                return kRecordMqttUsageError;
            }
            ++i;
        } else if (a == "--mqtt-auth") {
            o->authFile = v;
            ++i;
        } else if (a == "--mqtt-ca") {
            o->caFile = v;
            ++i;
        } else if (!a.empty() && a[0] != '-' && o->url.empty()) {
            o->url = a;
        } else if (!a.empty() && a[0] != '-' && o->out.empty()) {
            o->out = a;
        } else {
            fprintf(stderr, "kobu-log record-mqtt: bad argument %s\n%s", a.c_str(), kRecordMqttUsage);
            return kRecordMqttUsageError;
        }
    }
    if (o->out.empty()) {
        fprintf(stderr, "kobu-log record-mqtt: a URL and an output file are needed\n%s", kRecordMqttUsage);
        return kRecordMqttUsageError;
    }
    return -1;
}

// A client id of our own per run ("kobu-log-PID-RANDOM"), so the first
// connection starts a new session although clean start is off.
std::string ClientId() {
    uint32_t salt = 0;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || read(fd, &salt, sizeof salt) != static_cast<ssize_t>(sizeof salt))
        salt = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    if (fd >= 0) close(fd);
    char id[64];
    snprintf(id, sizeof id, "kobu-log-%ld-%08x", static_cast<long>(getpid()), salt);
    return id;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Sets up the client: MQTT 5, credentials, TLS, callbacks. Null with a line
// printed when libmosquitto refuses any of it.
struct mosquitto *NewClient(Recorder &r, const MqttCredentials &creds, const char *caFile) {
    // Clean start off from the first connection: mosquitto 2.0 does not keep a session that began with clean
    // start across its own restart, and the fresh id makes the first session new anyway.
    struct mosquitto *mosq = mosquitto_new(ClientId().c_str(), false, &r);
    if (mosq == nullptr) {
        fprintf(stderr, "kobu-log record-mqtt: cannot create an MQTT client: %s\n", strerror(errno));
        return nullptr;
    }
    int rc = mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_int_option(mosq, MOSQ_OPT_RECEIVE_MAXIMUM, kReceiveMaximum);
    if (rc == MOSQ_ERR_SUCCESS && creds.given)
        rc = mosquitto_username_pw_set(mosq, creds.user.c_str(), creds.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && r.url.tls) {
        if (caFile != nullptr) rc = mosquitto_tls_set(mosq, caFile, nullptr, nullptr, nullptr, nullptr);
        else rc = mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "kobu-log record-mqtt: cannot set up the MQTT client%s: %s\n",
                caFile != nullptr ? (std::string(" with --mqtt-ca ") + caFile).c_str() : "", mosquitto_strerror(rc));
        mosquitto_destroy(mosq);
        return nullptr;
    }
    mosquitto_connect_v5_callback_set(mosq, OnConnect);
    mosquitto_disconnect_v5_callback_set(mosq, OnDisconnect);
    mosquitto_message_v5_callback_set(mosq, OnMessage);
    mosquitto_subscribe_v5_callback_set(mosq, OnSubscribe);
    return mosq;
}

// Connects (a persistent session, kSessionExpirySeconds) and waits for the
// subscription. kRecordMqttDone when subscribed, else the exit code with a
// line printed.
int Connect(Recorder &r, struct mosquitto *mosq) {
    mosquitto_property *props = nullptr;
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, kSessionExpirySeconds);
    int rc = mosquitto_connect_bind_v5(mosq, r.url.host.c_str(), r.url.port, kKeepAliveSeconds, nullptr, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "kobu-log record-mqtt: cannot reach the broker at %s:%d: %s\n", r.url.host.c_str(),
                r.url.port, rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
        return kRecordMqttNoBroker;
    }
    auto start = std::chrono::steady_clock::now();
    while (!r.subscribed && gStopSignal == 0) {
        rc = mosquitto_loop(mosq, 100, 1);
        if (r.refusedConnection >= 0) {
            fprintf(stderr, "kobu-log record-mqtt: the broker at %s:%d refused: %s\n", r.url.host.c_str(), r.url.port,
                    mosquitto_reason_string(r.refusedConnection));
            return kRecordMqttNoBroker;
        }
        if (rc != MOSQ_ERR_SUCCESS || Seconds(start) > 10) {
            fprintf(stderr, "kobu-log record-mqtt: the broker at %s:%d did not take the connection: %s\n",
                    r.url.host.c_str(), r.url.port,
                    rc == MOSQ_ERR_SUCCESS ? "no answer in 10 s" : mosquitto_strerror(rc));
            return kRecordMqttNoBroker;
        }
    }
    return kRecordMqttDone;
}

// Sleeps up to seconds, in short steps, unless a stop signal comes.
void Pause(double seconds) {
    auto start = std::chrono::steady_clock::now();
    while (gStopSignal == 0 && Seconds(start) < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Receives until an end condition, reconnecting a lost connection with
// back-off, writing what came after every turn. kRecordMqttDone, or
// kRecordMqttWriteFailed or kRecordMqttNoBroker (the broker refused a
// reconnection) with a line printed.
int Receive(Recorder &r, struct mosquitto *mosq, const std::string &tablePath) {
    auto start = std::chrono::steady_clock::now();
    auto lastTable = start - std::chrono::seconds(1);
    double backoff = 0.1;
    bool lost = false;
    while (!r.stopping && gStopSignal == 0 && !(r.duration > 0 && Seconds(start) >= r.duration)) {
        int rc = mosquitto_loop(mosq, 100, 1);
        if (rc != MOSQ_ERR_SUCCESS && gStopSignal == 0) {
            if (!lost)
                fprintf(stderr, "kobu-log record-mqtt: lost the broker at %s:%d (%s): reconnecting\n",
                        r.url.host.c_str(), r.url.port, mosquitto_strerror(rc));
            lost = true;
            r.connected = false;
            Pause(backoff);
            backoff = backoff * 2 > 2.0 ? 2.0 : backoff * 2;
            if (mosquitto_reconnect(mosq) == MOSQ_ERR_SUCCESS) {
                lost = false;
                backoff = 0.1;
            }
        }
        if (r.refusedConnection >= 0) {
            fprintf(stderr, "kobu-log record-mqtt: the broker at %s:%d refused: %s\n", r.url.host.c_str(), r.url.port,
                    mosquitto_reason_string(r.refusedConnection));
            return kRecordMqttNoBroker;
        }
        if (!r.out.pending.empty() && !FlushRecordOut(r.out)) {
            fprintf(stderr, "kobu-log record-mqtt: %s\n", r.out.problem.c_str());
            return kRecordMqttWriteFailed;
        }
        if (r.lab.changed && Seconds(lastTable) >= kTableEverySeconds) {
            std::string problem;
            if (!WriteSideTable(r.lab, tablePath, &problem)) {
                fprintf(stderr, "kobu-log record-mqtt: %s\n", problem.c_str());
                return kRecordMqttWriteFailed;
            }
            r.lab.changed = false;
            lastTable = std::chrono::steady_clock::now();
        }
    }
    return kRecordMqttDone;
}

// Ends the session: the broker drops it (session expiry 0 on DISCONNECT).
void Disconnect(Recorder &r, struct mosquitto *mosq) {
    if (!r.connected) return;
    mosquitto_property *props = nullptr;
    mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 0);
    mosquitto_disconnect_v5(mosq, MQTT_RC_NORMAL_DISCONNECTION, props);
    mosquitto_property_free_all(&props);
    for (int i = 0; i < 10 && r.connected; ++i)
        if (mosquitto_loop(mosq, 50, 1) != MOSQ_ERR_SUCCESS) break;
}

}  // namespace

int RecordMqttMain(int argc, char **argv) {
    RecordOptions o;
    int rc = ParseRecordOptions(argc, argv, &o);
    if (rc >= 0) return rc;
    Recorder r;
    std::string problem;
    MqttCredentials creds;
    if (!ParseMqttUrl(o.url, &r.url, &problem) || !LoadMqttCredentials(o.authFile, &creds, &problem)) {
        fprintf(stderr, "kobu-log record-mqtt: %s\n", problem.c_str());
        return kRecordMqttUsageError;
    }
    r.outPath = o.out;
    r.duration = o.duration;
    r.count = o.count;
    std::string tablePath = o.out + ".boards";

    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    if (!OpenRecordOut(r.out, o.out) || !FlushRecordOut(r.out)) {
        fprintf(stderr, "kobu-log record-mqtt: %s\n", r.out.problem.c_str());
        if (r.out.fd >= 0) close(r.out.fd);
        return kRecordMqttWriteFailed;
    }
    if (!WriteSideTable(r.lab, tablePath, &problem)) {
        fprintf(stderr, "kobu-log record-mqtt: %s\n", problem.c_str());
        close(r.out.fd);
        return kRecordMqttWriteFailed;
    }
    mosquitto_lib_init();
    struct mosquitto *mosq = NewClient(r, creds, o.caFile);
    int result = mosq == nullptr ? kRecordMqttUsageError : Connect(r, mosq);
    if (result == kRecordMqttDone) result = Receive(r, mosq, tablePath);
    if (mosq != nullptr) {
        Disconnect(r, mosq);
        mosquitto_destroy(mosq);
    }
    mosquitto_lib_cleanup();

    bool written = FlushRecordOut(r.out);
    if (!written) fprintf(stderr, "kobu-log record-mqtt: %s\n", r.out.problem.c_str());
    if (fsync(r.out.fd) != 0 && written) {
        fprintf(stderr, "kobu-log record-mqtt: cannot write %s: %s\n", r.out.path.c_str(), strerror(errno));
        written = false;
    }
    close(r.out.fd);
    if (!WriteSideTable(r.lab, tablePath, &problem)) {
        fprintf(stderr, "kobu-log record-mqtt: %s\n", problem.c_str());
        written = false;
    }
    fprintf(stderr,
            "kobu-log record-mqtt: %" PRIu64 " messages of %zu channels of %zu processors recorded in %s; %" PRIu64
            " duplicates dropped; %" PRIu64 " messages missing in %" PRIu64 " gaps%s%s%s; %" PRIu64 " refused\n",
            r.recorded, r.lab.channels.size(), r.lab.procs.size(), r.outPath.c_str(), r.lab.duplicates,
            r.lab.missing, r.lab.gaps, r.lab.gaps ? " (first: " : "", r.lab.firstGap.c_str(), r.lab.gaps ? ")" : "",
            r.refused);
    if (result != kRecordMqttDone) return result;
    if (!written) return kRecordMqttWriteFailed;
    if (r.lab.gaps > 0) return kRecordMqttLost;
    if (r.refused > 0) return kRecordMqttRefused;
    return kRecordMqttDone;
}

}  // namespace kobulog
