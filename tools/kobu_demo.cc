// kobu-demo: a whole session on libkobu.so with simulated targets.
//
// It plays the debugger host and the host applications; each processor's
// emulator driver and target program is a simulated target (sim_target.h),
// which loads against the library as any third-party driver does. The session:
//   1. memory mode: the targets stream data on their channels into the host
//      buffer store while the reader stays idle, so that the store fills and
//      the server pauses the targets; then the reader catches up, the server
//      resumes them, and streaming goes on for the chosen duration;
//   2. file mode: the same streams are recorded to the record file while the
//      channels read them back from it;
//   3. playback: the record file is read again from its start through the
//      same channels, and navigation is checked on it.
// In phases 1 and 2 the host also writes data that the targets ask for with
// read requests, through the driver's transfer request or the target mailbox.
// Every message and every byte is checked against the generators both sides
// share; the exit code is 1 on any mismatch, loss or unexpected error.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kobu.h"
#include "kobu_mqtt.h"
#include "kobu_serve.h"
#include "publish_options.h"
#include "sim_target.h"

namespace {

enum Phase { kMemory = 0, kRecord = 1, kPlayback = 2, kPhases = 3 };
const char *const kPhaseNames[kPhases] = {"memory", "recording", "playback"};
const char *const kFamilyNames[5] = {"zorin", "kelvo", "mavra", "tuvik", "ploen"};
const char *const kFamilyTitles[5] = {"Zorin", "Kelvo", "Mavra", "Tuvik", "Ploen"};

// Phases wait this long at most for the targets, the store or the readers.
constexpr double kPatienceSeconds = 20.0;

struct ProcChoice {
    uint32_t family;  // KOBU_FAMILY_*
    uint32_t endian;  // 0 little, 1 big
    bool mailbox;     // messages and transfers through the target mailbox
};

struct Options {
    std::vector<ProcChoice> procs;  // the processors, in ProcID order
    uint32_t inputs = 3;          // target-to-host channels per processor
    uint32_t outputs = 1;         // host-to-target channels per processor
    uint32_t minSize = 16;        // payload bytes of a target message
    uint32_t maxSize = 512;
    double rate = 1000;           // messages per second per channel, 0 = unpaced
    uint32_t writeSize = 200;     // bytes per host write
    uint32_t readSize = 256;      // bytes per target read request
    double duration = 1.0;        // seconds of each streaming phase
    bool memory = true;           // run the memory-mode phase
    bool file = true;             // run the recording and playback phases
    std::string record;           // record file; empty: the library's default
    bool quiet = false;           // no progress line
    bool serve = false;           // serve every channel over TCP
    uint32_t servePort = 0;       // first port; 0 picks free ports
    std::string serveUnix;        // --serve unix:PATH: Unix domain sockets PATH.NAME instead of ports
    bool serveFramed = false;     // target-to-host ports carry header-framed records
    uint32_t serveWait = 0;       // clients to wait for before the session starts
    uint32_t serveQueue = KOBU_SERVE_DEFAULT_QUEUE;  // bytes queued per client before it is dropped
    PublishArgs publish;          // --publish URL and the MQTT options
};

struct HostInput {
    void *handle;             // the InputChannel
    std::string name;         // its name
    uint32_t address;         // its channel address
    uint32_t index;           // the target's channel number
    uint32_t seq;             // the next message expected
    uint64_t samples;         // where its waveform starts
    uint32_t recordSeq;       // the first message of the recording
    uint64_t recordSamples;   // and its first sample
    uint32_t messages[kPhases];  // messages read per phase
    uint64_t bytes[kPhases];     // payload bytes read per phase
    uint32_t failures;        // messages that did not match
    void *served;             // --serve: the second handle the channel server reads, or null
    void *published;          // --publish: the second handle the MQTT bridge reads, or null
    uint32_t crc;             // CRC-32 of the payload read while streaming (what followers get)
};

struct HostOutput {
    void *handle;             // the OutputChannel
    std::string name;         // its name
    uint32_t address;         // its channel address
    uint64_t written;         // bytes written so far
    uint32_t writes;          // KOBU_Write calls that stored bytes
    uint32_t flushes;         // KOBU_Flush calls that had bytes to send
    uint32_t transfers[kPhases];  // transfers the target took per phase
    bool served;              // --serve or --publish: clients (or the broker) write this channel, the host does not
};

struct Processor {
    ProcChoice choice;            // what was asked for
    uint32_t proc;            // its ProcID
    std::string cpu;          // processor name registered: "Zorin mailbox"
    std::string label;        // as shown, with the byte order the server keeps: "Zorin little mailbox"
    std::string board;        // board name registered
    HpidRecord *hpid;         // the processor's handle
    SimTarget *target;        // its driver and target program
    std::vector<HostInput> inputs;
    std::vector<HostOutput> outputs;
};

struct Demo {
    Options opt;
    std::vector<Processor> procs;
    std::map<std::string, uint32_t> errors;   // drained error texts
    std::map<std::string, uint32_t> alerts;   // alerts the handler collected
    std::vector<std::string> problems;        // what makes the run fail
    double seconds[kPhases] = {0, 0, 0};      // length of each phase
    bool ran[kPhases] = {false, false, false};
    bool inputsOpen = false;
    bool halted = false;                      // KOBU_IsFlowHalted at the last look
    uint32_t pauses = 0, resumes = 0;         // flow transitions seen by the host
    std::string recordPath;
    uint32_t bufferSize = 4096, bufferCount = 4;
    bool tty = false;
    std::chrono::steady_clock::time_point lastProgress;
    KOBU_Server *server = nullptr;             // the channel server of --serve
    KOBU_Mqtt *bridge = nullptr;               // the MQTT bridge of --publish
    int publishExit = 0;                       // --publish could not start: 2 bad URL or credentials, 3 the broker
    std::vector<std::string> publishLines;     // --publish: the summary's lines, taken before the bridge goes
};

using Clock = std::chrono::steady_clock;

// The signal (SIGINT or SIGTERM) that asked the session to end, or 0. The
// handler only sets it; the phases look at it and wind the session down, so
// that the processors are disabled and the record file ends after a whole
// message. A second signal of the same kind takes its default action.
volatile std::sig_atomic_t gStopSignal = 0;

void OnStopSignal(int signal) { gStopSignal = signal; }

bool Interrupted() { return gStopSignal != 0; }

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void Problem(Demo *d, const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    d->problems.push_back(text);
}

std::string OneLine(const char *text) {
    std::string s = text == nullptr ? "" : text;
    for (char &c : s) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return s;
}

void CollectAlert(const char *title, const char *text, void *context) {
    Demo *d = static_cast<Demo *>(context);
    d->alerts[OneLine(title) + ": " + OneLine(text)] += 1;
}

bool ExpectedError(const std::string &text) {
    return text == "Data Flow has been paused." || text == "Data Flow has resumed.";
}

void DrainErrors(Demo *d) {
    while (const char *e = KOBU_GetErrStr()) d->errors[OneLine(e)] += 1;
}

// ---- options -------------------------------------------------------------------------

const char kUsage[] =
    "usage: kobu-demo [options]\n"
    "\n"
    "Runs a whole session on libkobu.so with simulated targets and checks every byte:\n"
    "  memory     the targets stream into the host buffer store; the reader idles until the\n"
    "             store is full and the server pauses the targets, then catches up and the\n"
    "             server resumes them\n"
    "  recording  file mode: the same streams go to the record file and are read back from it\n"
    "  playback   the record file is read again from its start through the same channels\n"
    "In memory and recording the host also writes data that the targets ask for with read\n"
    "requests (driver transfers, or the target mailbox). Exit code 0 when every message and\n"
    "byte arrived intact, 1 on any mismatch, loss or unexpected error (a record file that\n"
    "cannot be written is found before the first phase), 2 on bad options (a --publish URL\n"
    "or credentials file included), 3 when the MQTT broker of --publish cannot be reached\n"
    "or refuses the connection (credentials, TLS). Ctrl-C (or\n"
    "SIGTERM) ends the session: the processors are disabled, the record file ends after a\n"
    "whole message, the summary so far is printed, and the exit code is 130 (143).\n"
    "\n"
    "options:\n"
    "  --proc CHOICE     add a processor; CHOICE is FAMILY[:little|:big][:mailbox] with FAMILY\n"
    "                    zorin, kelvo, mavra, tuvik or ploen (Kelvo and Tuvik are always big;\n"
    "                    mailbox only for zorin and mavra). Repeat for more processors.\n"
    "                    Default: zorin:little:mailbox mavra:big:mailbox tuvik kelvo\n"
    "                    ploen:little zorin:big\n"
    "  --channels N      target-to-host channels per processor (default 3, 1 to 64)\n"
    "  --outputs N       host-to-target channels per processor (default 1, at most 16)\n"
    "  --size MIN[-MAX]  payload bytes of a target message, multiples of 4 (default 16-512)\n"
    "  --rate N          messages per second on each target channel, 0 = as fast as possible\n"
    "                    (default 1000)\n"
    "  --write-size N    bytes per host write, multiple of 4 (default 200)\n"
    "  --read-size N     bytes a target asks for per read request, multiple of 4, at most 4096\n"
    "                    (default 256)\n"
    "  --duration SEC    length of each streaming phase in seconds (default 1)\n"
    "  --mode MODE       memory, file (recording and playback) or both (default both)\n"
    "  --record PATH     record file (default: logfile.kob in the current directory); it stays\n"
    "                    behind for kobu-log\n"
    "  --serve PORT      serve every channel on 127.0.0.1, on consecutive ports from PORT (0\n"
    "                    picks free ports), and print \"serving NAME on ADDRESS:PORT\" for each\n"
    "                    before the session starts. Target-to-host ports send what the target\n"
    "                    sends (raw payload bytes); what clients send to a host-to-target port\n"
    "                    goes to the target instead of the host's own data, and the summary\n"
    "                    gives its byte count and CRC-32\n"
    "  --serve unix:PATH serve every channel on a Unix domain socket PATH.NAME (mode 0600: this\n"
    "                    user only) instead, and print \"serving NAME on unix:PATH.NAME\"\n"
    "  --serve-framed    target-to-host ports send one record per message (the record file's\n"
    "                    8-byte message header, then the payload)\n"
    "  --serve-wait N    start the session once N clients have connected (default 0)\n"
    "  --serve-queue N   bytes queued per client before a client that stops reading is\n"
    "                    disconnected (default 1048576, at least 65536)\n"
    "  --quiet           no progress line\n"
    "  --help            this text\n"
    "\n"
    "MQTT (instead of --serve): every target-to-host channel is published, each message\n"
    "once at QoS 1 with its sequence number; the summary gives per channel the messages\n"
    "the broker acknowledged and their CRC-32. The channel NAME is the CHANNEL level,\n"
    "PROC the processor's number.\n";

bool ParseNumber(const char *text, double lo, double hi, double *out) {
    char *end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

bool ParseCount(const char *text, uint32_t lo, uint32_t hi, uint32_t *out) {
    double v = 0;
    if (!ParseNumber(text, lo, hi, &v) || v != static_cast<double>(static_cast<uint32_t>(v))) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool ParseProc(const std::string &choice, ProcChoice *out) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (true) {
        size_t colon = choice.find(':', at);
        parts.push_back(choice.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    ProcChoice p{5, 0, false};
    for (uint32_t f = 0; f < 5; ++f) {
        if (parts[0] == kFamilyNames[f]) p.family = f;
    }
    if (p.family > 4) return false;
    p.endian = (p.family == KOBU_FAMILY_KELVO || p.family == KOBU_FAMILY_TUVIK) ? 1 : 0;
    for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] == "little") {
            p.endian = 0;
        } else if (parts[i] == "big") {
            p.endian = 1;
        } else if (parts[i] == "mailbox") {
            p.mailbox = true;
        } else {
            return false;
        }
    }
    *out = p;
    return true;
}

// Returns -1 to go on, else the exit code.
int ParseOptions(int argc, char **argv, Options *o) {
    bool procsGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        size_t eq = arg.find('=');
        bool hasValue = false;
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(kPublishUsage, stdout);
            return 0;
        }
        if (arg == "--quiet") {
            o->quiet = true;
            continue;
        }
        if (arg == "--serve-framed") {
            o->serveFramed = true;
            continue;
        }
        if (arg == "--mqtt-framed" || arg == "--mqtt-raw" || PublishOptionTakesValue(arg)) {
            if (PublishOptionTakesValue(arg) && !hasValue) {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "kobu-demo: %s needs a value\n", arg.c_str());
                    return 2;
                }
                value = argv[++i];
            }
            std::string error;
            if (ParsePublishOption(arg, value, &o->publish, &error) < 0) {
                std::fprintf(stderr, "kobu-demo: %s (see --help)\n", error.c_str());
                return 2;
            }
            continue;
        }
        static const char *const kWithValue[] = {"--proc",       "--channels",  "--outputs",  "--size",
                                                 "--rate",       "--write-size", "--read-size", "--duration",
                                                 "--mode",       "--record",    "--serve",
                                                 "--serve-wait", "--serve-queue"};
        bool known = std::any_of(std::begin(kWithValue), std::end(kWithValue),
                                 [&](const char *k) { return arg == k; });
        if (!known) {
            std::fprintf(stderr, "kobu-demo: unknown option '%s' (see --help)\n", argv[i]);
            return 2;
        }
        if (!hasValue) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kobu-demo: %s needs a value\n", arg.c_str());
                return 2;
            }
            value = argv[++i];
        }
        bool ok = true;
        double number = 0;
        if (arg == "--proc") {
            ProcChoice p{};
            ok = ParseProc(value, &p);
            if (ok) {
                if (!procsGiven) o->procs.clear();
                procsGiven = true;
                o->procs.push_back(p);
            }
        } else if (arg == "--channels") {
            ok = ParseCount(value.c_str(), 1, kSimTargetMaxInputs, &o->inputs);
        } else if (arg == "--outputs") {
            ok = ParseCount(value.c_str(), 0, kSimTargetMaxOutputs, &o->outputs);
        } else if (arg == "--size") {
            size_t dash = value.find('-');
            std::string lo = value.substr(0, dash);
            std::string hi = dash == std::string::npos ? lo : value.substr(dash + 1);
            ok = ParseCount(lo.c_str(), 4, kSimTargetMaxPayload, &o->minSize) &&
                 ParseCount(hi.c_str(), 4, kSimTargetMaxPayload, &o->maxSize) && o->minSize % 4 == 0 &&
                 o->maxSize % 4 == 0 && o->minSize <= o->maxSize;
        } else if (arg == "--rate") {
            ok = ParseNumber(value.c_str(), 0, 1e6, &o->rate);
        } else if (arg == "--write-size") {
            ok = ParseCount(value.c_str(), 4, 1u << 20, &o->writeSize) && o->writeSize % 4 == 0;
        } else if (arg == "--read-size") {
            ok = ParseCount(value.c_str(), 4, kSimTargetMaxRead, &o->readSize) && o->readSize % 4 == 0;
        } else if (arg == "--duration") {
            ok = ParseNumber(value.c_str(), 0, 3600, &number);
            o->duration = number;
        } else if (arg == "--mode") {
            o->memory = value == "memory" || value == "both";
            o->file = value == "file" || value == "both";
            ok = o->memory || o->file;
        } else if (arg == "--record") {
            ok = !value.empty() && value.size() < 260;
            o->record = value;
        } else if (arg == "--serve" && value.rfind("unix:", 0) == 0) {
            o->serveUnix = value.substr(5);
            ok = !o->serveUnix.empty();
            o->serve = true;
        } else if (arg == "--serve") {
            ok = ParseCount(value.c_str(), 0, 65535, &o->servePort);
            o->serve = true;
        } else if (arg == "--serve-wait") {
            ok = ParseCount(value.c_str(), 0, 10000, &o->serveWait);
        } else if (arg == "--serve-queue") {
            ok = ParseCount(value.c_str(), KOBU_SERVE_MIN_QUEUE, 1u << 30, &o->serveQueue);
        }
        if (!ok) {
            std::fprintf(stderr, "kobu-demo: bad value '%s' for %s (see --help)\n", value.c_str(), arg.c_str());
            return 2;
        }
    }
    if (!o->serve && (o->serveFramed || o->serveWait > 0)) {
        std::fprintf(stderr, "kobu-demo: --serve-framed and --serve-wait need --serve\n");
        return 2;
    }
    std::string publishError;
    if (PublishOptionsWithoutUrl(o->publish, !o->publish.board.empty(), &publishError)) {
        std::fprintf(stderr, "kobu-demo: %s\n", publishError.c_str());
        return 2;
    }
    if (o->serve && !o->publish.url.empty()) {
        // Both would feed the host-to-target channels.
        std::fprintf(stderr, "kobu-demo: --serve and --publish do not go together: choose one\n");
        return 2;
    }
    if (!procsGiven) {
        o->procs = {{KOBU_FAMILY_ZORIN, 0, true}, {KOBU_FAMILY_MAVRA, 1, true}, {KOBU_FAMILY_TUVIK, 1, false},
                    {KOBU_FAMILY_KELVO, 1, false}, {KOBU_FAMILY_PLOEN, 0, false}, {KOBU_FAMILY_ZORIN, 1, false}};
    }
    if (o->procs.size() > 32) {
        std::fprintf(stderr, "kobu-demo: at most 32 processors\n");
        return 2;
    }
    // Consecutive ports from --serve PORT, one per channel, all within 65535.
    uint64_t ports = o->procs.size() * static_cast<uint64_t>(o->inputs + o->outputs);
    if (o->serve && o->servePort != 0 && o->servePort + ports - 1 > 65535) {
        std::fprintf(stderr, "kobu-demo: --serve %u needs %" PRIu64 " ports, past 65535; start at %" PRIu64 " at most\n",
                     o->servePort, ports, 65536 - ports);
        return 2;
    }
    for (const ProcChoice &p : o->procs) {
        if (p.mailbox && p.family != KOBU_FAMILY_ZORIN && p.family != KOBU_FAMILY_MAVRA) {
            std::fprintf(stderr, "kobu-demo: mailbox mode needs 32-bit word accesses: zorin or mavra only\n");
            return 2;
        }
    }
    return -1;
}

// ---- the session ------------------------------------------------------------------------

SimTargetConfig TargetConfig(const Options &o, const ProcChoice &p, const Processor &proc) {
    SimTargetConfig c = SimTargetDefaults(p.family, p.endian, p.mailbox);
    c.inputs = o.inputs;
    c.outputs = o.outputs;
    c.minSize = o.minSize;
    c.maxSize = o.maxSize;
    c.rate = o.rate;
    c.readSize = o.readSize;
    c.boardName = proc.board.c_str();
    c.cpuName = proc.cpu.c_str();
    return c;
}

uint32_t EndianOf(const Processor &p) { return p.target->sim->instance->Endian; }

bool Setup(Demo *d) {
    KOBU_SetAlertHandler(CollectAlert, d);
    d->procs.resize(d->opt.procs.size());
    for (size_t n = 0; n < d->procs.size(); ++n) {
        Processor &p = d->procs[n];
        p.choice = d->opt.procs[n];
        p.cpu = std::string(kFamilyTitles[p.choice.family]) + (p.choice.mailbox ? " mailbox" : "");
        p.label = p.cpu;
        p.board = "sim board " + std::to_string(n + 1);
        HpidRecord *entry = nullptr;
        if (KOBU_Init(p.board.c_str(), p.cpu.c_str(), &p.hpid, &entry) != 0) {
            Problem(d, "KOBU_Init refused processor %zu", n + 1);
            return false;
        }
        p.target = SimTargetCreate(p.hpid, TargetConfig(d->opt, p.choice, p));
        if (p.target == nullptr) {
            Problem(d, "processor %zu (%s): the target cannot run that program", n + 1, p.label.c_str());
            return false;
        }
        if (!SimTargetAttach(p.target)) {
            Problem(d, "processor %zu (%s): registration, link report or mailbox refused", n + 1, p.label.c_str());
            return false;
        }
        // The server decides the byte order (a Kelvo is big-endian whatever
        // the driver asked for); the label shows what it keeps.
        p.label = std::string(kFamilyTitles[p.choice.family]) + (EndianOf(p) ? " big" : " little") +
                  (p.choice.mailbox ? " mailbox" : "");
        if (KOBU_EmulatorCapabilities(p.hpid) != KOBU_DRIVER_NIMBO) {
            Problem(d, "processor %zu: the server does not see a simulator driver", n + 1);
        }
        uint32_t proc = SimTargetProcID(p.target);
        p.proc = proc;
        std::string stem = std::string(kFamilyNames[p.choice.family]) + std::to_string(proc);
        for (uint32_t i = 0; i < d->opt.inputs; ++i) {
            HostInput in{};
            in.name = stem + ".in" + std::to_string(i);
            in.address = p.target->inputs[i].address;
            in.index = i;
            p.inputs.push_back(in);
        }
        for (uint32_t j = 0; j < d->opt.outputs; ++j) {
            HostOutput out{};
            out.name = stem + ".out" + std::to_string(j);
            out.address = p.target->outputs[j].address;
            // Output channels live as long as the library; open them once.
            if (KOBU_OpenChannel(p.hpid, KOBU_CHANNEL_OUTPUT, out.name.c_str(), out.address, &out.handle,
                                 EndianOf(p)) != 0) {
                Problem(d, "%s: KOBU_OpenChannel refused", out.name.c_str());
                return false;
            }
            p.outputs.push_back(out);
        }
    }
    // Room for the largest message, and a main buffer per processor.
    d->bufferSize = std::max<uint32_t>(4096, (d->opt.maxSize + 16 + 3) / 4 * 4);
    d->bufferCount = std::max<uint32_t>(4, static_cast<uint32_t>(d->procs.size()));
    if (d->opt.record.empty()) {
        const char *path = nullptr;
        int32_t size = 0;
        uint32_t fullMode = 0, openMode = 0;
        KOBU_GetLogFileConfig(nullptr, &path, &size, &fullMode, &openMode);
        d->recordPath = path == nullptr ? "logfile.kob" : path;
    } else {
        d->recordPath = d->opt.record;
    }
    return true;
}

// File mode: a trial enable of the first processor opens the record file (and
// empties it, as the recording will), so that a path that cannot be written
// ends the run before the memory phase instead of after it. Fails with a
// problem; the library's reason stays in the error queue for the caller to
// drain. The processor is disabled again either way.
bool TryRecordFile(Demo *d) {
    if (!d->opt.file || d->procs.empty()) return true;
    if (KOBU_SetMainBufferConfig(nullptr, static_cast<int32_t>(d->bufferSize), static_cast<int32_t>(d->bufferCount),
                                 0) != 0 ||
        KOBU_SetLogFileConfig(nullptr, d->recordPath.c_str(), -1, 0, 2) != 0) {
        Problem(d, "file mode cannot be set for the record file %s", d->recordPath.c_str());
        return false;
    }
    Processor &p = d->procs[0];
    int32_t rc = KOBU_Enable(p.hpid);
    KOBU_Disable(p.hpid);
    if (rc != 0) {
        Problem(d, "the record file %s cannot be written: KOBU_Enable returned %d", d->recordPath.c_str(), rc);
        return false;
    }
    return true;
}

// --serve: every channel gets a port before the session starts. Each input
// channel is opened a second time and that handle is served, so that the
// followers see the same messages while the checks here read their own
// handle; output channels are served as they are, and their targets take
// whatever the clients send.
bool ServeOne(Demo *d, Processor &p, void *channel, const std::string &name, uint32_t flags, uint32_t *port) {
    if (!d->opt.serveUnix.empty()) {
        std::string path = d->opt.serveUnix + "." + name;
        if (KOBU_ServeChannelUnix(d->server, p.hpid, channel, name.c_str(), path.c_str(), flags) != KOBU_SERVE_OK) {
            Problem(d, "%s: unix:%s cannot be served (%s)", name.c_str(), path.c_str(),
                    path.size() >= 108 ? "path too long" : std::strerror(errno));
            return false;
        }
        std::printf("serving %s on unix:%s\n", name.c_str(), path.c_str());
        return true;
    }
    uint16_t bound = 0;
    int32_t rc = KOBU_ServeChannel(d->server, p.hpid, channel, name.c_str(), static_cast<uint16_t>(*port), flags,
                                   &bound);
    if (rc != KOBU_SERVE_OK) {
        Problem(d, "%s: port %u cannot be served (%d: %s)", name.c_str(), *port, rc, std::strerror(errno));
        return false;
    }
    std::printf("serving %s on 127.0.0.1:%u\n", name.c_str(), static_cast<unsigned>(bound));
    if (*port != 0) ++*port;
    return true;
}

bool ServeChannels(Demo *d) {
    if (KOBU_ServeCreate(nullptr, &d->server) != KOBU_SERVE_OK ||
        KOBU_ServeSetQueueLimit(d->server, d->opt.serveQueue) != KOBU_SERVE_OK) {
        Problem(d, "the channel server could not be made");
        return false;
    }
    // The second handles are opened in memory mode, where opening reads
    // nothing yet: a reader opened in file mode would look for a record file
    // that the session has not made. A later change of mode places every
    // handle at the start of the data, the second ones with the first.
    if (KOBU_SetMainBufferConfig(nullptr, static_cast<int32_t>(d->bufferSize), static_cast<int32_t>(d->bufferCount),
                                 1) != 0) {
        Problem(d, "memory mode cannot be set for the channel server");
        return false;
    }
    uint32_t port = d->opt.servePort;
    uint32_t framing = d->opt.serveFramed ? KOBU_SERVE_FRAMED : 0;
    for (Processor &p : d->procs) {
        for (HostInput &in : p.inputs) {
            if (KOBU_OpenChannel(p.hpid, KOBU_CHANNEL_INPUT, in.name.c_str(), in.address, &in.served, EndianOf(p)) !=
                0) {
                Problem(d, "%s: KOBU_OpenChannel refused a second handle", in.name.c_str());
                return false;
            }
            if (!ServeOne(d, p, in.served, in.name, framing, &port)) return false;
        }
        for (size_t j = 0; j < p.outputs.size(); ++j) {
            HostOutput &out = p.outputs[j];
            if (!ServeOne(d, p, out.handle, out.name, 0, &port)) return false;
            out.served = true;
            SimTargetAcceptAnyBytes(p.target, static_cast<uint32_t>(j), true);
        }
    }
    std::fflush(stdout);
    return true;
}

// Clients that have connected to any served port so far, those gone since
// included: a client of an output port may send its bytes and leave before
// the others arrive, and must still count.
uint32_t ServedClients(const Demo *d) {
    uint32_t total = 0;
    for (const Processor &p : d->procs) {
        uint32_t n = 0;
        for (const HostInput &in : p.inputs) {
            if (in.served != nullptr && KOBU_ServeConnections(d->server, in.served, &n) == KOBU_SERVE_OK) total += n;
        }
        for (const HostOutput &out : p.outputs) {
            if (out.served && KOBU_ServeConnections(d->server, out.handle, &n) == KOBU_SERVE_OK) total += n;
        }
    }
    return total;
}

// --serve-wait: the session starts once that many clients have connected,
// so that they see every byte from the first on.
void WaitForClients(Demo *d) {
    if (d->opt.serveWait == 0) return;
    std::printf("waiting for %u client%s\n", d->opt.serveWait, d->opt.serveWait == 1 ? "" : "s");
    std::fflush(stdout);
    while (ServedClients(d) < d->opt.serveWait && !Interrupted()) {
        if (KOBU_ServePoll(d->server, 50) != KOBU_SERVE_OK) {
            Problem(d, "the channel server failed while waiting for clients: %s", std::strerror(errno));
            return;
        }
    }
}

// --publish: the bridge connects before the session starts; each input
// channel is opened a second time and that handle is published, as for
// --serve; what arrives on an output channel's to-target topic goes to its
// target instead of the host's own data.
bool PublishChannels(Demo *d) {
    bool usage = false;
    if (CreatePublisher(d->opt.publish, "kobu-demo", &d->bridge, &usage) != KOBU_MQTT_OK) {
        Problem(d, "--publish %s: %s (see the line above)", d->opt.publish.url.c_str(),
                usage ? "bad URL or credentials" : "the MQTT broker cannot be used");
        d->publishExit = usage ? 2 : 3;
        return false;
    }
    if (KOBU_SetMainBufferConfig(nullptr, static_cast<int32_t>(d->bufferSize), static_cast<int32_t>(d->bufferCount),
                                 1) != 0) {
        Problem(d, "memory mode cannot be set for the MQTT bridge");
        return false;
    }
    char topic[1024];
    for (Processor &p : d->procs) {
        for (HostInput &in : p.inputs) {
            if (KOBU_OpenChannel(p.hpid, KOBU_CHANNEL_INPUT, in.name.c_str(), in.address, &in.published,
                                 EndianOf(p)) != 0 ||
                KOBU_MqttChannel(d->bridge, p.hpid, in.published, in.name.c_str(), in.address) != KOBU_MQTT_OK) {
                Problem(d, "%s: the channel cannot be published", in.name.c_str());
                return false;
            }
            KOBU_MqttTopic(d->bridge, in.published, topic, sizeof topic);
            std::printf("publishing %s on %s\n", in.name.c_str(), topic);
        }
        for (size_t j = 0; j < p.outputs.size(); ++j) {
            HostOutput &out = p.outputs[j];
            if (KOBU_MqttChannel(d->bridge, p.hpid, out.handle, out.name.c_str(), out.address) != KOBU_MQTT_OK) {
                Problem(d, "%s: the channel cannot be subscribed", out.name.c_str());
                return false;
            }
            KOBU_MqttTopic(d->bridge, out.handle, topic, sizeof topic);
            std::printf("subscribing %s to %s\n", out.name.c_str(), topic);
            out.served = true;
            SimTargetAcceptAnyBytes(p.target, static_cast<uint32_t>(j), true);
        }
    }
    std::fflush(stdout);
    return true;
}

// One round of the channel server's or the bridge's work, waiting up to timeoutMs.
void ExternalPoll(Demo *d, int32_t timeoutMs) {
    if (d->server != nullptr) KOBU_ServePoll(d->server, timeoutMs);
    if (d->bridge != nullptr) KOBU_MqttPoll(d->bridge, timeoutMs);
}

void ServePoll(Demo *d) { ExternalPoll(d, 0); }

// The session is over: the bridge publishes what the channels still hold and
// waits for the broker to acknowledge every message (at most a quarter of
// the patience).
void FinishPublishing(Demo *d) {
    if (d->bridge == nullptr) return;
    Clock::time_point wait = Clock::now();
    while (Since(wait) < kPatienceSeconds / 4 && !Interrupted()) {
        uint64_t open = 0;
        for (Processor &p : d->procs) {
            for (HostInput &in : p.inputs) {
                KOBU_MqttChannelStats s{};
                uint32_t length = 0;
                if (KOBU_MqttGetChannelStats(d->bridge, in.published, &s) == KOBU_MQTT_OK) open += s.held;
                if (in.published != nullptr && KOBU_GetMsgLength(in.published, &length) == 0) open += 1;
            }
        }
        if (open == 0) return;
        KOBU_MqttPoll(d->bridge, 10);
    }
}

// The session is over: the server hands its clients what they have not got
// yet before it goes (a client that stops reading is given a few seconds, or
// is dropped once its queue is full). What clients sent to output channels
// since the last phase stays with the server.
void FinishServing(Demo *d) {
    FinishPublishing(d);
    if (d->server == nullptr) return;
    Clock::time_point wait = Clock::now();
    while (Since(wait) < kPatienceSeconds / 4) {
        uint64_t held = 0;
        for (Processor &p : d->procs) {
            for (HostInput &in : p.inputs) {
                uint64_t n = 0;
                if (KOBU_ServeQueued(d->server, in.served, &n) == KOBU_SERVE_OK) held += n;
            }
        }
        if (held == 0) return;
        KOBU_ServePoll(d->server, 10);
    }
}

// Input channels are opened once the first data place exists, and their
// enable words are written in target memory: the targets send only on
// enabled channels.
bool OpenInputs(Demo *d) {
    for (Processor &p : d->procs) {
        for (HostInput &in : p.inputs) {
            if (KOBU_OpenChannel(p.hpid, KOBU_CHANNEL_INPUT, in.name.c_str(), in.address, &in.handle, EndianOf(p)) !=
                0) {
                Problem(d, "%s: KOBU_OpenChannel refused", in.name.c_str());
                return false;
            }
            uint32_t status = 1;
            if (KOBU_EnableChannel(p.hpid, 0, in.address) != 0 ||
                KOBU_ChannelStatus(p.hpid, 0, in.address, &status) != 0 || status != 0) {
                Problem(d, "%s: the channel could not be enabled in target memory", in.name.c_str());
                return false;
            }
        }
    }
    d->inputsOpen = true;
    return true;
}

bool EnableAll(Demo *d, bool running) {
    for (Processor &p : d->procs) {
        int32_t rc = KOBU_Enable(p.hpid);
        if (rc != 0) {
            Problem(d, "KOBU_Enable of %s returned %d", p.label.c_str(), rc);
            return false;
        }
        if (running) KOBU_OnEvent(p.hpid, KOBU_EVENT_RUNNING);
    }
    return true;
}

void DisableAll(Demo *d) {
    for (Processor &p : d->procs) KOBU_Disable(p.hpid);
}

void StepTargets(Demo *d, uint64_t nowUs) {
    ServePoll(d);
    for (Processor &p : d->procs) {
        // A mailbox carries one message per poll; poll it more often.
        int cycles = p.choice.mailbox ? 4 : 1;
        for (int c = 0; c < cycles; ++c) SimTargetStep(p.target, nowUs);
    }
}

bool TargetsIdle(const Demo *d) {
    return std::all_of(d->procs.begin(), d->procs.end(), [](const Processor &p) { return SimTargetIdle(p.target); });
}

// Writes bytes of the host stream while a target waits for more than is
// buffered, never more than it asked for (so no byte is left over).
void WriteOutputs(Demo *d, uint32_t limit) {
    std::vector<uint8_t> chunk;
    for (Processor &p : d->procs) {
        uint32_t proc = SimTargetProcID(p.target);
        for (size_t j = 0; j < p.outputs.size(); ++j) {
            HostOutput &out = p.outputs[j];
            int32_t pending = 0;
            if (out.served || KOBU_Write_Status(out.handle, &pending) != 0 || pending >= 0) continue;
            uint32_t n = std::min<uint32_t>(limit, static_cast<uint32_t>(-pending));
            if (n == 0) continue;
            chunk.resize(n);
            SimTargetHostStream(proc, static_cast<uint32_t>(j), out.written, chunk.data(), n);
            int32_t held = 0;
            int32_t rc = KOBU_Write(out.handle, static_cast<int32_t>(n), chunk.data(), &held);
            if (rc == 0) {
                out.written += n;
                ++out.writes;
            } else if (rc != -1) {  // -1: no room now, try again later
                Problem(d, "%s: KOBU_Write returned %d", out.name.c_str(), rc);
            }
        }
    }
}

// Reads every message available on one channel and checks it; returns the
// code that ended the reading (-5: no more will come, -6: none yet).
int32_t ReadInput(Demo *d, Processor &p, HostInput &in, Phase phase, std::vector<uint8_t> *buf,
                  std::vector<uint8_t> *want) {
    uint32_t proc = SimTargetProcID(p.target);
    uint32_t length = 0;
    int32_t rc;
    while ((rc = KOBU_GetMsgLength(in.handle, &length)) == 0) {
        uint32_t number = 0;
        KOBU_GetMsgNumber(in.handle, &number);
        buf->resize(length);
        int32_t read = 0;
        int32_t r = KOBU_Read(in.handle, static_cast<int32_t>(length), buf->data(), &read);
        if (r != 0 || read != static_cast<int32_t>(length)) {
            Problem(d, "%s: KOBU_Read of a %u-byte message returned %d", in.name.c_str(), length, r);
            return -1;
        }
        uint32_t expectLength = SimTargetPayloadLength(p.target->config, proc, in.index, in.seq);
        want->resize(expectLength);
        SimTargetPayload(proc, in.index, in.samples, want->data(), expectLength);
        if (length != expectLength || *buf != *want || number != in.messages[phase] + 1) {
            if (in.failures++ < 3) {
                Problem(d, "%s (%s): message %u differs: %u bytes, number %u; expected %u bytes, number %u",
                        in.name.c_str(), kPhaseNames[phase], in.seq, length, number, expectLength,
                        in.messages[phase] + 1);
            }
        }
        if (phase != kPlayback) in.crc = SimTargetCrc32(in.crc, buf->data(), length);
        in.seq += 1;
        in.samples += length / 2;
        in.messages[phase] += 1;
        in.bytes[phase] += length;
    }
    if (rc != -5 && rc != -6) Problem(d, "%s: reading returned %d", in.name.c_str(), rc);
    return rc;
}

// Reads every channel; true when every one said that no more will come.
bool ReadAll(Demo *d, Phase phase) {
    ServePoll(d);
    static std::vector<uint8_t> buf, want;
    bool ended = true;
    for (Processor &p : d->procs) {
        for (HostInput &in : p.inputs) {
            if (ReadInput(d, p, in, phase, &buf, &want) != -5) ended = false;
        }
    }
    return ended;
}

void WatchFlow(Demo *d) {
    bool halted = KOBU_IsFlowHalted() != 0;
    if (halted && !d->halted) ++d->pauses;
    if (!halted && d->halted) ++d->resumes;
    d->halted = halted;
}

void Progress(Demo *d, Phase phase, double elapsed, bool force) {
    if (!d->tty || d->opt.quiet) return;
    if (!force && Since(d->lastProgress) < 0.1) return;
    d->lastProgress = Clock::now();
    uint64_t messages = 0, bytes = 0, toTarget = 0;
    for (const Processor &p : d->procs) {
        for (const HostInput &in : p.inputs) {
            messages += in.messages[phase];
            bytes += in.bytes[phase];
        }
        for (const SimTargetOutput &o : p.target->outputs) toTarget += o.received;
    }
    std::printf("\r\033[K%-9s %5.1f s  to host %8" PRIu64 " messages %8.2f MB  to targets %8.2f KB%s", kPhaseNames[phase],
                elapsed, messages, bytes / 1e6, toTarget / 1e3, d->halted ? "  [flow paused]" : "");
    std::fflush(stdout);
}

struct ChannelInfo {
    uint32_t word[7];
};

ChannelInfo QueryChannel(const Processor &p, uint32_t address) {
    uint32_t input[2] = {address, 0};
    ChannelInfo info{};
    uint32_t length = sizeof info.word;
    KOBU_Command(p.hpid, 32, input, sizeof input, info.word, &length);
    return info;
}

// Ends a streaming phase: the targets stop, everything they sent reaches the
// server, the host sends the rest a target asks for with a short write and a
// flush (a partial transfer), the readers read to the end, and both sides'
// counts are compared.
void Drain(Demo *d, Phase phase, Clock::time_point t0) {
    for (Processor &p : d->procs) {
        SimTargetSetStreaming(p.target, false);
        SimTargetSetReading(p.target, false);
    }
    auto now = [&] { return static_cast<uint64_t>(Since(t0) * 1e6); };
    Clock::time_point wait = Clock::now();
    while (!TargetsIdle(d) && Since(wait) < kPatienceSeconds && !Interrupted()) {
        StepTargets(d, now());
        ReadAll(d, phase);
        WatchFlow(d);
    }
    if (Interrupted()) return;
    if (!TargetsIdle(d)) Problem(d, "%s: the targets' last messages did not reach the server", kPhaseNames[phase]);

    std::vector<uint8_t> tail;
    for (Processor &p : d->procs) {
        for (size_t j = 0; j < p.outputs.size(); ++j) {
            HostOutput &out = p.outputs[j];
            int32_t pending = 0;
            if (out.served || KOBU_Write_Status(out.handle, &pending) != 0 || pending >= 0) continue;
            uint32_t owed = static_cast<uint32_t>(-pending);
            uint32_t n = owed > 4 ? owed / 2 / 4 * 4 : owed;
            tail.resize(n);
            SimTargetHostStream(SimTargetProcID(p.target), static_cast<uint32_t>(j), out.written, tail.data(), n);
            int32_t held = 0;
            if (n > 0 && KOBU_Write(out.handle, static_cast<int32_t>(n), tail.data(), &held) == 0) {
                out.written += n;
                ++out.writes;
            }
            if (QueryChannel(p, out.address).word[4] > 0) {
                if (KOBU_Flush(out.handle) != 0) Problem(d, "%s: KOBU_Flush refused", out.name.c_str());
                ++out.flushes;
            }
        }
    }
    // Deliver: a target still waiting must be waiting on a request the server
    // holds with nothing buffered for it.
    // Served outputs: what clients sent keeps coming from the channel server
    // until it has none left; bytes short of a request go with a flush, and
    // the channel counts as delivered once a few rounds brought nothing more.
    // A client may send more than the target reads in a phase: after a grace
    // time served channels no longer hold the phase, and what the server
    // still has goes on in the next phase (or is dropped at the end).
    wait = Clock::now();
    bool delivered = false;
    uint64_t servedBefore = UINT64_MAX;
    int quietRounds = 0;
    constexpr double kServedGraceSeconds = 2.0;
    while (!delivered && Since(wait) < kPatienceSeconds && !Interrupted()) {
        bool grace = Since(wait) < kServedGraceSeconds;
        StepTargets(d, now());
        delivered = true;
        uint64_t servedReceived = 0;
        for (Processor &p : d->procs) {
            for (size_t j = 0; j < p.outputs.size(); ++j) {
                HostOutput &out = p.outputs[j];
                ChannelInfo info = QueryChannel(p, out.address);
                if (out.served) {
                    servedReceived += p.target->outputs[j].received;
                    if (info.word[4] > 0 && info.word[3] > 0) {
                        if (KOBU_Flush(out.handle) != 0) Problem(d, "%s: KOBU_Flush refused", out.name.c_str());
                        ++out.flushes;
                    }
                }
                if (out.served && !grace) continue;
                if (info.word[4] != 0 || (p.target->outputs[j].waiting && info.word[3] == 0)) delivered = false;
            }
        }
        quietRounds = servedReceived == servedBefore ? quietRounds + 1 : 0;
        servedBefore = servedReceived;
        if ((d->server != nullptr || d->bridge != nullptr) && grace && quietRounds < 3) {
            delivered = false;
            ExternalPoll(d, 1);
        }
    }
    if (Interrupted()) return;
    if (!delivered) Problem(d, "%s: host data did not reach the targets", kPhaseNames[phase]);

    // The programs have completed: the readers learn that no more will come.
    for (Processor &p : d->procs) KOBU_OnEvent(p.hpid, KOBU_EVENT_PGM_COMPLETED);
    wait = Clock::now();
    bool ended = false;
    while (!ended && Since(wait) < kPatienceSeconds && !Interrupted()) ended = ReadAll(d, phase);
    if (Interrupted()) return;
    if (!ended) Problem(d, "%s: the channels did not come to their end", kPhaseNames[phase]);

    for (Processor &p : d->procs) {
        for (HostInput &in : p.inputs) {
            uint32_t sent = p.target->inputs[in.index].sent;
            if (in.seq != sent) Problem(d, "%s: %u messages sent, %u read", in.name.c_str(), sent, in.seq);
        }
        for (size_t j = 0; j < p.outputs.size(); ++j) {
            const SimTargetOutput &o = p.target->outputs[j];
            HostOutput &out = p.outputs[j];
            if (!out.served && o.received != out.written) {
                Problem(d, "%s: %" PRIu64 " bytes written, %" PRIu64 " arrived", out.name.c_str(), out.written,
                        o.received);
            }
            if (o.mismatches != 0) Problem(d, "%s: %u transfers differ from what was written", out.name.c_str(),
                                           o.mismatches);
        }
        if (p.target->strayTransfers != 0 || p.target->pollFailures != 0) {
            Problem(d, "%s: %u unexpected transfers, %u failed polls", p.label.c_str(), p.target->strayTransfers,
                    p.target->pollFailures);
        }
    }
}

// Memory mode or recording: the targets stream for the chosen duration. In
// memory mode the reader idles at first, until the store is full and the
// flow paused; the phase lasts until the flow has been resumed again.
void StreamPhase(Demo *d, Phase phase) {
    bool memory = phase == kMemory;
    if (KOBU_SetMainBufferConfig(nullptr, static_cast<int32_t>(d->bufferSize), static_cast<int32_t>(d->bufferCount),
                                 memory ? 1u : 0u) != 0) {
        Problem(d, "KOBU_SetMainBufferConfig refused");
        return;
    }
    if (!memory && KOBU_SetLogFileConfig(nullptr, d->recordPath.c_str(), -1, 0, 2) != 0) {
        Problem(d, "KOBU_SetLogFileConfig refused the record file %s", d->recordPath.c_str());
        return;
    }
    if (!EnableAll(d, true)) return;
    if (!d->inputsOpen && !OpenInputs(d)) return;
    std::vector<uint32_t> transfersBefore;
    for (Processor &p : d->procs) {
        for (HostInput &in : p.inputs) {
            in.recordSeq = in.seq;
            in.recordSamples = in.samples;
        }
        for (const SimTargetOutput &o : p.target->outputs) transfersBefore.push_back(o.transfers);
        SimTargetSetStreaming(p.target, true);
        SimTargetSetReading(p.target, true);
    }
    d->ran[phase] = true;
    uint32_t pausesBefore = d->pauses, resumesBefore = d->resumes;
    bool readerOn = !memory;
    Clock::time_point t0 = Clock::now();
    while (!Interrupted()) {
        double elapsed = Since(t0);
        StepTargets(d, static_cast<uint64_t>(elapsed * 1e6));
        if (elapsed < d->opt.duration) WriteOutputs(d, d->opt.writeSize);
        WatchFlow(d);
        if (!readerOn && d->halted) readerOn = true;  // the store is full: the slow reader wakes up
        if (readerOn) ReadAll(d, phase);
        WatchFlow(d);
        DrainErrors(d);
        Progress(d, phase, elapsed, false);
        bool cycled = d->pauses > pausesBefore && d->resumes > resumesBefore && !d->halted;
        if (elapsed >= d->opt.duration && (!memory || cycled)) break;
        if (elapsed > d->opt.duration + kPatienceSeconds) {
            Problem(d, "memory: the data flow was %s", d->pauses > pausesBefore ? "never resumed" : "never paused");
            break;
        }
        if (d->opt.rate > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // Interrupted: the targets stop and what was read so far is the phase.
    Drain(d, phase, t0);
    d->seconds[phase] = Since(t0);
    size_t k = 0;
    for (Processor &p : d->procs) {
        for (size_t j = 0; j < p.outputs.size(); ++j) {
            p.outputs[j].transfers[phase] = p.target->outputs[j].transfers - transfersBefore[k++];
        }
    }
    Progress(d, phase, d->seconds[phase], true);
    DisableAll(d);
    DrainErrors(d);
}

// Playback: the record file is read again through the same channels; then
// navigation on it: the message count, and a seek back to the first message.
void PlaybackPhase(Demo *d) {
    if (KOBU_SetLogFileConfig(nullptr, d->recordPath.c_str(), -1, 0, 0) != 0) {
        Problem(d, "KOBU_SetLogFileConfig refused playback of %s", d->recordPath.c_str());
        return;
    }
    if (!EnableAll(d, false)) return;
    d->ran[kPlayback] = true;
    std::vector<uint32_t> liveSeq;
    for (Processor &p : d->procs) {
        for (HostInput &in : p.inputs) {
            if (KOBU_Rewind(in.handle) != 0) Problem(d, "%s: KOBU_Rewind refused", in.name.c_str());
            liveSeq.push_back(in.seq);
            in.seq = in.recordSeq;
            in.samples = in.recordSamples;
        }
    }
    Clock::time_point t0 = Clock::now();
    bool ended = false;
    while (!ended && Since(t0) < kPatienceSeconds && !Interrupted()) {
        ended = ReadAll(d, kPlayback);
        Progress(d, kPlayback, Since(t0), false);
    }
    d->seconds[kPlayback] = Since(t0);
    Progress(d, kPlayback, d->seconds[kPlayback], true);
    if (Interrupted()) {
        DisableAll(d);
        DrainErrors(d);
        return;
    }
    if (!ended) Problem(d, "playback did not come to the end of the record file");
    size_t k = 0;
    for (Processor &p : d->procs) {
        for (HostInput &in : p.inputs) {
            if (in.seq != liveSeq[k++] || in.messages[kPlayback] != in.messages[kRecord]) {
                Problem(d, "%s: %u messages recorded, %u played back", in.name.c_str(), in.messages[kRecord],
                        in.messages[kPlayback]);
            }
            if (in.messages[kPlayback] == 0) continue;
            uint32_t count = 0, length = 0;
            uint32_t first = SimTargetPayloadLength(p.target->config, SimTargetProcID(p.target), in.index, in.recordSeq);
            if (KOBU_GetNumMsgs(in.handle, &count) != 0 || count != in.messages[kPlayback] ||
                KOBU_SeekMessage(in.handle, 1) != 0 || KOBU_GetMsgLength(in.handle, &length) != 0 || length != first) {
                Problem(d, "%s: navigation on the record file went wrong (count %u, first length %u)",
                        in.name.c_str(), count, length);
            }
        }
    }
    DisableAll(d);
    DrainErrors(d);
}

// --publish: per channel what the broker acknowledged (for a target-to-host
// channel the messages and the CRC-32 of the payload the host read while
// streaming, as the subscribers get them; for a host-to-target channel the
// bytes from the broker that reached the target). Anything held,
// skipped or refused at the end is a problem.
void PublishedSummary(Demo *d) {
    if (d->bridge == nullptr) return;
    d->publishLines.clear();
    char line[256];
    for (const Processor &p : d->procs) {
        for (const HostInput &in : p.inputs) {
            KOBU_MqttChannelStats s{};
            KOBU_MqttGetChannelStats(d->bridge, in.published, &s);
            std::snprintf(line, sizeof line,
                          "published %s: %" PRIu64 " messages, %" PRIu64 " acknowledged; streamed %u messages, "
                          "crc32 %08x",
                          in.name.c_str(), s.published, s.acknowledged, in.messages[kMemory] + in.messages[kRecord],
                          in.crc);
            d->publishLines.push_back(line);
            if (s.held != 0 || s.skipped != 0 || s.refused != 0 || s.acknowledged != s.published) {
                Problem(d, "%s: %" PRIu64 " messages published, %" PRIu64 " acknowledged, %" PRIu64 " held, %" PRIu64
                        " skipped, %" PRIu64 " refused by the broker", in.name.c_str(), s.published, s.acknowledged,
                        s.held, s.skipped, s.refused);
            }
        }
        for (size_t j = 0; j < p.outputs.size(); ++j) {
            KOBU_MqttChannelStats s{};
            KOBU_MqttGetChannelStats(d->bridge, p.outputs[j].handle, &s);
            const SimTargetOutput &o = p.target->outputs[j];
            std::snprintf(line, sizeof line,
                          "published %s: %" PRIu64 " messages from the broker, %" PRIu64
                          " bytes reached the target, crc32 %08x",
                          p.outputs[j].name.c_str(), s.received, o.received, o.crc);
            d->publishLines.push_back(line);
            if (s.refused != 0) Problem(d, "%s: %" PRIu64 " messages from the broker refused", p.outputs[j].name.c_str(), s.refused);
        }
    }
}

void Teardown(Demo *d) {
    KOBU_ServeDestroy(d->server);
    d->server = nullptr;
    // Counted before the bridge goes: its figures end the summary.
    PublishedSummary(d);
    KOBU_MqttDestroy(d->bridge);
    d->bridge = nullptr;
    for (Processor &p : d->procs) {
        for (HostInput &in : p.inputs) {
            if (in.served != nullptr) KOBU_CloseChannel(in.served);
            if (in.published != nullptr) KOBU_CloseChannel(in.published);
            if (in.handle != nullptr) KOBU_CloseChannel(in.handle);
        }
        for (HostOutput &out : p.outputs) {
            if (out.handle != nullptr) KOBU_CloseChannel(out.handle);
        }
    }
    // The last KOBU_Quit empties the error queue: what is in it is taken first.
    for (Processor &p : d->procs) {
        if (p.target != nullptr) SimTargetDetach(p.target);
        DrainErrors(d);
        if (p.hpid != nullptr) KOBU_Quit(p.hpid);
        p.hpid = nullptr;
    }
    KOBU_SetAlertHandler(nullptr, nullptr);
}

// ---- the summary -------------------------------------------------------------------------

std::string Count(const Demo *d, Phase phase, uint64_t n) { return d->ran[phase] ? std::to_string(n) : "-"; }

// What the followers of each served channel can check: for a target-to-host
// channel the bytes and messages streamed (memory and recording) and their
// CRC-32; for a host-to-target channel the client bytes that reached the
// target and their CRC-32.
void ServedSummary(const Demo *d) {
    for (const Processor &p : d->procs) {
        for (const HostInput &in : p.inputs) {
            std::printf("served %s: %" PRIu64 " bytes in %u messages to clients, crc32 %08x\n", in.name.c_str(),
                        in.bytes[kMemory] + in.bytes[kRecord], in.messages[kMemory] + in.messages[kRecord], in.crc);
        }
        for (size_t j = 0; j < p.outputs.size(); ++j) {
            const SimTargetOutput &o = p.target->outputs[j];
            std::printf("served %s: %" PRIu64 " bytes from clients reached the target, crc32 %08x\n",
                        p.outputs[j].name.c_str(), o.received, o.crc);
        }
    }
}

// The errors drained from the error queue and the alerts collected; every
// error but the flow's pause and resume, and every alert, is a problem.
void ErrorsSummary(Demo *d) {
    std::printf("errors drained:%s\n", d->errors.empty() ? " none" : "");
    for (const auto &e : d->errors) {
        std::printf("  %5u x %s%s\n", e.second, e.first.c_str(), ExpectedError(e.first) ? "" : "   <- unexpected");
        if (!ExpectedError(e.first)) Problem(d, "unexpected error: %s", e.first.c_str());
    }
    std::printf("alerts:%s\n", d->alerts.empty() ? " none" : "");
    for (const auto &a : d->alerts) {
        std::printf("  %5u x %s\n", a.second, a.first.c_str());
        Problem(d, "alert: %s", a.first.c_str());
    }
}

// The table: a heading line per processor, then a row per channel, each
// within 80 columns. For a host-to-target channel the phase columns count
// the transfers the target took, and "partial" those cut short by a flush.
void ChannelTable(const Demo *d, double streamSeconds) {
    const char *const kRow = "  %-13s %-9s %7s %8s %8s %10s %9s%s\n";
    std::printf("\n");
    std::printf(kRow, "channel", "direction", "memory", "recorded", "replayed", "bytes", "KB/s", " partial");
    for (const Processor &p : d->procs) {
        std::printf("processor %u: %s, %s\n", p.proc, p.label.c_str(), p.board.c_str());
        for (const HostInput &in : p.inputs) {
            uint64_t bytes = in.bytes[kMemory] + in.bytes[kRecord];
            char rate[32];
            std::snprintf(rate, sizeof rate, "%.1f", streamSeconds > 0 ? bytes / streamSeconds / 1e3 : 0.0);
            std::printf(kRow, in.name.c_str(), "to host", Count(d, kMemory, in.messages[kMemory]).c_str(),
                        Count(d, kRecord, in.messages[kRecord]).c_str(),
                        Count(d, kPlayback, in.messages[kPlayback]).c_str(), std::to_string(bytes).c_str(), rate, "");
        }
        for (size_t j = 0; j < p.outputs.size(); ++j) {
            const HostOutput &out = p.outputs[j];
            const SimTargetOutput &o = p.target->outputs[j];
            char rate[32], partials[16];
            std::snprintf(rate, sizeof rate, "%.1f", streamSeconds > 0 ? out.written / streamSeconds / 1e3 : 0.0);
            std::snprintf(partials, sizeof partials, " %7u", o.partials);
            std::printf(kRow, out.name.c_str(), "to target", Count(d, kMemory, out.transfers[kMemory]).c_str(),
                        Count(d, kRecord, out.transfers[kRecord]).c_str(), "-", std::to_string(out.written).c_str(),
                        rate, partials);
        }
    }
}

void Summary(Demo *d) {
    double streamSeconds = d->seconds[kMemory] + d->seconds[kRecord];
    std::printf("kobu-demo: %zu processors, %u target-to-host and %u host-to-target channels each\n",
                d->procs.size(), d->opt.inputs, d->opt.outputs);
    for (int ph = 0; ph < kPhases; ++ph) {
        if (d->ran[ph]) std::printf("  %-9s %6.2f s\n", kPhaseNames[ph], d->seconds[ph]);
    }
    ChannelTable(d, streamSeconds);
    uint64_t totalMessages = 0, totalBytes = 0, totalToTarget = 0;
    for (const Processor &p : d->procs) {
        for (const HostInput &in : p.inputs) {
            totalMessages += in.messages[kMemory] + in.messages[kRecord];
            totalBytes += in.bytes[kMemory] + in.bytes[kRecord];
        }
        for (const HostOutput &out : p.outputs) totalToTarget += out.written;
    }
    std::printf("\nto host: %" PRIu64 " messages, %.2f MB in %.2f s (%.2f MB/s)\n", totalMessages, totalBytes / 1e6,
                streamSeconds, streamSeconds > 0 ? totalBytes / streamSeconds / 1e6 : 0.0);
    if (d->ran[kPlayback] && d->seconds[kPlayback] > 0) {
        uint64_t replayed = 0;
        for (const Processor &p : d->procs) {
            for (const HostInput &in : p.inputs) replayed += in.bytes[kPlayback];
        }
        std::printf("played back: %.2f MB at %.2f MB/s\n", replayed / 1e6, replayed / d->seconds[kPlayback] / 1e6);
    }
    std::printf("to targets: %" PRIu64 " bytes\n", totalToTarget);
    std::printf("flow control: %u pause%s and %u resume%s seen by the host\n", d->pauses, d->pauses == 1 ? "" : "s",
                d->resumes, d->resumes == 1 ? "" : "s");
    if (!d->procs.empty()) {
        std::printf("  processor %u received %u pause and %u resume requests\n", d->procs[0].proc,
                    d->procs[0].target->sim->pauseCount, d->procs[0].target->sim->resumeCount);
    }
    ErrorsSummary(d);
    if (d->opt.serve) ServedSummary(d);
    for (const std::string &line : d->publishLines) std::printf("%s\n", line.c_str());
    if (d->ran[kRecord]) {
        std::printf("record file: %s\n  (kobu-log info %s)\n", d->recordPath.c_str(), d->recordPath.c_str());
    }
}

}  // namespace

int main(int argc, char **argv) {
    Demo d;
    int rc = ParseOptions(argc, argv, &d.opt);
    if (rc >= 0) return rc;
    d.tty = isatty(STDOUT_FILENO) == 1;
    d.lastProgress = Clock::now();
    CatchStopSignals();
    bool ready = Setup(&d) && TryRecordFile(&d);
    if (ready && d.opt.serve) {
        ready = ServeChannels(&d);
        if (ready) WaitForClients(&d);
        ready = ready && d.problems.empty();
    }
    if (ready && !d.opt.publish.url.empty()) ready = PublishChannels(&d) && d.problems.empty();
    if (ready && !Interrupted()) {
        if (d.opt.memory) StreamPhase(&d, kMemory);
        if (d.opt.file && d.problems.empty() && !Interrupted()) {
            StreamPhase(&d, kRecord);
            if (d.problems.empty() && !Interrupted()) PlaybackPhase(&d);
        }
    }
    if (d.tty && !d.opt.quiet) std::printf("\r\033[K");
    FinishServing(&d);
    Teardown(&d);
    if (ready) {
        Summary(&d);  // the targets' counters outlive the session
    } else {
        ErrorsSummary(&d);  // why the session could not start
    }
    std::fflush(stdout);
    for (Processor &p : d.procs) SimTargetDestroy(p.target);
    if (!d.problems.empty()) {
        std::fprintf(stderr, "\nkobu-demo: FAILED\n");
        for (size_t i = 0; i < d.problems.size() && i < 20; ++i) std::fprintf(stderr, "  %s\n", d.problems[i].c_str());
        if (d.problems.size() > 20) std::fprintf(stderr, "  ... and %zu more\n", d.problems.size() - 20);
    }
    if (Interrupted()) {
        std::fprintf(stderr, "kobu-demo: interrupted; the summary covers the session up to the signal\n");
        return 128 + gStopSignal;
    }
    if (d.publishExit != 0) return d.publishExit;
    if (!d.problems.empty()) return 1;
    std::printf("result: every message and every byte verified end to end, nothing lost\n");
    return 0;
}
