// kobu-log: reads record files (a u32 version word, then messages framed by
// an 8-byte header: u16 count including the header, u16 ProcID, u32 channel
// address, all little-endian). Every command streams the file, so memory use
// is one message whatever the file's size.
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Only info and check compare a file's version word with this value: info prints a note and
// carries on, check fails. The other commands read the messages whatever the word says.
constexpr uint32_t kVersion = 2;
constexpr uint32_t kHeaderSize = 8;

// Both operands promote to int before the OR, hence the narrowing cast. Bytes 34 12 give 0x1234 on
// a host of either byte order.
uint16_t Load16(const uint8_t *b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
// Each byte is widened to uint32_t before its shift, because a plain b[3] << 24 would be done in
// signed int and overflow for bytes of 0x80 and above.
uint32_t Load32(const uint8_t *b) {
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
}

// ---- streaming reader -------------------------------------------------------

struct Message {
    // Counts every message read, not just those that pass the filters, so an index printed by list
    // can be given straight to --index of dump or extract.
    uint64_t index;                // 0-based position in the file
    uint64_t offset;               // file offset of its header
    uint16_t count;                // bytes including the header
    uint16_t procId;               // sending processor
    uint32_t chan;                 // channel address
    std::vector<uint8_t> payload;  // count - 8 bytes
};

// kEnd means the data stopped exactly between two messages. kTruncated means it stopped inside
// one, and kCorrupt means a header's count cannot be right, so the start of the next message is
// unknown.
enum class ReadStatus { kMessage, kEnd, kTruncated, kCorrupt };

// Owns the open FILE but has no destructor, so every path after a successful OpenReader has to
// reach CloseReader, directly or through FinishWalk.
struct Reader {
    FILE *file = nullptr;       // the record file
    uint64_t offset = 0;        // offset of the next unread byte
    uint64_t index = 0;         // index of the next message
    uint32_t version = 0;       // the version word
    // Set only when NextMessage returns kTruncated or kCorrupt. Closing the reader leaves it
    // intact, so it can still be printed afterwards.
    std::string problem;        // what went wrong, with its offset
};

// Opens the file and consumes the version word, leaving the reader at the first header. On failure
// the reason is already on stderr and no file stays open, so callers just return.
bool OpenReader(Reader &r, const char *path) {
    r.file = fopen(path, "rb");
    if (!r.file) {
        fprintf(stderr, "kobu-log: cannot open %s: %s\n", path, strerror(errno));
        return false;
    }
    uint8_t word[4];
    size_t got = fread(word, 1, 4, r.file);
    if (got != 4) {
        fprintf(stderr, "kobu-log: %s: %s\n", path,
                got == 0 ? "empty file: no version word" : "file ends inside the version word");
        fclose(r.file);
        r.file = nullptr;
        return false;
    }
    r.version = Load32(word);
    // The version word takes bytes 0 to 3, so the first message header sits at offset 4.
    r.offset = 4;
    return true;
}

void CloseReader(Reader &r) {
    if (r.file) fclose(r.file);
    r.file = nullptr;
}

// Reads one message and moves offset and index forward only when it is complete. After any other
// status they still describe the last whole message, and m may be partly filled, so callers use m
// only on kMessage.
ReadStatus NextMessage(Reader &r, Message &m) {
    uint8_t header[kHeaderSize];
    size_t got = fread(header, 1, kHeaderSize, r.file);
    if (got == 0) return ReadStatus::kEnd;
    char text[160];
    if (got < kHeaderSize) {
        snprintf(text, sizeof text, "unfinished message at offset %" PRIu64 ": %zu of 8 header bytes", r.offset, got);
        r.problem = text;
        return ReadStatus::kTruncated;
    }
    m.index = r.index;
    m.offset = r.offset;
    m.count = Load16(header);
    m.procId = Load16(header + 2);
    m.chan = Load32(header + 4);
    // This test has to come before the payload size is computed: a count of 5 would make the
    // unsigned count - 8 wrap to 4294967293 and ask for a buffer of about 4 GB.
    if (m.count < kHeaderSize) {
        snprintf(text, sizeof text, "corrupt message at offset %" PRIu64 ": count %u is below the 8 header bytes",
                 r.offset, m.count);
        r.problem = text;
        return ReadStatus::kCorrupt;
    }
    // The count is 16 bits wide, so a payload has at most 65535 - 8 = 65527 bytes. Resizing the
    // same vector each time also reuses its storage from message to message.
    m.payload.resize(m.count - kHeaderSize);
    // A count of exactly 8 is a valid message without payload. The read is skipped for it, since
    // data() of an empty vector may be null.
    got = m.payload.empty() ? 0 : fread(m.payload.data(), 1, m.payload.size(), r.file);
    if (got < m.payload.size()) {
        snprintf(text, sizeof text, "unfinished message at offset %" PRIu64 ": %zu of %zu payload bytes", r.offset,
                 got, m.payload.size());
        r.problem = text;
        return ReadStatus::kTruncated;
    }
    // The count already includes the header: a message at offset 4 with count 12 has 4 payload
    // bytes and puts the next header at 16.
    r.offset += m.count;
    ++r.index;
    return ReadStatus::kMessage;
}

// ---- options ------------------------------------------------------------------

struct Options {
    std::string file;            // the record file
    bool haveChan = false;       // --chan given
    uint32_t chan = 0;           // channel address filter
    bool haveProc = false;       // --proc given
    uint32_t proc = 0;           // ProcID filter
    uint64_t first = 0;          // --index range start
    uint64_t last = UINT64_MAX;  // --index range end (inclusive)
    std::string out;             // output path; empty = standard output
    std::string type;            // sample type for --csv / plot
    bool bigEndian = false;      // samples are big-endian
    uint32_t width = 800;        // plot size
    uint32_t height = 300;
};

// Accepts the whole string or nothing, and leaves value untouched on failure. Base 0 lets the
// prefix choose the radix: 0x10 is 16, 010 is 8 and 10 is ten. A null text is refused, so main can
// pass a missing argument directly.
bool ParseNumber(const char *text, uint64_t &value) {
    if (!text || !*text) return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    // errno catches values too large for 64 bits, *end catches trailing characters as in 12z, and
    // the sign test is needed because strtoull accepts -1 and returns its wrapped value.
    if (errno || *end || text[0] == '-') return false;
    value = v;
    return true;
}

// All given filters must hold together. Both ends of the index range are inclusive.
bool Matches(const Options &o, const Message &m) {
    return (!o.haveChan || m.chan == o.chan) && (!o.haveProc || m.procId == o.proc) && m.index >= o.first &&
           m.index <= o.last;
}

// ---- samples --------------------------------------------------------------------

struct SampleType {
    const char *name;  // as given on the command line
    uint32_t size;     // bytes per sample
};

const SampleType kSampleTypes[] = {{"u8", 1}, {"i16", 2}, {"u16", 2}, {"i32", 4}, {"u32", 4}, {"f32", 4}};

const SampleType *FindSampleType(const std::string &name) {
    for (const SampleType &t : kSampleTypes)
        if (name == t.name) return &t;
    return nullptr;
}

// Puts the sample's bytes into little-endian order in b, with the unused high bytes zero, so one
// Load32 serves all types. Big-endian i16 bytes FF FE become FE FF 00 00, load as 0x0000FFFE and
// convert to -2.
double SampleValue(const SampleType &t, const uint8_t *p, bool big) {
    uint8_t b[4] = {};
    for (uint32_t i = 0; i < t.size; ++i) b[i] = big ? p[t.size - 1 - i] : p[i];
    uint32_t u = Load32(b);
    std::string n = t.name;
    if (n == "u8") return b[0];
    if (n == "i16") return static_cast<int16_t>(u & 0xFFFF);
    if (n == "u16") return u & 0xFFFF;
    if (n == "i32") return static_cast<int32_t>(u);
    if (n == "u32") return u;
    float f;
    // Copying the bits keeps the float's exact pattern; a cast from u would convert the integer's
    // numeric value instead.
    memcpy(&f, &u, 4);
    return f;
}

// ---- commands -------------------------------------------------------------------

struct Tally {
    uint64_t messages = 0;  // messages counted
    uint64_t bytes = 0;     // payload bytes counted
};

// Ignores the filters and counts the whole file. A damaged end is part of the report on stdout,
// printed after the totals for everything before it.
int CommandInfo(const Options &o) {
    Reader r;
    if (!OpenReader(r, o.file.c_str())) return 1;
    std::map<uint32_t, Tally> perProc;
    std::map<std::pair<uint32_t, uint32_t>, Tally> perChan;
    Tally all;
    Message m;
    ReadStatus s;
    while ((s = NextMessage(r, m)) == ReadStatus::kMessage) {
        // operator[] creates a zeroed tally at the first sight of a key, so new processors and
        // channels need no separate step. The channel key includes the ProcID, so the same address
        // used by two processors is counted separately.
        Tally *tallies[] = {&all, &perProc[m.procId], &perChan[{m.procId, m.chan}]};
        for (Tally *t : tallies) {
            ++t->messages;
            t->bytes += m.payload.size();
        }
    }
    printf("file: %s\nversion word: %u%s\nmessages: %" PRIu64 "\npayload bytes: %" PRIu64 "\nmessage bytes end at offset: %" PRIu64 "\n",
           o.file.c_str(), r.version, r.version == kVersion ? "" : " (expected 2)", all.messages, all.bytes, r.offset);
    printf("per processor:\n");
    for (auto &[proc, t] : perProc) printf("  ProcID %-5u %10" PRIu64 " messages %12" PRIu64 " bytes\n", proc, t.messages, t.bytes);
    printf("per channel:\n");
    for (auto &[key, t] : perChan)
        printf("  ProcID %-5u channel 0x%08x %10" PRIu64 " messages %12" PRIu64 " bytes\n", key.first, key.second,
               t.messages, t.bytes);
    if (s == ReadStatus::kTruncated) printf("tail: %s\n", r.problem.c_str());
    if (s == ReadStatus::kCorrupt) printf("stopped: %s\n", r.problem.c_str());
    CloseReader(r);
    // A recording cut off inside its last message still exits with 0, since the counts before it
    // hold. A corrupt header gives 1.
    return s == ReadStatus::kCorrupt ? 1 : 0;
}

// Common ending for the streaming commands: closes the reader, then turns the last status into an
// exit code. Truncation is reported on stderr but still counts as success.
int FinishWalk(Reader &r, ReadStatus s) {
    CloseReader(r);
    if (s == ReadStatus::kCorrupt || s == ReadStatus::kTruncated) {
        fprintf(stderr, "kobu-log: %s\n", r.problem.c_str());
        return s == ReadStatus::kCorrupt ? 1 : 0;
    }
    return 0;
}

int CommandList(const Options &o) {
    Reader r;
    if (!OpenReader(r, o.file.c_str())) return 1;
    printf("%10s %12s %6s %10s %6s\n", "index", "offset", "ProcID", "channel", "length");
    Message m;
    ReadStatus s;
    while ((s = NextMessage(r, m)) == ReadStatus::kMessage)
        if (Matches(o, m))
            printf("%10" PRIu64 " %12" PRIu64 " %6u 0x%08x %6zu\n", m.index, m.offset, m.procId, m.chan,
                   m.payload.size());
    return FinishWalk(r, s);
}

int CommandDump(const Options &o) {
    Reader r;
    if (!OpenReader(r, o.file.c_str())) return 1;
    Message m;
    ReadStatus s;
    while ((s = NextMessage(r, m)) == ReadStatus::kMessage) {
        if (!Matches(o, m)) continue;
        printf("message %" PRIu64 " at offset %" PRIu64 ": ProcID %u channel 0x%08x, %zu bytes\n", m.index, m.offset,
               m.procId, m.chan, m.payload.size());
        // Sixteen bytes per row. The last row of the largest payload starts at 65520, or 0xfff0,
        // so four hex digits are enough for the row offset.
        for (size_t i = 0; i < m.payload.size(); i += 16) {
            printf("  %04zx ", i);
            // Runs the full 16 columns even on a short last row, printing three blanks for each
            // absent byte so that the text column stays aligned.
            for (size_t j = i; j < i + 16; ++j) {
                if (j < m.payload.size())
                    printf(" %02x", m.payload[j]);
                else
                    printf("   ");
            }
            printf("  ");
            // Only printable ASCII, 32 to 126, is shown as itself: 0x41 prints as A, while a
            // newline or a byte above 126 prints as a dot and cannot disturb the row.
            for (size_t j = i; j < i + 16 && j < m.payload.size(); ++j)
                putchar(m.payload[j] >= 32 && m.payload[j] < 127 ? m.payload[j] : '.');
            putchar('\n');
        }
    }
    return FinishWalk(r, s);
}

// Returns stdout for an empty path or a single dash. A null result has already been reported, so
// callers only need to clean up and return.
FILE *OpenOutput(const Options &o, const char *mode) {
    if (o.out.empty() || o.out == "-") return stdout;
    FILE *f = fopen(o.out.c_str(), mode);
    if (!f) fprintf(stderr, "kobu-log: cannot write %s: %s\n", o.out.c_str(), strerror(errno));
    return f;
}

// Writes are not checked one by one; errors are collected here. The error flag must be read before
// fclose ends the stream, and closing or flushing can itself fail when buffered data is written
// out.
bool CloseOutput(FILE *f) {
    bool ok = !ferror(f);
    // The call stands left of && so that the file is closed even when an earlier write failed.
    // stdout is flushed but left open.
    if (f != stdout) ok = fclose(f) == 0 && ok;
    else ok = fflush(f) == 0 && ok;
    if (!ok) fprintf(stderr, "kobu-log: write failed\n");
    return ok;
}

int CommandExtract(const Options &o) {
    if (!o.haveChan) {
        fprintf(stderr, "kobu-log extract: --chan is required\n");
        return 2;
    }
    // A null type means raw output. The options are checked before the output is opened, so a
    // mistyped sample type does not create or empty a file.
    const SampleType *type = nullptr;
    if (!o.type.empty() && !(type = FindSampleType(o.type))) {
        fprintf(stderr, "kobu-log extract: unknown sample type %s (u8, i16, u16, i32, u32, f32)\n", o.type.c_str());
        return 2;
    }
    Reader r;
    if (!OpenReader(r, o.file.c_str())) return 1;
    // Raw payloads need binary mode, because text mode on Windows would expand each 0x0A byte to
    // two bytes.
    FILE *out = OpenOutput(o, type ? "w" : "wb");
    if (!out) {
        CloseReader(r);
        return 1;
    }
    if (type) fprintf(out, "message,sample,value\n");
    // Numbers samples across the whole extraction and does not restart at each message.
    uint64_t sample = 0;
    Message m;
    ReadStatus s;
    while ((s = NextMessage(r, m)) == ReadStatus::kMessage) {
        if (!Matches(o, m)) continue;
        if (!type) {
            if (!m.payload.empty()) fwrite(m.payload.data(), 1, m.payload.size(), out);
            continue;
        }
        // Samples do not span messages: a trailing partial sample is left out.
        for (size_t i = 0; i + type->size <= m.payload.size(); i += type->size)
            fprintf(out, "%" PRIu64 ",%" PRIu64 ",%.9g\n", m.index, sample++, SampleValue(*type, &m.payload[i], o.bigEndian));
    }
    // Both endings run whatever the other returns, so the output and the reader are both closed; a
    // failed write then overrides the exit code of the walk.
    bool ok = CloseOutput(out);
    int rc = FinishWalk(r, s);
    return ok ? rc : 1;
}

// One pass for the range, one to draw: each pixel column gets the minimum and
// maximum of its samples, so the chart keeps every peak at any file size.
int CommandPlot(const Options &o) {
    if (!o.haveChan) {
        fprintf(stderr, "kobu-log plot: --chan is required\n");
        return 2;
    }
    const SampleType *type = FindSampleType(o.type.empty() ? "u8" : o.type);
    if (!type) {
        fprintf(stderr, "kobu-log plot: unknown sample type %s (u8, i16, u16, i32, u32, f32)\n", o.type.c_str());
        return 2;
    }
    uint64_t total = 0;
    // Starting from the opposite infinities means the first sample sets both limits.
    double lo = INFINITY, hi = -INFINITY;
    Reader r;
    if (!OpenReader(r, o.file.c_str())) return 1;
    Message m;
    ReadStatus s;
    while ((s = NextMessage(r, m)) == ReadStatus::kMessage) {
        if (!Matches(o, m)) continue;
        for (size_t i = 0; i + type->size <= m.payload.size(); i += type->size) {
            double v = SampleValue(*type, &m.payload[i], o.bigEndian);
            // NaN has no place on the axis. The second pass must skip exactly the same samples,
            // because its column formula relies on n staying below total.
            if (std::isnan(v)) continue;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            ++total;
        }
    }
    // A corrupt file ends here, before any output is opened. A truncated one gives a warning and
    // its whole messages are still plotted.
    if (FinishWalk(r, s) != 0) return 1;
    if (total == 0) {
        fprintf(stderr, "kobu-log plot: no samples on channel 0x%x\n", o.chan);
        return 1;
    }
    // A constant signal would make y divide by zero. Widening the range by one each way turns a
    // constant 7 into 6 to 8 and draws it at mid-height.
    if (hi == lo) {
        hi += 1;
        lo -= 1;
    }
    const uint32_t left = 70, right = 20, top = 30, bottom = 40;
    // Guards the unsigned subtraction and keeps at least 10 columns. The default 800 by 300 gives
    // a plot area of 710 by 230; a width of 100 or less gives 10 columns.
    uint32_t plotW = o.width > left + right + 10 ? o.width - left - right : 10;
    uint32_t plotH = o.height > top + bottom + 10 ? o.height - top - bottom : 10;
    std::vector<double> colMin(plotW, INFINITY), colMax(plotW, -INFINITY);
    // A fresh reader starts again at index 0, so the --index range selects the same messages as in
    // the first pass.
    Reader r2;
    if (!OpenReader(r2, o.file.c_str())) return 1;
    uint64_t n = 0;
    while ((s = NextMessage(r2, m)) == ReadStatus::kMessage) {
        if (!Matches(o, m)) continue;
        for (size_t i = 0; i + type->size <= m.payload.size(); i += type->size) {
            double v = SampleValue(*type, &m.payload[i], o.bigEndian);
            if (std::isnan(v)) continue;
            // Spreads samples 0 to total - 1 over columns 0 to plotW - 1. With 1000 samples and
            // 710 columns, sample 0 goes to column 0, sample 500 to 354 and sample 999 to 709. A
            // single sample goes to column 0, avoiding a division by zero.
            uint32_t col = static_cast<uint32_t>(total > 1 ? (n * (plotW - 1)) / (total - 1) : 0);
            colMin[col] = std::min(colMin[col], v);
            colMax[col] = std::max(colMax[col], v);
            ++n;
        }
    }
    CloseReader(r2);
    FILE *out = OpenOutput(o, "w");
    if (!out) return 1;
    // SVG y grows downwards, so hi maps to the top edge. With lo 0, hi 255 and plotH 230, the
    // value 255 lands at 30 and 0 at 260.
    auto y = [&](double v) { return top + (hi - v) / (hi - lo) * plotH; };
    fprintf(out, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%u\" height=\"%u\" viewBox=\"0 0 %u %u\">\n",
            o.width, o.height, o.width, o.height);
    fprintf(out, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    fprintf(out, "<text x=\"%u\" y=\"18\" font-family=\"sans-serif\" font-size=\"13\">channel 0x%x, %" PRIu64 " %s samples</text>\n",
            left, o.chan, total, type->name);
    fprintf(out, "<rect x=\"%u\" y=\"%u\" width=\"%u\" height=\"%u\" fill=\"none\" stroke=\"#888\"/>\n", left, top,
            plotW, plotH);
    fprintf(out, "<text x=\"%u\" y=\"%u\" font-family=\"sans-serif\" font-size=\"11\" text-anchor=\"end\">%.6g</text>\n",
            left - 4, top + 4, hi);
    fprintf(out, "<text x=\"%u\" y=\"%u\" font-family=\"sans-serif\" font-size=\"11\" text-anchor=\"end\">%.6g</text>\n",
            left - 4, top + plotH, lo);
    fprintf(out, "<text x=\"%u\" y=\"%u\" font-family=\"sans-serif\" font-size=\"11\">0</text>\n", left, top + plotH + 15);
    fprintf(out, "<text x=\"%u\" y=\"%u\" font-family=\"sans-serif\" font-size=\"11\" text-anchor=\"end\">%" PRIu64 "</text>\n",
            left + plotW, top + plotH + 15, total - 1);
    fprintf(out, "<polyline fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"1\" points=\"");
    for (uint32_t c = 0; c < plotW; ++c) {
        // A column without samples still holds its starting infinities, so its minimum exceeds its
        // maximum. Three samples over 710 columns fill just 0, 354 and 709, and the polyline joins
        // them across the gap.
        if (colMin[c] > colMax[c]) continue;
        // Two points per column draw a vertical stroke from its minimum to its maximum.
        fprintf(out, "%u,%.1f %u,%.1f ", left + c, y(colMin[c]), left + c, y(colMax[c]));
    }
    fprintf(out, "\"/>\n</svg>\n");
    return CloseOutput(out) ? 0 : 1;
}

// Stricter than the other commands: a wrong version word, a message on channel 1 and an unfinished
// tail all fail. It stops at the first problem found.
int CommandCheck(const Options &o) {
    Reader r;
    if (!OpenReader(r, o.file.c_str())) return 1;
    if (r.version != kVersion) {
        fprintf(stderr, "kobu-log check: version word is %u, expected 2\n", r.version);
        CloseReader(r);
        return 1;
    }
    Message m;
    ReadStatus s;
    while ((s = NextMessage(r, m)) == ReadStatus::kMessage) {
        if (m.chan == 1) {
            fprintf(stderr, "kobu-log check: message %" PRIu64 " at offset %" PRIu64 " has channel address 1, which marks a read request, never a recorded message\n",
                    m.index, m.offset);
            CloseReader(r);
            return 1;
        }
    }
    CloseReader(r);
    // The loop also ends on truncation or corruption, so only kEnd proves that the last message
    // was whole.
    if (s != ReadStatus::kEnd) {
        fprintf(stderr, "kobu-log check: %s\n", r.problem.c_str());
        return 1;
    }
    // The reader's index advances once per complete message, so at the end it equals their number.
    printf("%s: ok, %" PRIu64 " messages\n", o.file.c_str(), r.index);
    return 0;
}

// ---- command line ---------------------------------------------------------------

struct Command {
    const char *name;                   // first argument
    int (*run)(const Options &);        // the command
    const char *usage;                  // --help text
};

// Drives both the lookup in main and the usage text, so a new command needs just an entry here.
// PrintUsage joins the texts as they are, in this order, so each must end with a newline.
const Command kCommands[] = {
    {"info", CommandInfo,
     "kobu-log info FILE\n  Version word, number of messages and payload bytes, per-processor and per-channel\n"
     "  counts, and an unfinished tail if the recording stopped inside a message.\n"},
    {"list", CommandList,
     "kobu-log list FILE [--chan ADDR] [--proc N] [--index FIRST[-LAST]]\n"
     "  One line per message: index, offset, ProcID, channel address, payload length.\n"},
    {"dump", CommandDump,
     "kobu-log dump FILE [--chan ADDR] [--proc N] [--index FIRST[-LAST]]\n  Hex and text of the chosen messages.\n"},
    {"extract", CommandExtract,
     "kobu-log extract FILE --chan ADDR [--proc N] [--out PATH] [--csv TYPE [--big]]\n"
     "  One channel's payloads, back to back, as binary; or with --csv as typed samples, one line\n"
     "  per sample (message,sample,value). TYPE is u8, i16, u16, i32, u32 or f32; --big reads\n"
     "  big-endian samples (little-endian by default). Output to standard output unless --out.\n"},
    {"plot", CommandPlot,
     "kobu-log plot FILE --chan ADDR [--proc N] [--type TYPE] [--big] [--out PATH] [--size WxH]\n"
     "  A self-contained SVG line chart of one channel's samples (TYPE as for extract, default u8).\n"},
    {"check", CommandCheck,
     "kobu-log check FILE\n  Validates the file: exit code 0 when it is sound, 1 with the first problem named.\n"},
};

void PrintUsage(FILE *to) {
    fprintf(to, "usage: kobu-log COMMAND FILE [options]   (kobu-log COMMAND --help for details)\n\ncommands:\n");
    for (const Command &c : kCommands) fprintf(to, "%s", c.usage);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) {
        // Help that was asked for goes to stdout with exit code 0; a call without arguments is an
        // error, so the same text goes to stderr with 2.
        PrintUsage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const Command *command = nullptr;
    for (const Command &c : kCommands)
        if (!strcmp(argv[1], c.name)) command = &c;
    if (!command) {
        fprintf(stderr, "kobu-log: unknown command %s\n", argv[1]);
        PrintUsage(stderr);
        return 2;
    }
    Options o;
    // Each value option tests its value in the condition itself. If that fails, as with --proc
    // 70000, no later branch accepts a name starting with a dash, and the final else reports it as
    // a bad argument.
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Null when the option is the last argument, so each branch that takes a value has to
        // check it before use.
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t n = 0;
        if (a == "--help" || a == "-h") {
            printf("%s", command->usage);
            return 0;
        } else if (a == "--chan" && ParseNumber(v, n) && n <= UINT32_MAX) {
            o.haveChan = true;
            o.chan = static_cast<uint32_t>(n);
            ++i;
        } else if (a == "--proc" && ParseNumber(v, n) && n <= 65535) {
            o.haveProc = true;
            o.proc = static_cast<uint32_t>(n);
            ++i;
        } else if (a == "--index" && v) {
            std::string range = v;
            size_t dash = range.find('-');
            // A single number selects one message: 5 gives 5 to 5, and 5-9 gives 5 to 9 inclusive.
            // An open end such as 5- is refused, because ParseNumber rejects the empty second
            // half.
            uint64_t first = 0, last = 0;
            if (!ParseNumber(range.substr(0, dash).c_str(), first) ||
                (dash != std::string::npos && !ParseNumber(range.substr(dash + 1).c_str(), last))) {
                fprintf(stderr, "kobu-log: bad --index %s\n", v);
                return 2;
            }
            o.first = first;
            o.last = dash == std::string::npos ? first : last;
            ++i;
        } else if (a == "--out" && v) {
            o.out = v;
            ++i;
        } else if ((a == "--csv" || a == "--type") && v) {
            // --csv and --type share one field. Without either, extract writes raw bytes and plot
            // assumes u8.
            o.type = v;
            ++i;
        } else if (a == "--big") {
            o.bigEndian = true;
        } else if (a == "--little") {
            o.bigEndian = false;
        } else if (a == "--size" && v && sscanf(v, "%ux%u", &o.width, &o.height) == 2) {
            ++i;
        } else if (a[0] != '-' && o.file.empty()) {
            // Only one file is accepted: a second plain argument finds this field filled and falls
            // through to the error.
            o.file = a;
        } else {
            fprintf(stderr, "kobu-log %s: bad argument %s\n%s", command->name, a.c_str(), command->usage);
            return 2;
        }
    }
    if (o.file.empty()) {
        fprintf(stderr, "kobu-log %s: no record file given\n%s", command->name, command->usage);
        return 2;
    }
    // The command's result becomes the exit code: 2 for wrong usage, 1 for a file or output that
    // failed, 0 otherwise.
    return command->run(o);
}
