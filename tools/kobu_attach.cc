// kobu_attach.cc - kobu-attach: follows a running target's channels through its GDB server, records and serves them.
//
// The tool is the debugger host and the host applications of one session on
// libkobu.so, with libkobu-gdb as the processor's emulator driver: it
// attaches, enables the processor before the first poll, reads every
// message through one "ALL" input channel (so that channels the firmware
// never announced are seen too), shows them, keeps the record file's
// companion index, serves the channels on TCP and sends standard input to an
// output channel. Ctrl-C or --duration detaches and leaves the target running.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "attach/session.h"
#include "kobu.h"
#include "kobu_gdb.h"
#include "kobu_serve.h"

namespace {

volatile sig_atomic_t gStop = 0;

void OnSignal(int) { gStop = 1; }


std::string OneLine(const char *text) {
    std::string s = text ? text : "";
    for (char &c : s)
        if (c == '\n' || c == '\r') c = ' ';
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

bool Contains(const char *text, const char *what) { return text && std::strstr(text, what) != nullptr; }

void OnAlert(const char *title, const char *text, void *context) {
    Session *s = (Session *)context;
    ++s->alerts;
    DisplayNote(&s->display, "alert", OneLine(title) + ": " + OneLine(text));
}

// Reads and drops every message the ALL channel has now. After a target
// reset or a new attach the server hands the messages it still holds out
// again (retagged, or from the record file's start), all of them shown
// already: nothing of the new run has been handed over yet.
void DiscardAvailable(Session *s) {
    uint32_t length = 0;
    uint64_t dropped = 0;
    while (s->all && KOBU_GetMsgLength(s->all, &length) == 0) {
        if (s->buffer.size() < length) s->buffer.resize(length);
        int32_t got = 0;
        if (length == 0) KOBU_GotoNextMsg(s->all);
        else if (KOBU_Read(s->all, (int32_t)length, s->buffer.data(), &got) != 0) break;
        ++dropped;
    }
    (void)dropped;
}

void OnTargetEvent(KOBU_GdbDriver *driver, int32_t event, void *context) {
    Session *s = (Session *)context;
    if (event == KOBU_GDB_EVENT_RESET) {
        ++s->resets;
        s->droppedKnown = false;  // a new run counts its drops from 0
        KOBU_OnEvent(s->hpid, KOBU_EVENT_RESET);
        DiscardAvailable(s);
        KOBU_GdbStatistics st;
        KOBU_GdbStats(driver, &st);
        DisplayNote(&s->display, "info", "the target was reset (boot count " + std::to_string(st.bootCount) + ")");
    } else if (event == KOBU_GDB_EVENT_HALTED) {
        // The stop reply of the halt the server made when we connected is no news.
        KOBU_GdbStatistics st;
        if (KOBU_GdbStats(driver, &st) == KOBU_GDB_OK && st.polls == 0) return;
        DisplayNote(&s->display, "info", "the target stopped on its own (breakpoint or fault); it stays halted");
    } else if (event == KOBU_GDB_EVENT_EXITED) {
        DisplayNote(&s->display, "info", "the GDB server reports that the program exited");
    }
}

// The class of a failed attach, from the driver's code, with its one line.
int AttachFailure(int32_t rc, const char *why, std::string *message) {
    std::string w = OneLine(why);
    switch (rc) {
    case KOBU_GDB_ECONNECT: *message = "nothing listens at the address: " + w; return kExitNoListener;
    case KOBU_GDB_ETIMEOUT: *message = "the GDB server does not answer: " + w; return kExitNoAnswer;
    case KOBU_GDB_ENOTGDB: *message = "not a GDB server: " + w; return kExitNotGdb;
    case KOBU_GDB_EVERSION:
        *message = "the control block is of another version than this host's (1): " + w;
        return kExitBlockVersion;
    case KOBU_GDB_ENOBLOCK: *message = "no control block found: " + w; return kExitNoBlock;
    case KOBU_GDB_EARG: *message = w; return kExitUsage;
    default: *message = w.empty() ? "attach failed" : w; return kExitFailure;
    }
}

AttachChannel *FindChannel(Session *s, uint32_t address) {
    for (auto &c : s->channels)
        if (c.address == address) return &c;
    return nullptr;
}

// A channel by the name the firmware gave it, or by an address expression.
bool ChannelAddress(Session *s, const std::string &where, uint32_t *address, std::string *error) {
    for (auto &c : s->channels)
        if (c.name == where) return *address = c.address, true;
    return ResolveAddress(where, s->elf, address, error);
}

std::string DefaultName(uint32_t address) {
    char b[24];
    std::snprintf(b, sizeof b, "chan-0x%08x", address);
    return b;
}

// The channel at address, added (named by its address) when there is none.
AttachChannel *ChannelAt(Session *s, uint32_t address) {
    if (AttachChannel *c = FindChannel(s, address)) return c;
    s->channels.push_back(AttachChannel{});
    AttachChannel *c = &s->channels.back();
    c->address = address;
    c->name = DefaultName(address);
    return c;
}

// The channel an option names (a name of the firmware's or an address),
// added when the block has none at that address. Null, with the session
// detached and message set, when the option names nothing.
AttachChannel *NamedChannel(Session *s, const std::string &where, const char *option, std::string *message) {
    uint32_t address;
    std::string error;
    if (!ChannelAddress(s, where, &address, &error)) {
        *message = std::string(option) + ": " + error;
        KOBU_GdbDetach(s->gdb);
        s->gdb = nullptr;
        return nullptr;
    }
    return ChannelAt(s, address);
}

// Serves one channel on TCP (the next port of the range, or its old one after
// a reconnect). Input channels get a handle of their own; output channels
// share theirs with standard input. False with a note on failure.
bool ServeOne(Session *s, AttachChannel *c, uint16_t port) {
    if (c->handle == nullptr) {
        int32_t rc = KOBU_OpenChannel(s->hpid, c->direction ? KOBU_CHANNEL_OUTPUT : KOBU_CHANNEL_INPUT, c->name.c_str(),
                                      c->address, &c->handle, KOBU_LITTLE_ENDIAN);
        if (rc != 0) {
            DisplayNote(&s->display, "error", "cannot open channel " + c->name + " to serve it (" + std::to_string(rc) + ")");
            return false;
        }
    }
    uint16_t bound = 0;
    std::string where = s->opt.serveUnix.empty() ? "port " + std::to_string(port) : s->opt.serveUnix + "." + c->name;
    int32_t rc = s->opt.serveUnix.empty()
                     ? KOBU_ServeChannel(s->server, s->hpid, c->handle, c->name.c_str(), port, 0, &bound)
                     : KOBU_ServeChannelUnix(s->server, s->hpid, c->handle, c->name.c_str(), where.c_str(), 0);
    if (rc != KOBU_SERVE_OK) {
        DisplayNote(&s->display, "error", "cannot serve " + c->name + " on " + where + ": " +
                                              (rc == KOBU_SERVE_ESYSTEM ? std::strerror(errno) : std::to_string(rc)));
        return false;
    }
    c->served = true;
    c->port = bound;
    if (s->opt.serveUnix.empty())
        std::fprintf(stderr, "serving %s (%s) on 127.0.0.1:%u\n", c->name.c_str(),
                     c->direction ? "to the target" : "from the target", bound);
    else
        std::fprintf(stderr, "serving %s (%s) on unix:%s\n", c->name.c_str(),
                     c->direction ? "to the target" : "from the target", where.c_str());
    return true;
}

// Maps one channel to the MQTT bridge: an input channel gets a handle of its
// own, an output channel shares its handle with standard input and serving.
// The topic is said once on standard error. False with a note on failure.
bool PublishOne(Session *s, AttachChannel *c) {
    void **handle = c->direction ? &c->handle : &c->published;
    if (*handle == nullptr &&
        KOBU_OpenChannel(s->hpid, c->direction ? KOBU_CHANNEL_OUTPUT : KOBU_CHANNEL_INPUT, c->name.c_str(),
                         c->address, handle, KOBU_LITTLE_ENDIAN) != 0) {
        DisplayNote(&s->display, "error", "cannot open channel " + c->name + " to publish it");
        return false;
    }
    int32_t rc = KOBU_MqttChannel(s->bridge, s->hpid, *handle, c->name.c_str(), c->address);
    if (rc != KOBU_MQTT_OK) {
        DisplayNote(&s->display, "error", "cannot publish " + c->name + " (" + std::to_string(rc) + ")");
        return false;
    }
    bool first = !c->mapped;
    c->mapped = true;
    char topic[1024];
    if (first && KOBU_MqttTopic(s->bridge, *handle, topic, sizeof topic) == KOBU_MQTT_OK)
        std::fprintf(stderr, "publishing %s (%s) on %s\n", c->name.c_str(),
                     c->direction ? "to the target" : "from the target", topic);
    return true;
}

uint16_t NextPort(Session *s, size_t index) {
    if (s->opt.servePort == 0) return 0;
    uint32_t p = (uint32_t)s->opt.servePort + (uint32_t)index;
    return p > 65535 ? 0 : (uint16_t)p;
}

// Attaches the driver and sets the session up: channels, ALL reader,
// standard input's channel, served ports. Returns 0, or an exit code with
// *message set; on failure nothing stays attached.
int Attach(Session *s, bool again, std::string *message) {
    const AttachOptions &o = s->opt;
    KOBU_GdbOptions g;
    KOBU_GdbDefaults(&g);
    g.access = o.running ? KOBU_GDB_RUNNING : KOBU_GDB_HALT;
    g.transport = o.transport;
    g.resume = o.halted ? 0 : 1;
    g.timeoutMs = o.timeoutMs;
    g.onEvent = OnTargetEvent;
    g.context = s;
    g.boardName = "kobu-attach";
    g.cpuName = o.gdb.c_str();
    std::string error;
    if (o.haveScan) {
        g.ramStart = o.scanStart;
        g.ramLength = o.scanLength;
    } else if (s->elf.ramLength) {
        g.ramStart = s->elf.ramStart;
        g.ramLength = s->elf.ramLength;
    }
    if (o.haveMailbox) {
        for (int i = 0; i < 3; ++i)
            if (!ResolveAddress(o.mailbox[i], s->elf, &g.mailbox[i], &error) || g.mailbox[i] == 0) {
                *message = "--mailbox: " + (error.empty() ? std::string("address 0") : error);
                return kExitUsage;
            }
    } else if (s->elf.loaded) {
        auto it = s->elf.symbols.find("kobu_cb");
        if (it != s->elf.symbols.end()) g.controlBlock = it->second;
        else if (g.ramLength == 0) {
            *message = "no control block found: " + o.elf + " has no symbol kobu_cb and no writable section to scan";
            return kExitNoBlock;
        }
    }
    int32_t rc = KOBU_GdbAttach(s->hpid, o.gdb.c_str(), &g, &s->gdb);
    if (rc != KOBU_GDB_OK) return AttachFailure(rc, KOBU_GdbLastError(), message);

    // Words the user asked for go in before anything moves.
    for (const auto &w : o.writes) {
        uint32_t at;
        uint8_t bytes[4] = {(uint8_t)w.value, (uint8_t)(w.value >> 8), (uint8_t)(w.value >> 16), (uint8_t)(w.value >> 24)};
        if (!ResolveAddress(w.where, s->elf, &at, &error)) {
            *message = "--write: " + error;
            KOBU_GdbDetach(s->gdb);
            s->gdb = nullptr;
            return kExitUsage;
        }
        if (KOBU_GdbWriteMemory(s->gdb, at, bytes, 4) != KOBU_GDB_OK) {
            *message = "--write " + w.where + ": " + OneLine(KOBU_GdbError(s->gdb));
            KOBU_GdbDetach(s->gdb);
            s->gdb = nullptr;
            return kExitFailure;
        }
    }

    if (!again) {
        uint32_t count = 0;
        KOBU_GdbChannelCount(s->gdb, &count);
        for (uint32_t i = 0; i < count; ++i) {
            KOBU_GdbChannel gc;
            if (KOBU_GdbChannelAt(s->gdb, i, &gc) != KOBU_GDB_OK) continue;
            AttachChannel c;
            c.address = gc.address;
            c.direction = gc.direction & 1u;
            c.format = gc.format < 8 ? (int)gc.format : 0;
            c.name = gc.name[0] ? gc.name : DefaultName(gc.address);
            s->channels.push_back(c);
        }
        for (const auto &arg : o.channels) {
            AttachChannel *c = NamedChannel(s, arg.where, "--channel", message);
            if (c == nullptr) return kExitUsage;
            if (!arg.name.empty()) c->name = arg.name;
            if (arg.format >= 0) c->format = arg.format;
        }
        if (!o.input.empty()) {
            AttachChannel *c = NamedChannel(s, o.input, "--input", message);
            if (c == nullptr) return kExitUsage;
            c->direction = 1;
            s->inputIndex = (int)(c - s->channels.data());
        }
    }

    // Enabled before the first poll: every message of the processor counts.
    rc = KOBU_Enable(s->hpid);
    if (rc != 0) {
        const char *why = KOBU_GetErrStr();
        *message = "the KOBU server refused to enable the processor (" + std::to_string(rc) + ")" +
                   (why ? ": " + OneLine(why) : std::string());
        KOBU_GdbDetach(s->gdb);
        s->gdb = nullptr;
        KOBU_Quit(s->hpid);
        return o.memoryMode ? kExitFailure : kExitRecordPath;
    }
    KOBU_OnEvent(s->hpid, KOBU_EVENT_RUNNING);
    if (KOBU_OpenChannel(s->hpid, KOBU_CHANNEL_INPUT, "ALL", 0, &s->all, KOBU_LITTLE_ENDIAN) != 0) {
        *message = "the KOBU server refused the reading channel";
        KOBU_Disable(s->hpid);
        KOBU_GdbDetach(s->gdb);
        s->gdb = nullptr;
        return kExitFailure;
    }
    if (again) DiscardAvailable(s);
    if (s->inputIndex >= 0) {
        AttachChannel &c = s->channels[(size_t)s->inputIndex];
        if (KOBU_OpenChannel(s->hpid, KOBU_CHANNEL_OUTPUT, c.name.c_str(), c.address, &c.handle, KOBU_LITTLE_ENDIAN) != 0) {
            *message = "the KOBU server refused the output channel " + c.name;
            KOBU_Disable(s->hpid);
            KOBU_GdbDetach(s->gdb);
            s->gdb = nullptr;
            return kExitFailure;
        }
    }
    if (o.serve) {
        for (size_t i = 0; i < s->channels.size(); ++i) {
            AttachChannel &c = s->channels[i];
            if (!ServeOne(s, &c, again ? c.port : NextPort(s, i)) && !again) {
                *message = "cannot serve channel " + c.name;
                return kExitFailure;
            }
        }
    }
    if (s->bridge) {
        for (auto &c : s->channels) {
            if (!PublishOne(s, &c) && !again) {
                *message = "cannot publish channel " + c.name;
                return kExitFailure;
            }
        }
    }
    return 0;
}

// Undoes Attach: served ports, channels, the processor, the driver. The
// server (KOBU_Server) and the channel list stay for a later attach.
void Detach(Session *s) {
    for (auto &c : s->channels) {
        if (c.served && s->server) KOBU_ServeRemove(s->server, c.handle);
        c.served = false;
        // The bridge keeps the topics' seqs and what comes for them meanwhile.
        if (s->bridge) KOBU_MqttRemove(s->bridge, c.direction ? c.handle : c.published);
        if (c.published) KOBU_CloseChannel(c.published);
        c.published = nullptr;
        if (c.handle) KOBU_CloseChannel(c.handle);
        c.handle = nullptr;
    }
    if (s->all) KOBU_CloseChannel(s->all);
    s->all = nullptr;
    KOBU_Disable(s->hpid);
    if (s->gdb) KOBU_GdbDetach(s->gdb);
    s->gdb = nullptr;
}

// Every message the ALL channel holds, shown and counted; a channel never
// seen before is added (and served).
void ReadMessages(Session *s, uint64_t nowNs) {
    if (s->all == nullptr) return;
    uint32_t length = 0;
    while (KOBU_GetMsgLength(s->all, &length) == 0) {
        uint32_t first = 0, address = 0;
        KOBU_GetMsgChannel(s->all, &first, &address);
        if (s->buffer.size() < length) s->buffer.resize(length);
        int32_t got = 0;
        if (length == 0) {
            KOBU_GotoNextMsg(s->all);
        } else if (KOBU_Read(s->all, (int32_t)length, s->buffer.data(), &got) != 0 || got != (int32_t)length) {
            DisplayNote(&s->display, "error", "a message could not be read whole from the server");
            break;
        }
        AttachChannel *c = FindChannel(s, address);
        if (c == nullptr) {
            c = ChannelAt(s, address);
            DisplayNote(&s->display, "info", "messages on channel 0x" + DefaultName(address).substr(7) + ", shown as " +
                                                 c->name);
            if (s->opt.serve) ServeOne(s, c, NextPort(s, s->channels.size() - 1));
            if (s->bridge) PublishOne(s, c);
        }
        DisplayMessage(&s->display, c, nowNs, s->buffer.data(), (uint32_t)got);
    }
}

// The server's error queue: every entry shown, losses and pauses counted.
void DrainErrors(Session *s) {
    while (const char *e = KOBU_GetErrStr()) {
        std::string text = OneLine(e);
        if (Contains(e, "Data Loss Imminent") || Contains(e, "Incoming data has been lost")) ++s->lossReports;
        if (Contains(e, "Data Flow has been paused")) ++s->pauses;
        else if (Contains(e, "Data Flow has resumed")) ++s->resumes;
        else if (!Contains(e, "KOBU has been reset")) ++s->serverErrors;
        DisplayNote(&s->display, "server", text);
    }
}

// The target library's drops since attach, from the control block's counter.
void CountDrops(Session *s) {
    KOBU_GdbStatistics st;
    if (s->gdb == nullptr || KOBU_GdbStats(s->gdb, &st) != KOBU_GDB_OK || st.polls == 0) return;
    uint32_t control = 0;
    KOBU_GdbControlBlock(s->gdb, &control);
    if (control == 0) return;
    if (s->droppedKnown) s->targetDropped += (uint32_t)(st.targetDropped - s->lastDropped);
    s->lastDropped = st.targetDropped;
    s->droppedKnown = true;
}

void FollowIndex(Session *s, uint64_t nowNs) {
    if (s->opt.memoryMode) return;
    if (RecordIndexCatchUp(&s->index, nowNs) < 0 && !s->indexReported) {
        s->indexReported = true;
        DisplayNote(&s->display, "error", "record index: " + s->index.error);
    }
}

void UpdateHeader(Session *s, const char *state) {
    uint32_t transport = 0;
    if (s->gdb) KOBU_GdbTransport(s->gdb, &transport);
    std::string h = "kobu-attach " + s->opt.gdb + "  " + state;
    if (s->gdb) h += transport == KOBU_GDB_TRANSPORT_RING ? "  ring" : "  mailbox";
    h += s->opt.memoryMode ? "  memory" : "  recording " + s->opt.record;
    h += "  Ctrl-C detaches";
    s->display.header = h;
}

// Sleeps up to ms, waking early on a signal.
void Nap(int ms) {
    for (int i = 0; i < ms / 10 && !gStop; ++i) usleep(10000);
}

}  // namespace

int main(int argc, char **argv) {
    Session session;
    Session *s = &session;
    int parsed = ParseAttachOptions(argc, argv, &s->opt);
    if (parsed < 0) return 0;
    if (parsed != 0) return parsed;
    const AttachOptions &o = s->opt;
    std::string error;
    if (!o.elf.empty() && !LoadElfImage(o.elf, &s->elf, &error)) {
        std::fprintf(stderr, "kobu-attach: %s\n", error.c_str());
        return kExitUsage;
    }
    if (!o.memoryMode) {
        int fd = open(o.record.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            std::fprintf(stderr, "kobu-attach: the record file %s cannot be written: %s\n", o.record.c_str(),
                         std::strerror(errno));
            return kExitRecordPath;
        }
        close(fd);
        if (!RecordIndexOpen(&s->index, o.record, o.index)) {
            std::fprintf(stderr, "kobu-attach: the record index cannot be written: %s\n", s->index.error.c_str());
            return kExitRecordPath;
        }
    }
    DisplayInit(&s->display, isatty(STDOUT_FILENO) && !o.plain);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    KOBU_SetAlertHandler(OnAlert, s);
    HpidRecord *entry = nullptr;
    if (KOBU_Init("kobu-attach", o.gdb.c_str(), &s->hpid, &entry) != 0) {
        std::fprintf(stderr, "kobu-attach: the KOBU server refused the processor\n");
        return kExitFailure;
    }
    // Main buffers of 2048 bytes hold the longest message a target library
    // sends; memory mode (bit 0) or a record file written anew.
    int32_t cfg = KOBU_SetMainBufferConfig(s->hpid, 2048, 64, o.memoryMode ? 1u : 0u);
    if (cfg == 0 && !o.memoryMode) cfg = KOBU_SetLogFileConfig(s->hpid, o.record.c_str(), -1, 0, 2);
    if (cfg != 0) {
        const char *why = KOBU_GetErrStr();
        std::fprintf(stderr, "kobu-attach: the KOBU server refused the configuration%s%s\n", why ? ": " : "",
                     why ? OneLine(why).c_str() : "");
        return o.memoryMode ? kExitFailure : kExitRecordPath;
    }
    if (o.serve && KOBU_ServeCreate(nullptr, &s->server) != KOBU_SERVE_OK) {
        std::fprintf(stderr, "kobu-attach: the channel server cannot be made\n");
        KOBU_Quit(s->hpid);
        return kExitFailure;
    }
    bool usage = false;
    if (!o.publish.url.empty() && CreatePublisher(o.publish, "kobu-attach", &s->bridge, &usage) != KOBU_MQTT_OK) {
        // The line above (from the bridge) said why.
        KOBU_ServeDestroy(s->server);
        KOBU_Quit(s->hpid);
        return usage ? kExitUsage : kExitBroker;
    }
    s->startNs = RealtimeNs();
    std::string message;
    int rc = Attach(s, false, &message);
    if (rc != 0) {
        DrainErrors(s);
        std::fprintf(stderr, "kobu-attach: %s\n", message.c_str());
        KOBU_ServeDestroy(s->server);
        KOBU_MqttDestroy(s->bridge);
        RecordIndexClose(&s->index);
        KOBU_SetAlertHandler(nullptr, nullptr);
        KOBU_Quit(s->hpid);
        return rc;
    }
    uint32_t control = 0, transport = 0;
    KOBU_GdbControlBlock(s->gdb, &control);
    KOBU_GdbTransport(s->gdb, &transport);
    {
        char b[200];
        std::snprintf(b, sizeof b, "attached to %s: %s, %s transport, %zu channels", o.gdb.c_str(),
                      control ? ("control block at 0x" + DefaultName(control).substr(7)).c_str() : "target mailbox only",
                      transport == KOBU_GDB_TRANSPORT_RING ? "ring" : "mailbox", s->channels.size());
        DisplayNote(&s->display, "info", b);
    }
    UpdateHeader(s, "attached");
    uint64_t deadline = o.duration > 0 ? s->startNs + (uint64_t)(o.duration * 1e9) : 0;
    int exitCode = kExitOk;
    while (!gStop) {
        int32_t prc = KOBU_GdbPoll(s->gdb, 10);
        uint64_t now = RealtimeNs();
        FollowIndex(s, now);
        ReadMessages(s, now);
        DrainErrors(s);
        CountDrops(s);
        if (s->server) KOBU_ServePoll(s->server, 0);
        if (s->bridge) KOBU_MqttPoll(s->bridge, 0);
        ReadInput(s);
        SendInput(s);
        DisplayStatus(&s->display, &s->channels, now, false);
        if (deadline && now >= deadline) break;
        if (prc != KOBU_GDB_EGONE) continue;
        // The connection is gone: report, then end or attach again.
        const char *why = KOBU_GdbError(s->gdb);
        bool silent = KOBU_GdbGoneReason(s->gdb) == KOBU_GDB_ETIMEOUT;
        int code = silent ? kExitNoAnswer : kExitConnectionLost;
        DisplayNote(&s->display, "error", std::string(silent ? "the target stopped answering: " : "the connection to the GDB server dropped: ") +
                                              OneLine(why));
        Detach(s);
        DrainErrors(s);
        if (!o.reconnect) {
            exitCode = code;
            break;
        }
        UpdateHeader(s, "waiting for the target");
        DisplayStatus(&s->display, &s->channels, now, true);
        if (!o.memoryMode) KOBU_SetLogFileConfig(s->hpid, o.record.c_str(), -1, 0, 1);  // go on appending
        std::string last;
        while (!gStop && !(deadline && RealtimeNs() >= deadline)) {
            Nap(500);
            if (gStop) break;
            std::string why2;
            if (Attach(s, true, &why2) == 0) break;
            DrainErrors(s);
            if (why2 != last) DisplayNote(&s->display, "info", "not attached yet: " + why2);
            last = why2;
        }
        if (s->gdb == nullptr) break;
        ++s->reconnects;
        DisplayNote(&s->display, "info", "attached again to " + o.gdb);
        UpdateHeader(s, "attached");
    }
    // Last messages, clients served to the end, then detach leaving the target running.
    uint64_t now = RealtimeNs();
    FollowIndex(s, now);
    ReadMessages(s, now);
    DrainErrors(s);
    CountDrops(s);
    for (int i = 0; s->server && i < 100; ++i) {
        uint64_t queued = 0, q;
        for (auto &c : s->channels)
            if (c.served && c.direction == 0 && KOBU_ServeQueued(s->server, c.handle, &q) == KOBU_SERVE_OK) queued += q;
        if (queued == 0) break;
        KOBU_ServePoll(s->server, 10);
    }
    // What the channels hold is published and acknowledged (at most 5 s).
    bool publishLost = false;
    for (int i = 0; s->bridge && i < 500; ++i) {
        uint64_t open = 0;
        for (auto &c : s->channels) {
            KOBU_MqttChannelStats st;
            uint32_t length = 0;
            if (c.direction == 0 && KOBU_MqttGetChannelStats(s->bridge, c.published, &st) == KOBU_MQTT_OK) {
                open += st.held + (KOBU_GetMsgLength(c.published, &length) == 0 ? 1 : 0);
                if (i == 0 && (st.skipped || st.refused)) publishLost = true;
            }
        }
        if (open == 0) break;
        KOBU_MqttPoll(s->bridge, 10);
    }
    DisplayFinish(&s->display);
    for (auto &c : s->channels) {
        KOBU_MqttChannelStats st;
        if (s->bridge && c.direction == 0 && KOBU_MqttGetChannelStats(s->bridge, c.published, &st) == KOBU_MQTT_OK) {
            if (st.skipped || st.refused || st.held) publishLost = true;
            std::fprintf(stderr, "published %s: %llu messages, %llu acknowledged by the broker\n", c.name.c_str(),
                         (unsigned long long)st.published, (unsigned long long)st.acknowledged);
        }
    }
    if (s->gdb) Detach(s);
    KOBU_MqttDestroy(s->bridge);
    s->bridge = nullptr;
    KOBU_ServeDestroy(s->server);
    s->server = nullptr;
    FollowIndex(s, RealtimeNs());
    RecordIndexClose(&s->index);
    DrainErrors(s);
    PrintSummary(s, gStop ? "detached (interrupted)" : "detached");
    KOBU_SetAlertHandler(nullptr, nullptr);
    KOBU_Quit(s->hpid);
    if (exitCode == kExitOk && (s->lossReports > 0 || s->targetDropped > 0 || publishLost)) exitCode = kExitLost;
    return exitCode;
}
