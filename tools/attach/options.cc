// options.cc - kobu-attach's command line parser and usage text.
#include "attach/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kobu_gdb.h"

namespace {

const char *const kFormats[] = {"hex", "text", "u8", "i16", "u16", "i32", "u32", "f32"};

const char kUsage[] =
    "usage: kobu-attach --gdb HOST:PORT [options]\n"
    "Attaches to a running target through its GDB server, shows what the firmware\n"
    "sends on its channels, records it and serves it; Ctrl-C detaches and leaves\n"
    "the target running.\n"
    "\n"
    "  --gdb HOST:PORT        the GDB server (numeric address: 127.0.0.1:1234, [::1]:3333)\n"
    "  --elf FIRMWARE         find the control block by the ELF symbol kobu_cb; the RAM\n"
    "                         range to check (and scan) is the ELF's writable sections\n"
    "  --scan ADDR:LEN        the RAM range to scan for the control block\n"
    "  --transport ring|mailbox  the control block's transport to use (default: its own)\n"
    "  --mailbox MSGPTR,FLAG,CHANWORD  a firmware with only the target mailbox: the\n"
    "                         addresses of its three words (no control block)\n"
    "  --mode memory|file     buffer in memory (default) or in a record file\n"
    "  --record PATH          record every message to PATH (implies --mode file) and the\n"
    "                         host's time of arrival of each to PATH.idx\n"
    "  --no-index             record without PATH.idx\n"
    "  --serve PORT           serve every channel on TCP, on ports PORT, PORT+1, ...\n"
    "  --serve unix:PATH      serve every channel on a Unix socket PATH.NAME (mode 0600:\n"
    "                         this user only; TCP on 127.0.0.1 is open to every local user)\n"
    "                         (0: free ports), listed on standard error\n"
    "  --channel ADDR[:NAME[:FORMAT]]  a channel to show (repeatable); FORMAT is text,\n"
    "                         hex, u8, i16, u16, i32, u32 or f32; ADDR may also be a\n"
    "                         channel name of the control block\n"
    "  --input ADDR           send each line of standard input (without its newline) to\n"
    "                         this output channel\n"
    "  --write ADDR=VALUE     write a 32-bit word into the target before the first poll\n"
    "  --halted               leave a target that is found halted halted\n"
    "  --running              the GDB server reads memory while the target runs (probes\n"
    "                         with background access, e.g. OpenOCD on Cortex-M): never halt\n"
    "  --reconnect            attach again after a dropped connection\n"
    "  --duration SECONDS     detach after this long (default: at Ctrl-C)\n"
    "  --timeout MS           the longest wait for the GDB server (default 2000)\n"
    "  --plain                plain lines even on a terminal\n"
    "%s"
    "\n"
    "Addresses are numbers (0x20000100) or, with --elf, symbols with an optional\n"
    "offset (kobu_cb+64).\n"
    "\n"
    "Exit codes: 0 detached, nothing lost; 1 messages were lost (server codes 15\n"
    "and 17, or the target's dropped count); 2 usage; 3 nothing listens at the\n"
    "address; 4 not a GDB server; 5 no control block; 6 a control block of another\n"
    "version; 7 the target stopped answering; 8 the record file cannot be written;\n"
    "9 the connection dropped (without --reconnect); 10 any other failure; 11 the MQTT\n"
    "broker of --publish cannot be reached or refuses the connection (credentials, TLS);\n"
    "a bad --publish URL or credentials file is 2.\n";

int Bad(const char *format, const char *what) {
    std::fprintf(stderr, "kobu-attach: ");
    std::fprintf(stderr, format, what);
    std::fprintf(stderr, " (kobu-attach --help)\n");
    return kExitUsage;
}

bool ParseU32(const std::string &text, uint32_t *out) {
    if (text.empty()) return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != 0 || v > 0xFFFFFFFFull || text[0] == '-') return false;
    *out = (uint32_t)v;
    return true;
}

}  // namespace

const char *FormatName(int format) {
    return format >= 0 && format < 8 ? kFormats[format] : "?";
}

int FormatFromName(const std::string &name) {
    for (int i = 0; i < 8; ++i)
        if (name == kFormats[i]) return i;
    return -1;
}

int ParseAttachOptions(int argc, char **argv, AttachOptions *o) {
    std::string mode;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf(kUsage, kPublishUsage);
            return -1;
        }
        auto flag = [&](const char *name) { return a == name; };
        if (flag("--halted")) { o->halted = true; continue; }
        if (flag("--reconnect")) { o->reconnect = true; continue; }
        if (flag("--running")) { o->running = true; continue; }
        if (flag("--no-index")) { o->index = false; continue; }
        if (flag("--plain")) { o->plain = true; continue; }
        if (flag("--mqtt-framed") || flag("--mqtt-raw")) {
            std::string error;
            ParsePublishOption(a, "", &o->publish, &error);
            continue;
        }
        if (i + 1 >= argc) return Bad("unknown option or missing value: %s", a.c_str());
        std::string v = argv[++i];
        std::string publishError;
        int publish = PublishOptionTakesValue(a) ? ParsePublishOption(a, v, &o->publish, &publishError) : 0;
        if (publish < 0) return Bad("%s", publishError.c_str());
        if (publish > 0) {
            continue;
        } else if (flag("--gdb")) {
            o->gdb = v;
        } else if (flag("--elf")) {
            o->elf = v;
        } else if (flag("--scan")) {
            size_t colon = v.find(':');
            if (colon == std::string::npos || !ParseU32(v.substr(0, colon), &o->scanStart) ||
                !ParseU32(v.substr(colon + 1), &o->scanLength) || o->scanLength == 0 ||
                (uint64_t)o->scanStart + o->scanLength > 0x100000000ull)
                return Bad("--scan wants ADDR:LEN inside the 32-bit address space, not %s", v.c_str());
            o->haveScan = true;
        } else if (flag("--transport")) {
            if (v == "ring") o->transport = KOBU_GDB_TRANSPORT_RING;
            else if (v == "mailbox") o->transport = KOBU_GDB_TRANSPORT_MAILBOX;
            else return Bad("--transport is ring or mailbox, not %s", v.c_str());
        } else if (flag("--mailbox")) {
            size_t c1 = v.find(','), c2 = c1 == std::string::npos ? c1 : v.find(',', c1 + 1);
            if (c2 == std::string::npos || v.find(',', c2 + 1) != std::string::npos)
                return Bad("--mailbox wants three addresses MSGPTR,FLAG,CHANWORD, not %s", v.c_str());
            o->mailbox[0] = v.substr(0, c1);
            o->mailbox[1] = v.substr(c1 + 1, c2 - c1 - 1);
            o->mailbox[2] = v.substr(c2 + 1);
            o->haveMailbox = true;
        } else if (flag("--mode")) {
            if (v != "memory" && v != "file") return Bad("--mode is memory or file, not %s", v.c_str());
            mode = v;
        } else if (flag("--record")) {
            if (v.empty()) return Bad("--record wants a path%s", "");
            o->record = v;
        } else if (flag("--serve")) {
            uint32_t port;
            if (v.rfind("unix:", 0) == 0 && v.size() > 5) {
                o->serve = true;
                o->serveUnix = v.substr(5);
            } else if (!ParseU32(v, &port) || port > 65535) {
                return Bad("--serve wants a port 0..65535 or unix:PATH, not %s", v.c_str());
            } else {
                o->serve = true;
                o->servePort = (uint16_t)port;
            }
        } else if (flag("--channel")) {
            ChannelArg c;
            size_t c1 = v.find(':');
            c.where = v.substr(0, c1);
            if (c1 != std::string::npos) {
                size_t c2 = v.find(':', c1 + 1);
                c.name = v.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
                if (c2 != std::string::npos) {
                    c.format = FormatFromName(v.substr(c2 + 1));
                    if (c.format < 0) return Bad("unknown channel format in %s", v.c_str());
                }
            }
            if (c.where.empty()) return Bad("--channel wants ADDR[:NAME[:FORMAT]], not %s", v.c_str());
            if (c.name.size() > 31) return Bad("channel name longer than 31 characters: %s", c.name.c_str());
            o->channels.push_back(c);
        } else if (flag("--input")) {
            o->input = v;
        } else if (flag("--write")) {
            size_t eq = v.find('=');
            WordWrite w;
            if (eq == std::string::npos || eq == 0 || !ParseU32(v.substr(eq + 1), &w.value))
                return Bad("--write wants ADDR=VALUE, not %s", v.c_str());
            w.where = v.substr(0, eq);
            o->writes.push_back(w);
        } else if (flag("--duration")) {
            char *end = nullptr;
            o->duration = std::strtod(v.c_str(), &end);
            if (end == v.c_str() || *end != 0 || !(o->duration >= 0) || o->duration > 1e9)
                return Bad("--duration wants seconds, not %s", v.c_str());
        } else if (flag("--timeout")) {
            uint32_t ms;
            if (!ParseU32(v, &ms) || ms == 0 || ms > 600000) return Bad("--timeout wants 1..600000 ms, not %s", v.c_str());
            o->timeoutMs = (int)ms;
        } else {
            return Bad("unknown option %s", a.c_str());
        }
    }
    if (o->gdb.empty()) return Bad("--gdb HOST:PORT is needed%s", "");
    std::string publishError;
    if (PublishOptionsWithoutUrl(o->publish, !o->publish.board.empty(), &publishError))
        return Bad("%s", publishError.c_str());
    if (!o->record.empty() && mode == "memory")
        return Bad("--record keeps a record file, which needs file mode: drop --mode memory%s", "");
    o->memoryMode = o->record.empty() && mode != "file";
    if (!o->memoryMode && o->record.empty()) o->record = "logfile.kob";
    if (o->haveMailbox && o->transport == KOBU_GDB_TRANSPORT_RING)
        return Bad("--mailbox serves the target mailbox: --transport ring does not go with it%s", "");
    if (!o->haveMailbox && o->elf.empty() && !o->haveScan)
        return Bad("say where the control block is: --elf FIRMWARE or --scan ADDR:LEN (or --mailbox)%s", "");
    return 0;
}
