// fake_gdb_server.cc - the scripted GDB server for tests (see fake_gdb_server.h).
#include "fake_gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kInterruptStop = "T02thread:01;";
// A round runs with the mutex held, so this bounds how long other threads wait for the lock and
// how soon an interrupt from the client is read.
constexpr int kStepsPerRound = 64;  // runStep calls between looks at the socket

// One client connection and what its stream needs.
struct Connection {
    FakeGdbServer *server;
    int fd;
    // Clearing this is how the helpers end a connection. They leave the descriptor alone, and
    // Serve closes it once its loop sees the flag.
    bool open;
    // Once set, the server sends no '+' or '-' and ignores a request to retransmit.
    bool noAck;
    std::string in;         // bytes received and not yet parsed
    std::string lastReply;  // payload of the last reply, for a retransmission on '-'
    bool lastReplyMatches;  // it answered a packet the faults apply to
    uint8_t lastSignal;     // for '?'
};

int HexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Two lowercase digits per byte, high nibble first, so 0x1f becomes "1f".
std::string Hex(const uint8_t *data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        s[2 * i] = digits[data[i] >> 4];
        s[2 * i + 1] = digits[data[i] & 15];
    }
    return s;
}

// Decodes hex text into bytes; false on an odd length or a non-digit.
bool Unhex(const std::string &text, std::string *out) {
    // After a false return, *out is untouched for an odd length but holds the bytes decoded so far
    // for a bad digit, so use it only on success.
    if (text.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out->push_back((char)(hi << 4 | lo));
    }
    return true;
}

// Parses "ADDR,LEN" (hex) at text[from], up to end or to the stop character
// (its position in *next). False when malformed or out of 32 bits.
bool ParseAddressLength(const std::string &text, size_t from, char stop, uint32_t *address, uint32_t *length,
                        size_t *next) {
    uint64_t values[2] = {0, 0};
    size_t i = from;
    for (int part = 0; part < 2; ++part) {
        size_t digits = 0;
        while (i < text.size() && HexDigit(text[i]) >= 0) {
            values[part] = values[part] << 4 | (uint64_t)HexDigit(text[i]);
            // The limit counts digits, not magnitude: nine digits are refused even when the
            // leading ones are zeros. Eight digits fill exactly 32 bits, which makes the narrowing
            // below lossless.
            if (++digits > 8) return false;
            ++i;
        }
        if (digits == 0) return false;
        if (part == 0) {
            if (i >= text.size() || text[i] != ',') return false;
            ++i;
        }
    }
    // A stop of 0 means the text must end here. With ':' the text "M10,2:abcd" parsed from 1 stops
    // at index 5. The outputs are written only after this check, so a failed parse leaves them
    // unset.
    if (stop ? (i >= text.size() || text[i] != stop) : i != text.size()) return false;
    *address = (uint32_t)values[0];
    *length = (uint32_t)values[1];
    if (next) *next = i;
    return true;
}

// With no letters configured the faults apply to all packets, the empty one included. With
// letters, the first character decides and an empty packet does not match.
bool Matches(const FakeGdbConfig &config, const std::string &packet) {
    if (config.faultLetters.empty()) return true;
    return !packet.empty() && config.faultLetters.find(packet[0]) != std::string::npos;
}

// The bytes of a packet: escapes ('#', '$', '}', '*' always, every other
// byte too with escapeAll, except the two whose escaped form would be '#'
// or '$'), run-length encoding with runLengthReplies, and a checksum that
// is off by one when corrupt.
std::string Frame(const FakeGdbConfig &config, const std::string &payload, bool corrupt, char start = '$') {
    std::string body;
    for (size_t i = 0; i < payload.size();) {
        uint8_t ch = (uint8_t)payload[i];
        bool required = ch == '#' || ch == '$' || ch == '}' || ch == '*';
        // Escaping is tested before runs, so an escaped byte is never run-length encoded. The two
        // exceptions are 0x03 and 0x04: escaped, they would put a bare '#' or '$' in the body and
        // break the framing.
        if (required || (config.escapeAll && ch != ('#' ^ 0x20) && ch != ('$' ^ 0x20))) {
            body.push_back('}');
            body.push_back((char)(ch ^ 0x20));
            ++i;
            continue;
        }
        size_t run = 1;
        while (i + run < payload.size() && payload[i + run] == payload[i]) ++run;
        // A run takes three characters, so encoding pays from four equal bytes on. Four zeros give
        // extra = 3 and the count character 29 + 3 = 32, a space.
        if (config.runLengthReplies && run >= 4) {
            // The cap keeps the count printable: 29 + 97 = 126, which is '~'. A run of 200 goes
            // out as 98 + 98 + 4.
            size_t extra = run - 1 > 97 ? 97 : run - 1;
            // 29 + 6 is '#' and 29 + 7 is '$'. A run of eight therefore encodes six bytes, and the
            // next passes send the other two literally.
            if (extra == 6 || extra == 7) extra = 5;  // counts '#' and '$' are not allowed
            body.push_back((char)ch);
            body.push_back('*');
            body.push_back((char)(29 + extra));
            i += 1 + extra;
            continue;
        }
        body.push_back((char)ch);
        ++i;
    }
    // The sum covers the body as transmitted, after escaping and run-length encoding, and leaves
    // out the start character.
    uint8_t sum = 0;
    for (char ch : body) sum = (uint8_t)(sum + (uint8_t)ch);
    if (corrupt) ++sum;
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum);
    return std::string(1, start) + body + tail;
}

// Sends bytes (one per write with byteAtATime); a failure closes the connection.
void SendRaw(Connection *k, const std::string &bytes, bool byteAtATime, int pauseUs) {
    // Callers may send several pieces in a row without checking for a failure, since the later
    // ones do nothing.
    if (!k->open) return;
    size_t step = byteAtATime ? 1 : bytes.size();
    // Checking the stop flag here lets a slow bytewise send end early, so that FakeGdbStop does
    // not wait for the rest.
    for (size_t done = 0; done < bytes.size() && !k->server->stopping;) {
        size_t n = bytes.size() - done < step ? bytes.size() - done : step;
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE, which would by default kill the test process. A short send is continued from
        // the new offset.
        ssize_t sent = send(k->fd, bytes.data() + done, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            k->open = false;
            return;
        }
        done += (size_t)sent;
        if (byteAtATime && done < bytes.size()) usleep((useconds_t)pauseUs);
    }
}

// A copy of the sending settings taken under the lock, so that pauses and blocking sends happen
// without holding the mutex.
struct SendOptions {
    bool byteAtATime;
    int pauseUs;
};

SendOptions SendingOptions(FakeGdbServer *s) {
    std::lock_guard<std::mutex> lock(s->mutex);
    return {s->config.byteAtATime, s->config.bytePauseUs};
}

// Frames and sends a packet; corrupts its checksum while the budget lasts
// when it answers a matching packet.
void SendPacket(Connection *k, const std::string &payload, bool matches, char start = '$') {
    // Takes the mutex itself, so the caller must not hold it.
    FakeGdbServer *s = k->server;
    std::string bytes;
    SendOptions o;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        // The budget is counted on the server, and retransmissions draw on it too. With
        // corruptReplies at 2, a reply and its first retransmission are bad and the second
        // retransmission is good. Notifications are exempt because they start with '%'.
        bool corrupt = matches && start == '$' && s->corrupted < s->config.corruptReplies;
        if (corrupt) ++s->corrupted;
        bytes = Frame(s->config, payload, corrupt, start);
        o = {s->config.byteAtATime, s->config.bytePauseUs};
    }
    SendRaw(k, bytes, o.byteAtATime, o.pauseUs);
}

// Sends an unsolicited packet given as text: "%..." is a notification, anything else a packet.
void SendInjected(Connection *k, const std::string &text) {
    if (!text.empty() && text[0] == '%')
        SendPacket(k, text.substr(1), false, '%');
    else
        SendPacket(k, text, false);
}

std::string StopState(const FakeGdbConfig &config, uint8_t signal) {
    char text[32];
    if (config.stopReplyS)
        std::snprintf(text, sizeof text, "S%02x", signal);
    else
        std::snprintf(text, sizeof text, "T%02xthread:01;", signal);
    return text;
}

// kReply means at least one packet is queued, kNoReply that no proper reply follows now, and
// kCloseConnection that the connection ends without even an acknowledgement.
enum Answer { kReply, kNoReply, kCloseConnection };

// Works out the answer to a packet (under the lock): the packets to send
// after the acknowledgement, the proper reply last.
Answer Respond(FakeGdbServer *s, Connection *k, const std::string &p, std::vector<std::string> *out) {
    const FakeGdbConfig &cfg = s->config;
    std::string reply;
    // The handler comes first and replaces the built-in behaviour entirely: a 'c' it answers does
    // not set running. All the config callbacks are called with the mutex held, so one that locks
    // this server again would deadlock.
    if (cfg.handle && cfg.handle(p, &reply)) {
        out->push_back(reply);
        return kReply;
    }
    char kind = p.empty() ? 0 : p[0];
    switch (kind) {
        case '?':
            out->push_back(StopState(cfg, k->lastSignal));
            return kReply;
        case 'm': {
            uint32_t address, length;
            if (!ParseAddressLength(p, 1, 0, &address, &length, nullptr)) {
                out->push_back("E01");
            } else if (length > cfg.maxReadLength) {
                // Checking the length before the buffer is allocated keeps a client from
                // requesting more memory than maxReadLength.
                out->push_back("E22");
            } else {
                std::vector<uint8_t> data(length);
                if (cfg.read && cfg.read(address, data.data(), length))
                    out->push_back(Hex(data.data(), length));
                else
                    out->push_back("E14");
            }
            return kReply;
        }
        case 'M': {
            uint32_t address, length;
            size_t colon;
            std::string data;
            // The order matters: colon is set only when the address parses, and the substr after
            // it relies on that. The length counts decoded bytes, so "M10,2:abcd" is accepted with
            // two.
            if (!ParseAddressLength(p, 1, ':', &address, &length, &colon) || !Unhex(p.substr(colon + 1), &data) ||
                data.size() != length)
                out->push_back("E01");
            else if (cfg.write && cfg.write(address, (const uint8_t *)data.data(), length))
                out->push_back("OK");
            else
                out->push_back("E14");
            return kReply;
        }
        case 'c':
            // The client gets just the acknowledgement now. The stop reply comes later, from Serve
            // when runStep reports a stop or from an interrupt.
            s->running = true;
            return kNoReply;
        case 's':
            // The result of runStep is ignored here, because a single step ends in a stop with
            // signal 5 either way. Without a callback the step is still reported as done.
            if (cfg.runStep) {
                ++s->stats.steps;
                cfg.runStep();
            }
            k->lastSignal = 5;
            out->push_back(StopState(cfg, 5));
            return kReply;
        case 'D':
            // Only the bare "D" is refused; a form with more text, such as "D;1", still succeeds.
            // A successful detach lets the target run again, while a refused one leaves its state
            // as it was.
            if (p == "D" && cfg.plainDetachFails) {
                out->push_back("E22");
            } else {
                out->push_back("OK");
                s->running = true;
            }
            return kReply;
        case 'k':
            return kCloseConnection;
        case 'H':
            out->push_back("OK");
            return kReply;
        case 'q':
            if (p.rfind("qSupported", 0) == 0) {
                std::string features;
                // A size of 0 leaves the feature out. The number is printed in hex, so 4096 gives
                // "PacketSize=1000", with ";QStartNoAckMode+" after it when that is offered too.
                if (cfg.packetSize) {
                    char text[32];
                    std::snprintf(text, sizeof text, "PacketSize=%x", cfg.packetSize);
                    features = text;
                }
                if (cfg.offerNoAck) features += features.empty() ? "QStartNoAckMode+" : ";QStartNoAckMode+";
                out->push_back(features);
            } else if (p.rfind("qRcmd,", 0) == 0) {
                std::string command, output;
                // "qRcmd," is six characters and the rest is the command in hex. A missing
                // callback and undecodable text both get the empty reply.
                if (!cfg.monitor || !Unhex(p.substr(6), &command)) {
                    out->push_back("");
                } else {
                    bool ok = cfg.monitor(command, &output);
                    // Console output goes in 'O' packets of at most 64 bytes: 150 bytes make
                    // packets of 64, 64 and 22. The final OK or E01 comes last, which makes it the
                    // packet that the reply faults act on.
                    for (size_t i = 0; i < output.size(); i += 64)
                        out->push_back("O" + Hex((const uint8_t *)output.data() + i,
                                                 output.size() - i < 64 ? output.size() - i : 64));
                    out->push_back(ok ? "OK" : "E01");
                }
            } else if (p == "qAttached") {
                out->push_back("1");
            } else {
                out->push_back("");
            }
            return kReply;
        case 'Q':
            // The mode is not switched here. HandlePacket does that after the OK has gone out.
            out->push_back(p == "QStartNoAckMode" && cfg.offerNoAck ? "OK" : "");
            return kReply;
        default:
            out->push_back("");
            return kReply;
    }
}

// Handles one packet received whole with a good checksum.
void HandlePacket(Connection *k, const std::string &packet) {
    // Everything is decided under the lock and stored in locals, then sent after it is released,
    // because the send helpers take the same mutex.
    FakeGdbServer *s = k->server;
    std::vector<std::string> replies;
    std::string inject, stray;
    bool injectBeforeAck = false, matches = false, garbage = false, cut = false, refuse = false;
    size_t garbageLength = 0;
    Answer answer;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        const FakeGdbConfig &cfg = s->config;
        // Counting and logging come before the faults, so refused and dropped packets show up in
        // both. An empty packet counts under index 0.
        ++s->stats.packets[packet.empty() ? 0 : (uint8_t)packet[0]];
        s->log.push_back(packet);
        while (s->log.size() > s->logLimit) s->log.pop_front();
        matches = Matches(cfg, packet);
        // This test comes before the faults, so a packet that halts the target uses up none of
        // their budgets.
        if (s->running && !cfg.memoryWhileRunning) {
            // QEMU: a packet to a running target halts it and is dropped.
            s->running = false;
            k->lastSignal = 2;
            replies.push_back(kInterruptStop);
            answer = kNoReply;
        } else if (matches && cfg.closeAfterPackets >= 0 && s->served >= cfg.closeAfterPackets) {
            // A limit of 0 closes at the first matching packet, and a negative one turns the fault
            // off. The served count belongs to the server and carries over to later connections.
            answer = kCloseConnection;
        } else if (matches && s->naked < cfg.nakPackets) {
            // A refused packet is neither carried out nor counted as served. With nakPackets at 2,
            // the client gets its answer on the third try.
            ++s->naked;
            refuse = true;
            answer = kNoReply;
        } else {
            if (matches) ++s->served;
            answer = Respond(s, k, packet, &replies);
            if (matches && !cfg.inject.empty() && (cfg.injectCount < 0 || s->injected < cfg.injectCount)) {
                ++s->injected;
                inject = cfg.inject;
                injectBeforeAck = cfg.injectBeforeAck;
                if (inject[0] == 'T' || inject[0] == 'S') s->running = false;
            }
            if (matches) stray = cfg.strayBytes;
            garbage = matches && cfg.garbageReplies && answer == kReply;
            garbageLength = cfg.garbageLength;
            // cutDone lives on the server, so the cut happens once, and a client that reconnects
            // gets whole replies.
            cut = matches && cfg.closeMidReply && !s->cutDone && answer == kReply;
            if (cut) s->cutDone = true;
        }
    }
    SendOptions o = SendingOptions(s);
    if (answer == kCloseConnection) {
        k->open = false;
        return;
    }
    if (refuse) {
        SendRaw(k, "-", o.byteAtATime, o.pauseUs);
        return;
    }
    // Only the halting branch above leaves a packet queued with kNoReply. The stop goes out
    // without a '+', since the client's packet was dropped, and it is not kept for retransmission.
    bool stopOnly = answer == kNoReply && !replies.empty();
    if (stopOnly) {
        SendPacket(k, replies[0], false);
        return;
    }
    if (!inject.empty() && injectBeforeAck) SendInjected(k, inject);
    if (!k->noAck) SendRaw(k, "+", o.byteAtATime, o.pauseUs);
    // A resumed target ends here, which leaves lastReply at the reply before it.
    if (answer != kReply) return;
    if (!inject.empty() && !injectBeforeAck) SendInjected(k, inject);
    if (!stray.empty()) SendRaw(k, stray, o.byteAtATime, o.pauseUs);
    // The garbage takes the place of the real reply, and lastReply stays unchanged.
    if (garbage) {
        std::string text;
        static const char kText[] = "garbage, not a packet! ";
        while (text.size() < garbageLength) text += kText;
        SendRaw(k, text.substr(0, garbageLength), o.byteAtATime, o.pauseUs);
        return;
    }
    for (size_t i = 0; i < replies.size(); ++i) {
        bool last = i + 1 == replies.size();
        if (last && cut) {
            std::string bytes = Frame(s->config, replies[i], false);
            // Half the frame plus one is still short of the whole: "$OK#9a" has 6 bytes, so 4 are
            // sent, "$OK#", and the client waits for a checksum that never arrives.
            SendRaw(k, bytes.substr(0, bytes.size() / 2 + 1), o.byteAtATime, o.pauseUs);
            k->open = false;
            return;
        }
        SendPacket(k, replies[i], last && matches);
    }
    // Only the final packet is kept, so a '-' after console output repeats the closing reply and
    // not the output.
    k->lastReply = replies.back();
    k->lastReplyMatches = matches;
    // Switching after the send means that this exchange itself is still acknowledged in the old
    // mode.
    if (packet == "QStartNoAckMode" && replies.back() == "OK") k->noAck = true;
}

// Parses and handles everything complete in k->in.
void Process(Connection *k) {
    FakeGdbServer *s = k->server;
    // Marks how much of the input is consumed. Input past it stays in k->in for the next call.
    size_t i = 0;
    while (k->open && i < k->in.size()) {
        char ch = k->in[i];
        if (ch == '+' || ch == '-') {
            ++i;
            bool resend;
            {
                std::lock_guard<std::mutex> lock(s->mutex);
                ++(ch == '+' ? s->stats.acks : s->stats.naks);
                // Nothing is resent before the first reply has been stored, or when that reply was
                // empty.
                resend = ch == '-' && !k->noAck && !k->lastReply.empty();
            }
            if (resend) SendPacket(k, k->lastReply, k->lastReplyMatches);
        } else if (ch == 0x03) {
            // This is an interrupt only between packets; inside one the '$' branch takes the byte
            // as data. On a halted target it is counted but gets no answer.
            ++i;
            bool halted = false;
            {
                std::lock_guard<std::mutex> lock(s->mutex);
                ++s->stats.interrupts;
                if (s->running) {
                    s->running = false;
                    k->lastSignal = 2;
                    halted = true;
                }
            }
            if (halted) SendPacket(k, kInterruptStop, false);
        } else if (ch == '$') {
            size_t hash = k->in.find('#', i + 1);
            // Both checksum digits must have arrived. "$g#6" is left in the buffer until more
            // bytes come. Searching for the first '#' works because a literal one in the payload
            // has to be escaped.
            if (hash == std::string::npos || hash + 2 >= k->in.size()) break;
            std::string raw = k->in.substr(i + 1, hash - i - 1);
            // The sum is taken before unescaping, over the same bytes the sender summed.
            uint8_t sum = 0;
            for (char r : raw) sum = (uint8_t)(sum + (uint8_t)r);
            int hi = HexDigit(k->in[hash + 1]), lo = HexDigit(k->in[hash + 2]);
            // Moving past the packet before judging it means a bad one is dropped and parsing goes
            // on with what follows.
            i = hash + 3;
            if (hi < 0 || lo < 0 || (uint8_t)(hi << 4 | lo) != sum) {
                {
                    std::lock_guard<std::mutex> lock(s->mutex);
                    ++s->stats.badChecksums;
                }
                if (!k->noAck) {
                    SendOptions o = SendingOptions(s);
                    SendRaw(k, "-", o.byteAtATime, o.pauseUs);
                }
                continue;
            }
            std::string packet;
            for (size_t j = 0; j < raw.size(); ++j) {
                // A '}' with nothing after it is kept as an ordinary byte.
                if (raw[j] == '}' && j + 1 < raw.size())
                    packet.push_back((char)(raw[++j] ^ 0x20));
                else
                    packet.push_back(raw[j]);
            }
            HandlePacket(k, packet);
        } else {
            ++i;
        }
    }
    k->in.erase(0, i);
}

// Serves one connection until it closes or the server stops.
void Serve(FakeGdbServer *s, int fd) {
    // The values follow the field order of Connection, so a new field must be added here in the
    // same place. The last signal starts at 5, which is what '?' reports on a fresh connection.
    Connection k{s, fd, true, false, std::string(), std::string(), false, 5};
    bool silent;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        ++s->stats.connections;
        s->running = false;  // a server halts the target when a client connects
        // Read once, so a later change to silent takes effect with the next connection.
        silent = s->config.silent;
    }
    char buffer[4096];
    while (k.open && !s->stopping) {
        bool stepping = false;
        std::string stop;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            // Without a runStep callback a running target just waits for an interrupt or a packet.
            stepping = s->running && s->config.runStep;
            for (int i = 0; stepping && i < kStepsPerRound && s->running; ++i) {
                ++s->stats.steps;
                if (!s->config.runStep()) {
                    s->running = false;
                    stop = s->config.stopReply;
                }
            }
        }
        // Sent after the lock is released, because SendPacket takes it. An empty stopReply makes
        // the target stop without telling the client.
        if (!stop.empty()) SendPacket(&k, stop, false);
        pollfd fds[2] = {{fd, POLLIN, 0}, {s->wakeFds[0], POLLIN, 0}};
        // While stepping, poll only peeks, so the next round starts at once. Otherwise the 20 ms
        // limit makes the loop look at running and stopping again.
        int ready = poll(fds, 2, stepping ? 0 : 20);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        // The wake byte is never read, so it stays readable and AcceptLoop sees it too after this
        // returns.
        if (fds[1].revents) break;
        if (!fds[0].revents) continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->stats.bytesReceived += (uint64_t)n;
        }
        // A silent server keeps the connection open and counts the bytes, but never parses or
        // acknowledges them.
        if (silent) continue;
        k.in.append(buffer, (size_t)n);
        Process(&k);
    }
    close(fd);
}

// The body of the server thread. It serves one client at a time, and further ones wait in the
// listen backlog until Serve returns.
void AcceptLoop(FakeGdbServer *s) {
    while (!s->stopping) {
        pollfd fds[2] = {{s->listenFd, POLLIN, 0}, {s->wakeFds[0], POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[1].revents) break;
        int fd = accept(s->listenFd, nullptr, nullptr);
        if (fd < 0) continue;
        int one = 1;
        // Turns off Nagle's algorithm, so small writes, above all single bytes, are not held back
        // to be merged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Serve(s, fd);
    }
}

}  // namespace

// Joining here matters because destroying a std::thread that is still joinable terminates the
// program.
FakeGdbServer::~FakeGdbServer() { FakeGdbStop(this); }

bool FakeGdbStart(FakeGdbServer *s) {
    // A running server refuses a second start. After FakeGdbStop it can start again, and the
    // counters and the log carry over.
    if (s->thread.joinable()) return false;
    if (pipe(s->wakeFds) != 0) return false;
    s->listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at 0, so the system picks a free one, and getsockname below reads back
    // which.
    socklen_t length = sizeof a;
    if (s->listenFd < 0 || bind(s->listenFd, (sockaddr *)&a, sizeof a) != 0 || listen(s->listenFd, 4) != 0 ||
        getsockname(s->listenFd, (sockaddr *)&a, &length) != 0) {
        if (s->listenFd >= 0) close(s->listenFd);
        close(s->wakeFds[0]);
        close(s->wakeFds[1]);
        s->listenFd = s->wakeFds[0] = s->wakeFds[1] = -1;
        return false;
    }
    s->port = ntohs(a.sin_port);
    // Cleared before the thread exists, or a restarted server would see the old flag and quit at
    // once.
    s->stopping = false;
    s->thread = std::thread(AcceptLoop, s);
    return true;
}

void FakeGdbStop(FakeGdbServer *s) {
    if (!s->thread.joinable()) return;
    // The flag is set before the wake byte, so a thread woken from poll, or busy sending, finds it
    // set.
    s->stopping = true;
    char wake = 1;
    (void)!write(s->wakeFds[1], &wake, 1);
    // The descriptors are closed only after the join, because the thread polls them until it ends.
    s->thread.join();
    close(s->listenFd);
    close(s->wakeFds[0]);
    close(s->wakeFds[1]);
    s->listenFd = s->wakeFds[0] = s->wakeFds[1] = -1;
}

// While the returned lock is held the server cannot handle packets, and calling FakeGdbSnapshot or
// FakeGdbLog from the same thread would deadlock.
std::unique_lock<std::mutex> FakeGdbLock(FakeGdbServer *s) { return std::unique_lock<std::mutex>(s->mutex); }

FakeGdbStats FakeGdbSnapshot(FakeGdbServer *s) {
    std::lock_guard<std::mutex> lock(s->mutex);
    return s->stats;
}

// Returns a copy, oldest first, holding at most the last logLimit packets.
std::vector<std::string> FakeGdbLog(FakeGdbServer *s) {
    std::lock_guard<std::mutex> lock(s->mutex);
    return std::vector<std::string>(s->log.begin(), s->log.end());
}

// The port is known only once FakeGdbStart has succeeded.
std::string FakeGdbAddress(const FakeGdbServer *s) { return "127.0.0.1:" + std::to_string(s->port); }

