// kobu-log: reads record files (a u32 version word, then messages framed by
// an 8-byte header: u16 count including the header, u16 ProcID, u32 channel
// address, all little-endian). Every command streams the file, so memory use
// is one message whatever the file's size.
//
// Exit codes, the same for a given file whatever the command: 0 done; 1 the
// file is damaged (a version word other than 2, a message shorter than its
// header, a truncated tail: a line names the offset, and what comes before
// it is still shown) or cannot be read or written; 2 bad usage; 3 the filters
// matched no message.
//
// record-mqtt (log/mqtt_record.h) writes a record file instead, from a lab's
// MQTT topics, with exit codes of its own.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "log/mqtt_record.h"
#include "log/plot.h"
#include "log/record.h"

using namespace kobulog;

namespace {

// ---- options ------------------------------------------------------------------

struct Options {
    const char *command = "";     // the command's name, for messages
    std::string file;             // the record file
    std::vector<uint32_t> chans;  // --chan filters (any of them)
    bool haveProc = false;        // --proc given
    uint32_t proc = 0;            // ProcID filter
    bool haveIndex = false;       // --index given
    uint64_t first = 0;           // --index range start, among the filtered messages
    uint64_t last = UINT64_MAX;   // --index range end (inclusive)
    std::string out;              // output path; empty = standard output
    std::string type;             // sample type for --csv / plot
    bool bigEndian = false;       // samples are big-endian
    bool time = false;            // list: arrival times from the index
    uint32_t width = 800;         // plot size
    uint32_t height = 300;
};

bool ParseNumber(const char *text, uint64_t &value) {
    if (!text || !*text || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno || *end) return false;
    value = v;
    return true;
}

bool Filtered(const Options &o) { return !o.chans.empty() || o.haveProc || o.haveIndex; }

// The filters as given, for messages: "--chan 0x1000 --proc 1 --index 2-5".
std::string FilterText(const Options &o) {
    std::string text;
    char part[64];
    for (uint32_t c : o.chans) {
        snprintf(part, sizeof part, " --chan 0x%x", c);
        text += part;
    }
    if (o.haveProc) {
        snprintf(part, sizeof part, " --proc %u", o.proc);
        text += part;
    }
    if (o.haveIndex) {
        if (o.first == o.last) snprintf(part, sizeof part, " --index %" PRIu64, o.first);
        else snprintf(part, sizeof part, " --index %" PRIu64 "-%" PRIu64, o.first, o.last);
        text += part;
    }
    return text.empty() ? text : text.substr(1);
}

// ---- selection ------------------------------------------------------------------

// Applies the filters in file order: --chan and --proc first, then --index
// counts among the messages that passed them.
struct Selector {
    explicit Selector(const Options *options) : o(options) {}
    const Options *o;
    uint64_t passed = 0;                             // messages through --chan and --proc
    uint64_t selected = 0;                           // and through --index
    std::map<uint32_t, std::set<uint32_t>> procsOf;  // channel -> ProcIDs of the selected messages
};

bool Select(Selector &s, const Message &m) {
    const Options &o = *s.o;
    bool chanOk = o.chans.empty();
    for (uint32_t c : o.chans) chanOk = chanOk || m.chan == c;
    if (!chanOk || (o.haveProc && m.procId != o.proc)) return false;
    uint64_t position = s.passed++;
    if (position < o.first || position > o.last) return false;
    ++s.selected;
    s.procsOf[m.chan].insert(m.procId);
    return true;
}

// ---- walking the file ----------------------------------------------------------

// Opens the record file and judges its version word; on failure prints the
// line that names the problem and returns false (nothing left open).
bool StartWalk(Reader &r, const Options &o) {
    if (!OpenReader(r, o.file.c_str())) {
        fprintf(stderr, "kobu-log %s: %s\n", o.command, r.problem.c_str());
        return false;
    }
    std::string version = VersionProblem(r);
    if (!version.empty()) {
        fprintf(stderr, "kobu-log %s: %s: %s\n", o.command, o.file.c_str(), version.c_str());
        CloseReader(r);
        return false;
    }
    return true;
}

// Ends a walk: 1 with the damage named when the file stopped early, 3 when
// filters matched nothing, else 0. A channel whose selected messages come
// from several processors is warned about (unless --proc chose one).
int EndWalk(Reader &r, ReadStatus status, const Selector *s) {
    CloseReader(r);
    const Options &o = *s->o;
    if (!o.haveProc) {
        for (const auto &[chan, procs] : s->procsOf) {
            if (procs.size() < 2) continue;
            std::string list;
            for (uint32_t p : procs) list += (list.empty() ? "" : ", ") + std::to_string(p);
            fprintf(stderr,
                    "kobu-log %s: warning: channel 0x%x is on ProcIDs %s: their messages are merged here "
                    "(choose one with --proc)\n",
                    o.command, chan, list.c_str());
        }
    }
    if (status == ReadStatus::kTruncated || status == ReadStatus::kCorrupt) {
        fprintf(stderr, "kobu-log %s: %s\n", o.command, r.problem.c_str());
        return 1;
    }
    if (Filtered(o) && s->selected == 0) {
        fprintf(stderr, "kobu-log %s: no message matches %s\n", o.command, FilterText(o).c_str());
        return 3;
    }
    return 0;
}

// ---- samples --------------------------------------------------------------------

enum class SampleKind { kU8, kI16, kU16, kI32, kU32, kF32 };

struct SampleType {
    const char *name;  // as given on the command line
    uint32_t size;     // bytes per sample
    SampleKind kind;
};

const SampleType kSampleTypes[] = {{"u8", 1, SampleKind::kU8},   {"i16", 2, SampleKind::kI16},
                                   {"u16", 2, SampleKind::kU16}, {"i32", 4, SampleKind::kI32},
                                   {"u32", 4, SampleKind::kU32}, {"f32", 4, SampleKind::kF32}};

const SampleType *FindSampleType(const std::string &name) {
    for (const SampleType &t : kSampleTypes)
        if (name == t.name) return &t;
    return nullptr;
}

double SampleValue(const SampleType &t, const uint8_t *p, bool big) {
    uint8_t b[4] = {};
    uint32_t n = t.size < 4 ? t.size : 4;  // every sample type is 1 to 4 bytes
    for (uint32_t i = 0; i < n; ++i) b[i] = big ? p[n - 1 - i] : p[i];
    uint32_t u = Load32(b);
    switch (t.kind) {
        case SampleKind::kU8: return b[0];
        case SampleKind::kI16: return static_cast<int16_t>(u & 0xFFFF);
        case SampleKind::kU16: return u & 0xFFFF;
        case SampleKind::kI32: return static_cast<int32_t>(u);
        case SampleKind::kU32: return u;
        case SampleKind::kF32: break;
    }
    float f;
    memcpy(&f, &u, 4);
    return f;
}

// ---- output ----------------------------------------------------------------------

FILE *OpenOutput(const Options &o, const char *mode) {
    if (o.out.empty() || o.out == "-") return stdout;
    FILE *f = fopen(o.out.c_str(), mode);
    if (!f) fprintf(stderr, "kobu-log %s: cannot write %s: %s\n", o.command, o.out.c_str(), strerror(errno));
    return f;
}

bool CloseOutput(const Options &o, FILE *f) {
    bool ok = !ferror(f);
    if (f != stdout) ok = fclose(f) == 0 && ok;
    else ok = fflush(f) == 0 && ok;
    if (!ok) fprintf(stderr, "kobu-log %s: write failed\n", o.command);
    return ok;
}

// ---- commands -------------------------------------------------------------------

struct Tally {
    uint64_t messages = 0;  // messages counted
    uint64_t bytes = 0;     // payload bytes counted
};

// info's per-channel table keeps this many (ProcID, channel) pairs; messages
// of further pairs are tallied together, and those pairs counted up to as
// many again, so that memory stays bounded whatever the file holds.
constexpr size_t kInfoPairs = 65536;

// Counts, streaming, per processor (at most 65536, one per ProcID) and per
// pair within the bound above; a file of distinct pairs costs a few MB at most.
int CommandInfo(const Options &o) {
    Reader r;
    if (!OpenReader(r, o.file.c_str())) {
        fprintf(stderr, "kobu-log info: %s\n", r.problem.c_str());
        return 1;
    }
    printf("file: %s\nversion word: %u%s\n", o.file.c_str(), r.version, r.version == kRecordVersion ? "" : " (expected 2)");
    std::string version = VersionProblem(r);
    if (!version.empty()) {
        fprintf(stderr, "kobu-log info: %s: %s\n", o.file.c_str(), version.c_str());
        CloseReader(r);
        return 1;
    }
    std::map<uint32_t, Tally> perProc;
    std::map<std::pair<uint32_t, uint32_t>, Tally> perChan;
    Tally all, others;
    std::unordered_set<uint64_t> otherPairs;  // pairs left out of perChan, up to kInfoPairs of them
    bool moreOthers = false;                  // and there were more than that
    Message m;
    ReadStatus s;
    while ((s = NextMessage(r, m)) == ReadStatus::kMessage) {
        std::pair<uint32_t, uint32_t> key{m.procId, m.chan};
        auto found = perChan.find(key);
        Tally *pair = nullptr;
        if (found != perChan.end()) {
            pair = &found->second;
        } else if (perChan.size() < kInfoPairs) {
            pair = &perChan[key];
        } else {
            pair = &others;
            uint64_t packed = static_cast<uint64_t>(m.procId) << 32 | m.chan;
            if (otherPairs.size() < kInfoPairs) {
                otherPairs.insert(packed);
            } else if (!otherPairs.count(packed)) {
                moreOthers = true;
            }
        }
        Tally *tallies[] = {&all, &perProc[m.procId], pair};
        for (Tally *t : tallies) {
            ++t->messages;
            t->bytes += m.payload.size();
        }
    }
    printf("messages: %" PRIu64 "\npayload bytes: %" PRIu64 "\nmessage bytes end at offset: %" PRIu64 "\n",
           all.messages, all.bytes, r.offset);
    printf("per processor:\n");
    for (auto &[proc, t] : perProc) printf("  ProcID %-5u %10" PRIu64 " messages %12" PRIu64 " bytes\n", proc, t.messages, t.bytes);
    printf("per channel:\n");
    for (auto &[key, t] : perChan)
        printf("  ProcID %-5u channel 0x%08x %10" PRIu64 " messages %12" PRIu64 " bytes\n", key.first, key.second,
               t.messages, t.bytes);
    if (others.messages > 0) {
        printf("  %s%zu more pairs, not listed (the table keeps the first %zu): %" PRIu64 " messages %" PRIu64
               " bytes\n", moreOthers ? "over " : "", otherPairs.size(), kInfoPairs, others.messages, others.bytes);
    }
    if (s == ReadStatus::kTruncated) printf("tail: %s\n", r.problem.c_str());
    if (s == ReadStatus::kCorrupt) printf("stopped: %s\n", r.problem.c_str());
    fflush(stdout);
    Options unfiltered = o;
    unfiltered.chans.clear();
    Selector none(&unfiltered);
    return EndWalk(r, s, &none);
}

// "2024-05-01T12:34:56.789Z" for CLOCK_REALTIME nanoseconds.
std::string UtcText(uint64_t nanoseconds) {
    time_t seconds = static_cast<time_t>(nanoseconds / 1000000000u);
    unsigned millis = static_cast<unsigned>(nanoseconds / 1000000u % 1000u);
    struct tm t {};
    char text[48] = "?";
    if (gmtime_r(&seconds, &t) != nullptr) {
        char date[40];
        strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &t);
        snprintf(text, sizeof text, "%s.%03uZ", date, millis);
    }
    return text;
}

int CommandList(const Options &o) {
    Reader r;
    if (!StartWalk(r, o)) return 1;
    ArrivalIndex arrivals;
    std::string indexPath = o.file + ".idx";
    bool timed = false;
    if (o.time) {
        IndexStatus st = OpenArrivalIndex(arrivals, indexPath.c_str());
        timed = st == IndexStatus::kOpen;
        if (st == IndexStatus::kMissing)
            fprintf(stderr, "kobu-log list: no arrival index %s: listing without times\n", indexPath.c_str());
        if (st == IndexStatus::kBadHeader)
            fprintf(stderr, "kobu-log list: warning: %s is not an arrival index (bad header): listing without times\n",
                    indexPath.c_str());
    }
    if (timed) printf("%10s %12s %6s %10s %6s  %s\n", "index", "offset", "ProcID", "channel", "length", "arrival (UTC)");
    else printf("%10s %12s %6s %10s %6s\n", "index", "offset", "ProcID", "channel", "length");
    Selector sel(&o);
    uint64_t untimed = 0;
    Message m;
    ReadStatus s;
    while ((s = NextMessage(r, m)) == ReadStatus::kMessage) {
        // The index is read along with every message, selected or not.
        uint64_t ns = 0;
        bool known = timed && ArrivalTime(arrivals, m.offset, &ns);
        if (!Select(sel, m)) continue;
        printf("%10" PRIu64 " %12" PRIu64 " %6u 0x%08x %6zu", m.index, m.offset, m.procId, m.chan, m.payload.size());
        if (timed) {
            printf("  %s", known ? UtcText(ns).c_str() : "-");
            untimed += known ? 0 : 1;
        }
        putchar('\n');
    }
    CloseArrivalIndex(arrivals);
    fflush(stdout);
    if (untimed > 0)
        fprintf(stderr, "kobu-log list: %" PRIu64 " listed message%s no entry in %s (shown as -)\n", untimed,
                untimed == 1 ? " has" : "s have", indexPath.c_str());
    return EndWalk(r, s, &sel);
}

int CommandDump(const Options &o) {
    Reader r;
    if (!StartWalk(r, o)) return 1;
    Selector sel(&o);
    Message m;
    ReadStatus s;
    while ((s = NextMessage(r, m)) == ReadStatus::kMessage) {
        if (!Select(sel, m)) continue;
        printf("message %" PRIu64 " at offset %" PRIu64 ": ProcID %u channel 0x%08x, %zu bytes\n", m.index, m.offset,
               m.procId, m.chan, m.payload.size());
        for (size_t i = 0; i < m.payload.size(); i += 16) {
            printf("  %04zx ", i);
            for (size_t j = i; j < i + 16; ++j) {
                if (j < m.payload.size())
                    printf(" %02x", m.payload[j]);
                else
                    printf("   ");
            }
            printf("  ");
            for (size_t j = i; j < i + 16 && j < m.payload.size(); ++j)
                putchar(m.payload[j] >= 32 && m.payload[j] < 127 ? m.payload[j] : '.');
            putchar('\n');
        }
    }
    fflush(stdout);
    return EndWalk(r, s, &sel);
}

int CommandExtract(const Options &o) {
    if (o.chans.size() != 1) {
        fprintf(stderr, "kobu-log extract: one --chan is required\n");
        return 2;
    }
    const SampleType *type = nullptr;
    if (!o.type.empty() && !(type = FindSampleType(o.type))) {
        fprintf(stderr, "kobu-log extract: unknown sample type %s (u8, i16, u16, i32, u32, f32)\n", o.type.c_str());
        return 2;
    }
    Reader r;
    if (!StartWalk(r, o)) return 1;
    FILE *out = OpenOutput(o, type ? "w" : "wb");
    if (!out) {
        CloseReader(r);
        return 1;
    }
    if (type) fprintf(out, "message,sample,value\n");
    Selector sel(&o);
    uint64_t sample = 0;
    Message m;
    ReadStatus s;
    while ((s = NextMessage(r, m)) == ReadStatus::kMessage) {
        if (!Select(sel, m)) continue;
        if (!type) {
            if (!m.payload.empty()) fwrite(m.payload.data(), 1, m.payload.size(), out);
            continue;
        }
        // Samples do not span messages: a trailing partial sample is left out.
        for (size_t i = 0; i + type->size <= m.payload.size(); i += type->size)
            fprintf(out, "%" PRIu64 ",%" PRIu64 ",%.9g\n", m.index, sample++, SampleValue(*type, &m.payload[i], o.bigEndian));
    }
    bool ok = CloseOutput(o, out);
    int rc = EndWalk(r, s, &sel);
    return ok ? rc : 1;
}

// One walk of the file for a plot: each selected message's samples go to the
// series of its channel, through visit(series, sample number, value). The
// walk stops at the first message at or past offset end.
template <typename Visit>
ReadStatus WalkSamples(Reader &r, Selector &sel, const SampleType &type, std::vector<uint64_t> &counts, uint64_t end,
                       Visit visit) {
    const Options &o = *sel.o;
    Message m;
    ReadStatus s;
    while ((s = NextMessage(r, m)) == ReadStatus::kMessage) {
        if (m.offset >= end) break;
        if (!Select(sel, m)) continue;
        size_t series = 0;
        while (o.chans[series] != m.chan) ++series;
        for (size_t i = 0; i + type.size <= m.payload.size(); i += type.size) {
            double v = SampleValue(type, &m.payload[i], o.bigEndian);
            if (std::isnan(v)) continue;
            visit(series, counts[series]++, v);
        }
    }
    return s;
}

// The device and inode of the reader's open file, false when fstat fails.
bool OpenFileIdentity(const Reader &r, struct stat *st) { return fstat(fileno(r.file), st) == 0; }

// Two walks: one for each series' length and the value range, one to draw.
// Each pixel column gets the minimum and maximum of its samples, so the chart
// keeps every peak at any file size. A damaged file is drawn up to the damage
// and exits 1; no sample at all is exit 3. A file that grows meanwhile (a
// session still recording) is drawn as the first walk found it: the second
// stops where the first did, and no sample beyond a series' first count or
// outside the first range is drawn. Only a regular file can be read twice:
// anything else (a FIFO) is refused with exit 2 before it is opened.
int CommandPlot(const Options &o) {
    if (o.chans.empty()) {
        fprintf(stderr, "kobu-log plot: --chan is required (repeat it for more channels on one chart)\n");
        return 2;
    }
    for (size_t i = 0; i < o.chans.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (o.chans[i] == o.chans[j]) {
                fprintf(stderr, "kobu-log plot: channel 0x%x given twice\n", o.chans[i]);
                return 2;
            }
    if (o.width < kMinPlotWidth || o.height < kMinPlotHeight || o.width > 20000 || o.height > 20000) {
        fprintf(stderr, "kobu-log plot: size %ux%u refused: from %ux%u to 20000x20000 pixels\n", o.width, o.height,
                kMinPlotWidth, kMinPlotHeight);
        return 2;
    }
    const SampleType *type = FindSampleType(o.type.empty() ? "u8" : o.type);
    if (!type) {
        fprintf(stderr, "kobu-log plot: unknown sample type %s (u8, i16, u16, i32, u32, f32)\n", o.type.c_str());
        return 2;
    }
    struct stat before {};
    if (stat(o.file.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
        fprintf(stderr, "kobu-log plot: %s is not a regular file: a chart reads its file twice (copy it to a file first)\n",
                o.file.c_str());
        return 2;
    }
    PlotChart chart;
    chart.width = o.width;
    chart.height = o.height;
    chart.lo = INFINITY;
    chart.hi = -INFINITY;
    std::vector<uint64_t> counts(o.chans.size(), 0);
    Reader r;
    if (!StartWalk(r, o)) return 1;
    struct stat first {};
    if (!OpenFileIdentity(r, &first) || !S_ISREG(first.st_mode)) {
        fprintf(stderr, "kobu-log plot: %s is not a regular file: a chart reads its file twice (copy it to a file first)\n",
                o.file.c_str());
        CloseReader(r);
        return 2;
    }
    Selector sel(&o);
    ReadStatus s = WalkSamples(r, sel, *type, counts, UINT64_MAX, [&](size_t, uint64_t, double v) {
        chart.lo = std::min(chart.lo, v);
        chart.hi = std::max(chart.hi, v);
    });
    uint64_t end = r.offset;  // the second walk draws no message past the first one's end
    int rc = EndWalk(r, s, &sel);
    if (rc == 3) return 3;
    uint64_t total = 0;
    for (uint64_t c : counts) {
        total += c;
        chart.samples = std::max(chart.samples, c);
    }
    if (total == 0) {
        fprintf(stderr, "kobu-log plot: the chosen messages (%s) hold no whole %s sample\n", FilterText(o).c_str(),
                type->name);
        return rc != 0 ? rc : 3;
    }

    // Titles name the processors and channels drawn.
    std::set<uint32_t> procs;
    for (const auto &entry : sel.procsOf) procs.insert(entry.second.begin(), entry.second.end());
    std::string procText;
    for (uint32_t p : procs) procText += (procText.empty() ? "" : ", ") + std::to_string(p);
    procText = (procs.size() == 1 ? "ProcID " : "ProcIDs ") + procText;
    std::string chanText = o.chans.size() == 1 ? "channel " : "channels ";
    char text[200];
    for (size_t i = 0; i < o.chans.size() && i < 6; ++i) {
        snprintf(text, sizeof text, "%s0x%x", i ? ", " : "", o.chans[i]);
        chanText += text;
    }
    if (o.chans.size() > 6) chanText = std::to_string(o.chans.size()) + " channels";
    snprintf(text, sizeof text, "%s / %s: %" PRIu64 " %s samples", procText.c_str(), chanText.c_str(), total,
             type->name);
    chart.title = text;
    chart.xTitle = "sample number";
    chart.yTitle = std::string("value (") + type->name + (o.bigEndian ? ", big-endian)" : ", little-endian)");
    chart.seriesCount = o.chans.size();
    for (size_t i = 0; i < o.chans.size(); ++i) {
        snprintf(text, sizeof text, "channel 0x%x (%" PRIu64 " samples)", o.chans[i], counts[i]);
        chart.legend.push_back(text);
    }

    PlotArea area = PlotLayout(chart);
    std::vector<PlotSeries> series(o.chans.size());
    for (size_t i = 0; i < series.size(); ++i) {
        series[i].label = chart.legend[i];
        series[i].samples = counts[i];
        series[i].colMin.assign(area.width, INFINITY);
        series[i].colMax.assign(area.width, -INFINITY);
    }
    std::vector<uint64_t> numbers(o.chans.size(), 0);
    Reader r2;
    if (!StartWalk(r2, o)) return 1;
    struct stat second {};
    if (!OpenFileIdentity(r2, &second) || second.st_dev != first.st_dev || second.st_ino != first.st_ino) {
        fprintf(stderr, "kobu-log plot: %s was replaced while it was read\n", o.file.c_str());
        CloseReader(r2);
        return 1;
    }
    Selector sel2(&o);
    WalkSamples(r2, sel2, *type, numbers, end, [&](size_t i, uint64_t n, double v) {
        if (n >= counts[i]) return;  // rewritten in place since the first walk: not drawn past its count
        v = std::clamp(v, chart.lo, chart.hi);
        uint32_t c = std::min(PlotColumn(n, chart.samples, area.width), area.width - 1);
        series[i].colMin[c] = std::min(series[i].colMin[c], v);
        series[i].colMax[c] = std::max(series[i].colMax[c], v);
    });
    CloseReader(r2);
    FILE *out = OpenOutput(o, "w");
    if (!out) return 1;
    bool written = WriteSvgPlot(out, chart, series);
    if (!CloseOutput(o, out) || !written) return 1;
    return rc;
}

int CommandCheck(const Options &o) {
    Reader r;
    if (!StartWalk(r, o)) return 1;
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
    if (s != ReadStatus::kEnd) {
        fprintf(stderr, "kobu-log check: %s\n", r.problem.c_str());
        return 1;
    }
    printf("%s: ok, %" PRIu64 " messages\n", o.file.c_str(), r.index);
    return 0;
}

// ---- command line ---------------------------------------------------------------

struct Command {
    const char *name;                   // first argument
    int (*run)(const Options &);        // the command
    const char *usage;                  // --help text
};

#define KOBU_LOG_FILTERS                                                                                 \
    "  --chan ADDR and --proc N keep the messages of that channel address and ProcID; --index\n"         \
    "  FIRST[-LAST] then keeps those among them numbered FIRST to LAST, counting from 0 within the\n"    \
    "  filtered messages (the index column and \"message N\" give the place in the whole file).\n"

#define KOBU_LOG_EXITS                                                                                    \
    "  Exit code 0; 1 when the file is damaged (version word other than 2, a message shorter than\n"      \
    "  its header, a truncated tail: a line names the offset, and what comes before is still shown)\n"    \
    "  or cannot be read; 2 on bad usage; 3 when the filters match no message.\n"

const Command kCommands[] = {
    {"info", CommandInfo,
     "kobu-log info FILE\n  Version word, number of messages and payload bytes, per-processor and per-channel\n"
     "  counts, and an unfinished tail if the recording stopped inside a message.\n" KOBU_LOG_EXITS},
    {"list", CommandList,
     "kobu-log list FILE [--chan ADDR]... [--proc N] [--index FIRST[-LAST]] [--time]\n"
     "  One line per message: index, offset, ProcID, channel address, payload length.\n"
     "  --time adds each message's arrival at the host, in UTC (ISO 8601 with milliseconds), from\n"
     "  the arrival index FILE.idx that a live recording keeps beside the file; a message without\n"
     "  an entry there shows -, and without an index (or with a bad one) the list has no times.\n"
     KOBU_LOG_FILTERS KOBU_LOG_EXITS},
    {"dump", CommandDump,
     "kobu-log dump FILE [--chan ADDR]... [--proc N] [--index FIRST[-LAST]]\n  Hex and text of the chosen messages.\n"
     KOBU_LOG_FILTERS KOBU_LOG_EXITS},
    {"extract", CommandExtract,
     "kobu-log extract FILE --chan ADDR [--proc N] [--index FIRST[-LAST]] [--out PATH] [--csv TYPE [--big]]\n"
     "  One channel's payloads, back to back, as binary; or with --csv as typed samples, one line\n"
     "  per sample (message,sample,value). TYPE is u8, i16, u16, i32, u32 or f32; --big reads\n"
     "  big-endian samples (little-endian by default). Output to standard output unless --out.\n"
     "  A channel address used by several processors is warned about: choose one with --proc.\n"
     KOBU_LOG_FILTERS KOBU_LOG_EXITS},
    {"plot", CommandPlot,
     "kobu-log plot FILE --chan ADDR [--chan ADDR]... [--proc N] [--index FIRST[-LAST]] [--type TYPE]\n"
     "              [--big] [--out PATH] [--size WxH]\n"
     "  A self-contained SVG chart of the channels' samples (TYPE as for extract, default u8),\n"
     "  one coloured series per --chan with a legend. Each pixel column shows the minimum and\n"
     "  maximum of the samples that fall in it, so every peak shows at any length. The x axis\n"
     "  numbers the samples of each channel from 0; --size defaults to 800x300, at least 200x120.\n"
     KOBU_LOG_FILTERS KOBU_LOG_EXITS},
    {"check", CommandCheck,
     "kobu-log check FILE\n  Validates the file: exit code 0 when it is sound, 1 with the first problem named.\n"},
};

void PrintUsage(FILE *to) {
    fprintf(to, "usage: kobu-log COMMAND FILE [options]   (kobu-log COMMAND --help for details)\n\ncommands:\n");
    for (const Command &c : kCommands) {
        // The first lines of each usage, up to the shared filter and exit notes.
        const char *cut = strstr(c.usage, "  --chan ADDR and");
        if (!cut) cut = strstr(c.usage, "  Exit code 0;");
        fprintf(to, "%.*s", static_cast<int>(cut ? cut - c.usage : strlen(c.usage)), c.usage);
    }
    fprintf(to, "\n" KOBU_LOG_FILTERS KOBU_LOG_EXITS "\n%s", kRecordMqttUsage);
}

// Parses --index FIRST[-LAST]; false for anything else, or LAST below FIRST.
bool ParseIndex(const char *v, Options &o) {
    std::string range = v;
    size_t dash = range.find('-');
    uint64_t first = 0, last = 0;
    if (!ParseNumber(range.substr(0, dash).c_str(), first) ||
        (dash != std::string::npos && !ParseNumber(range.substr(dash + 1).c_str(), last)))
        return false;
    if (dash == std::string::npos) last = first;
    if (last < first) return false;
    o.haveIndex = true;
    o.first = first;
    o.last = last;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || !strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")) {
        PrintUsage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    // Recording from a broker writes a record file rather than reading one.
    if (!strcmp(argv[1], "record-mqtt")) return RecordMqttMain(argc - 2, argv + 2);
    const Command *command = nullptr;
    for (const Command &c : kCommands)
        if (!strcmp(argv[1], c.name)) command = &c;
    if (!command) {
        fprintf(stderr, "kobu-log: unknown command %s\n", argv[1]);
        PrintUsage(stderr);
        return 2;
    }
    Options o;
    o.command = command->name;
    bool plotOptions = command->run == CommandPlot;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        uint64_t n = 0;
        bool filters = command->run != CommandInfo && command->run != CommandCheck;
        if (a == "--help" || a == "-h") {
            printf("%s", command->usage);
            return 0;
        } else if (filters && a == "--chan" && ParseNumber(v, n) && n <= UINT32_MAX) {
            o.chans.push_back(static_cast<uint32_t>(n));
            ++i;
        } else if (filters && a == "--proc" && ParseNumber(v, n) && n <= 65535) {
            o.haveProc = true;
            o.proc = static_cast<uint32_t>(n);
            ++i;
        } else if (filters && a == "--index" && v) {
            if (!ParseIndex(v, o)) {
                fprintf(stderr, "kobu-log %s: bad --index %s (FIRST or FIRST-LAST, LAST not below FIRST)\n",
                        command->name, v);
                return 2;
            }
            ++i;
        } else if (a == "--out" && v && (plotOptions || command->run == CommandExtract)) {
            o.out = v;
            ++i;
        } else if (((a == "--csv" && command->run == CommandExtract) || (a == "--type" && plotOptions)) && v) {
            o.type = v;
            ++i;
        } else if (a == "--big" && (plotOptions || command->run == CommandExtract)) {
            o.bigEndian = true;
        } else if (a == "--little" && (plotOptions || command->run == CommandExtract)) {
            o.bigEndian = false;
        } else if (a == "--time" && command->run == CommandList) {
            o.time = true;
        } else if (a == "--size" && v && plotOptions) {
            // Digits only, at most 5 of them per side: no sign, no wrap-around
            // of a huge value into an allowed one; the range is checked later.
            unsigned width = 0, height = 0;
            int widthEnd = 0, xEnd = 0, end = 0;
            bool digits = sscanf(v, "%*[0-9]%nx%n%*[0-9]%n", &widthEnd, &xEnd, &end) == 0 && widthEnd > 0 &&
                          widthEnd <= 5 && xEnd == widthEnd + 1 && end > xEnd && end - xEnd <= 5 && v[end] == '\0';
            if (!digits || sscanf(v, "%ux%u", &width, &height) != 2) {
                fprintf(stderr, "kobu-log plot: bad --size %s (WIDTHxHEIGHT, from %ux%u to 20000x20000 pixels)\n", v,
                        kMinPlotWidth, kMinPlotHeight);
                return 2;
            }
            o.width = width;
            o.height = height;
            ++i;
        } else if (a[0] != '-' && o.file.empty()) {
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
    return command->run(o);
}
