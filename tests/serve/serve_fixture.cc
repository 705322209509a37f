// kobu-serve-fixture: a small served session for the Python tests.
//
// One simulated Zorin processor in memory mode with three served channels:
// an input channel (address 0x100) raw, an "ALL" input channel framed, and
// an output channel (address 0x300). It prints "raw PORT", "framed PORT",
// "output PORT" and "ready", then takes commands on standard input, one a
// line, and answers each with one line:
//   clients raw|framed|output N   polls until the port has N clients: "ok"
//   send CHAN HEX                 the target sends payload HEX on CHAN: "ok"
//   collect N                     the target reads N bytes from the output
//                                 channel: "data HEX"
//   quit                          (or end of input) ends the session
// Anything that goes wrong is answered "error ..." and the session goes on.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kobu_serve.h"
#include "sim_driver.h"

namespace {

struct Session {
    HpidRecord *hpid;       // the processor
    SimDriver *sim;         // its driver
    KOBU_Server *server;    // the channel server
    void *raw;              // input channel 0x100, served raw
    void *framed;           // "ALL" input channel, served framed
    void *output;           // output channel 0x300
};

constexpr uint32_t kOutputChannel = 0x300;
constexpr uint32_t kTargetBuffer = 0x4000;

void Answer(const std::string &line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string Hex(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bool Unhex(const std::string &text, std::vector<uint8_t> *out) {
    if (text.size() % 2 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char *end = nullptr;
        std::string pair = text.substr(i, 2);
        long v = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0') return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Polls the server (and the sim's delivery) until done() or five seconds.
bool PollUntil(Session *s, const std::function<bool()> &done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        KOBU_ServePoll(s->server, 2);
        SimPoll(s->sim);
        if (done()) return true;
    }
    return false;
}

void *ChannelNamed(Session *s, const std::string &name) {
    if (name == "raw") return s->raw;
    if (name == "framed") return s->framed;
    if (name == "output") return s->output;
    return nullptr;
}

void WaitForClients(Session *s, const std::string &name, uint32_t n) {
    void *channel = ChannelNamed(s, name);
    if (channel == nullptr) return Answer("error unknown port " + name);
    bool ok = PollUntil(s, [&] {
        uint32_t count = 0;
        return KOBU_ServeClients(s->server, channel, &count) == 0 && count == n;
    });
    Answer(ok ? "ok" : "error timeout");
}

void Send(Session *s, uint32_t chan, const std::string &hex) {
    std::vector<uint8_t> payload;
    if (!Unhex(hex, &payload)) return Answer("error bad hex");
    Answer(SimSendMessage(s->sim, chan, payload.data(), payload.size()) == 0 ? "ok" : "error refused");
}

// The target reads the output channel in requests of up to 1000 bytes.
void Collect(Session *s, size_t want) {
    std::vector<uint8_t> got;
    size_t asked = 0;
    size_t seen = 0;
    PollUntil(s, [&] {
        for (; seen < s->sim->requests.size(); ++seen) {
            const SimRequest &r = s->sim->requests[seen];
            if (r.code == KOBU_REQ_TRANSFER) got.insert(got.end(), r.data.begin(), r.data.end());
        }
        if (got.size() >= want) return true;
        if (asked == SimCount(s->sim, KOBU_REQ_TRANSFER)) {
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(1000, want - got.size()));
            SimSendReadRequest(s->sim, kOutputChannel, kTargetBuffer, n, 1);
            ++asked;
        }
        return false;
    });
    Answer("data " + Hex(got));
}

// Returns false on "quit".
bool Run(Session *s, const std::string &line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "quit") return false;
    if (command == "clients") {
        std::string name;
        uint32_t n = 0;
        in >> name >> n;
        WaitForClients(s, name, n);
    } else if (command == "send") {
        std::string chan, hex;
        in >> chan >> hex;
        Send(s, static_cast<uint32_t>(std::strtoul(chan.c_str(), nullptr, 0)), hex);
    } else if (command == "collect") {
        size_t n = 0;
        in >> n;
        Collect(s, n);
    } else {
        Answer("error unknown command");
    }
    return true;
}

bool Setup(Session *s) {
    HpidRecord *entry = nullptr;
    if (KOBU_Init("fixture", "zorin", &s->hpid, &entry) != 0) return false;
    if (KOBU_SetMainBufferConfig(nullptr, 1024, 4, 1) != 0) return false;
    s->sim = SimCreate(s->hpid, SimConfigFor(KOBU_FAMILY_ZORIN, KOBU_LITTLE_ENDIAN, KOBU_DRIVER_JELKO));
    if (SimRegister(s->sim) == nullptr || KOBU_Enable(s->hpid) != 0 || SimConnectLink(s->sim) != 0) return false;
    if (KOBU_OpenChannel(s->hpid, KOBU_CHANNEL_INPUT, "in", 0x100, &s->raw, 0) != 0) return false;
    if (KOBU_OpenChannel(s->hpid, KOBU_CHANNEL_INPUT, "ALL", 0, &s->framed, 0) != 0) return false;
    if (KOBU_OpenChannel(s->hpid, KOBU_CHANNEL_OUTPUT, "out", kOutputChannel, &s->output, 0) != 0) return false;
    if (KOBU_ServeCreate(nullptr, &s->server) != 0) return false;
    uint16_t raw = 0, framed = 0, output = 0;
    if (KOBU_ServeChannel(s->server, s->hpid, s->raw, "in", 0, 0, &raw) != 0) return false;
    if (KOBU_ServeChannel(s->server, s->hpid, s->framed, "ALL", 0, KOBU_SERVE_FRAMED, &framed) != 0) return false;
    if (KOBU_ServeChannel(s->server, s->hpid, s->output, "out", 0, 0, &output) != 0) return false;
    Answer("raw " + std::to_string(raw));
    Answer("framed " + std::to_string(framed));
    Answer("output " + std::to_string(output));
    Answer("ready");
    return true;
}

void Teardown(Session *s) {
    KOBU_ServeDestroy(s->server);
    KOBU_CloseChannel(s->raw);
    KOBU_CloseChannel(s->framed);
    KOBU_Disable(s->hpid);
    SimUnregister(s->sim);
    KOBU_Quit(s->hpid);
    SimDestroy(s->sim);
}

}  // namespace

int main() {
    Session s{};
    if (!Setup(&s)) {
        Answer("error setup failed");
        return 1;
    }
    // Commands are read without blocking, so the server keeps polling between them.
    std::string pending;
    bool running = true;
    while (running) {
        KOBU_ServePoll(s.server, 5);
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) continue;
        char buffer[4096];
        ssize_t n = read(0, buffer, sizeof buffer);
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t eol;
        while (running && (eol = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            running = Run(&s, line);
        }
    }
    Teardown(&s);
    return 0;
}
