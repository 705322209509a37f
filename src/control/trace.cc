// The trace facility: the seven exported trace operations, the mask-name
// table, the record formatter and the hex dump. The stream belongs to this
// process; path and mask live in the shared trace settings.
#include "control/trace.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "platform/shared_settings.h"
#include "processors/registration.h"

namespace kobu {

void *gTraceStream = nullptr;

namespace {

uint32_t gNoStreamMask = 0xFFFFFFFFu;  // no stream: every kind suppressed (never written)
uint32_t gUnattachedMask = 0;          // stream open, settings not attached (never written)

}  // namespace

uint32_t *gTraceMaskWord = &gNoStreamMask;

namespace {

// Points gTraceMaskWord at the word that now decides; called whenever the
// stream opens or closes and whenever the settings move.
void RefreshMaskWord() {
    if (gTraceStream == nullptr) {
        gTraceMaskWord = &gNoStreamMask;
    } else {
        gTraceMaskWord = gTraceSettings != nullptr ? &gTraceSettings->mask : &gUnattachedMask;
    }
}

struct TraceMaskName {
    uint32_t bit;      // kind bit
    const char *name;  // its mask name
};

// The mask names in the order that KOBU_traceEnumMasks walks.
constexpr TraceMaskName kTraceMaskNames[] = {
    {KOBU_TRACE_TRACEENABLE, "KOBU_TRACE_TRACEENABLE"},
    {KOBU_TRACE_TRACEDISABLE, "KOBU_TRACE_TRACEDISABLE"},
    {KOBU_TRACE_TRACESETMASK, "KOBU_TRACE_TRACESETMASK"},
    {KOBU_TRACE_INIT, "KOBU_TRACE_INIT"},
    {KOBU_TRACE_QUIT, "KOBU_TRACE_QUIT"},
    {KOBU_TRACE_REGISTER, "KOBU_TRACE_REGISTER"},
    {KOBU_TRACE_ENABLE, "KOBU_TRACE_ENABLE"},
    {KOBU_TRACE_DISABLE, "KOBU_TRACE_DISABLE"},
    {KOBU_TRACE_CHANOPEN, "KOBU_TRACE_CHANOPEN"},
    {KOBU_TRACE_CHANCLOSE, "KOBU_TRACE_CHANCLOSE"},
    {KOBU_TRACE_READ, "KOBU_TRACE_READ"},
    {KOBU_TRACE_WRITE, "KOBU_TRACE_WRITE"},
    {KOBU_TRACE_WRITESTATUS, "KOBU_TRACE_WRITESTATUS"},
    {KOBU_TRACE_FLUSH, "KOBU_TRACE_FLUSH"},
    {KOBU_TRACE_STARTMSG, "KOBU_TRACE_STARTMSG"},
    {KOBU_TRACE_DATARCVD, "KOBU_TRACE_DATARCVD"},
    {KOBU_TRACE_ENDMSG, "KOBU_TRACE_ENDMSG"},
    {KOBU_TRACE_PROCESSBUF, "KOBU_TRACE_PROCESSBUF"},
    {KOBU_TRACE_READREQUEST, "KOBU_TRACE_READREQUEST"},
    {KOBU_TRACE_SENDDATA, "KOBU_TRACE_SENDDATA"},
    {KOBU_TRACE_TRG_DATASEND, "KOBU_TRACE_TRG_DATASEND"},
    {KOBU_TRACE_TRG_FLOWCONTROL, "KOBU_TRACE_TRG_FLOWCONTROL"},
    {KOBU_TRACE_EVENT, "KOBU_TRACE_EVENT"},
    {KOBU_TRACE_SETMAINBUFFERCFG, "KOBU_TRACE_SETMAINBUFFERCFG"},
    {KOBU_TRACE_SETLOGFILECFG, "KOBU_TRACE_SETLOGFILECFG"},
};
constexpr uint32_t kTraceMaskCount = sizeof kTraceMaskNames / sizeof kTraceMaskNames[0];
static_assert(kTraceMaskCount == 25);

constexpr uint32_t kDumpLimit = 64;                // bytes dumped per record
constexpr uint32_t kProcessBufferDumpLimit = 1024; // bytes handed to the dump by PROCESSBUF
constexpr size_t kLineBufferSize = 512;            // most entries fit; longer ones go to the heap

const char *const kEventNames[] = {"OnRunning", "OnPgmCompleted", "OnLoaded", "OnRestarted", "OnReset", "OnHalted"};

// Field readers: a number is the low 32 bits of its slot.
uint32_t Hex(const TraceRecord *r, int i) { return static_cast<uint32_t>(r->field[i]); }
int32_t Dec(const TraceRecord *r, int i) { return static_cast<int32_t>(static_cast<uint32_t>(r->field[i])); }
uintptr_t Ptr(const TraceRecord *r, int i) { return r->field[i]; }
const char *Text(const char *text) { return text ? text : "(null)"; }
const char *Text(const TraceRecord *r, int i) { return Text(reinterpret_cast<const char *>(r->field[i])); }
const void *Bytes(const TraceRecord *r, int i) { return reinterpret_cast<const void *>(r->field[i]); }
// A signed byte count: a negative one dumps nothing.
uint32_t SignedCount(const TraceRecord *r, int i) { return Dec(r, i) > 0 ? Hex(r, i) : 0; }

const char *EventName(int32_t event) {
    return event >= 0 && event < 6 ? kEventNames[event] : "NotImplemented";
}

// Formats and writes one piece of an entry. A text longer than the line
// buffer is formatted on the heap; if that memory is short, the piece is cut.
__attribute__((format(printf, 1, 2))) void WriteFormatted(const char *format, ...) {
    char line[kLineBufferSize];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n < 0) return;
    if (static_cast<size_t>(n) < sizeof line) {
        gPlatform.writeText(gTraceStream, line, static_cast<size_t>(n));
        return;
    }
    char *big = static_cast<char *>(Allocate(static_cast<size_t>(n) + 1));
    if (!big) {
        gPlatform.writeText(gTraceStream, line, sizeof line - 1);
        return;
    }
    va_start(args, format);
    vsnprintf(big, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    gPlatform.writeText(gTraceStream, big, static_cast<size_t>(n));
    Release(big);
}

// "MM/DD/YY HH:MM:SS.mmm - ": the date and the time with milliseconds.
void WritePrefix() {
    PlatformTime t = {};
    gPlatform.localTime(&t);
    WriteFormatted("%02d/%02d/%02d %02d:%02d:%02d.%03d - ", t.month, t.day, t.year % 100, t.hour, t.minute,
                   t.second, t.millisecond);
}

void WriteRegisterLine(const TraceRecord *r) {
    WriteFormatted("KOBU_Register: pInst: 0x%" PRIxPTR "\n", Ptr(r, 0));
    const ProcInstance *inst = reinterpret_cast<const ProcInstance *>(r->field[0]);
    if (!inst) return;
    WriteFormatted("\t rrsVer: %d BoardName: %s CpuName: %s\n\tProcType: %d:%s DvrType: %d:%s\n\tEndian: %d:%s\n",
                   static_cast<int32_t>(inst->rrsVer), Text(inst->BoardName), Text(inst->CpuName),
                   static_cast<int32_t>(inst->ProcType), FamilyName(inst->ProcType),
                   static_cast<int32_t>(inst->DvrType), DriverTypeName(inst->DvrType),
                   static_cast<int32_t>(inst->Endian), EndianName(inst->Endian));
}

// The line of the record's kind (and its dump); mask is the current mask.
void WriteKindLine(const TraceRecord *r, uint32_t mask) {
    switch (r->kind) {
        case KOBU_TRACE_TRACEENABLE:
            WriteFormatted("KOBU_traceEnable: 0x%x\n", mask);
            return;
        case KOBU_TRACE_TRACEDISABLE:
            WriteFormatted("KOBU_traceDisable\n");
            return;
        case KOBU_TRACE_TRACESETMASK:
            WriteFormatted("KOBU_traceSetMask: 0x%x\n", mask);
            return;
        case KOBU_TRACE_INIT:
            WriteFormatted("KOBU_Init Board:%s, CPU:%s\n", Text(r, 0), Text(r, 1));
            return;
        case KOBU_TRACE_QUIT:
            WriteFormatted("KOBU_Quit\n");
            return;
        case KOBU_TRACE_REGISTER:
            WriteRegisterLine(r);
            return;
        case KOBU_TRACE_ENABLE:
            WriteFormatted("KOBU_Enable: hpid:0x%" PRIxPTR " ProcID:%d Returned:0x%x \n", Ptr(r, 0), Dec(r, 1),
                           Hex(r, 2));
            return;
        case KOBU_TRACE_DISABLE:
            WriteFormatted("KOBU_Disable: hpid:0x%" PRIxPTR " ProcID:%d Returned:0x%x \n", Ptr(r, 0), Dec(r, 1),
                           Hex(r, 2));
            return;
        case KOBU_TRACE_CHANOPEN:
            WriteFormatted("KOBU_OpenChan: Name:%s  Addr:0x%x\n", Text(r, 0), Hex(r, 1));
            return;
        case KOBU_TRACE_CHANCLOSE:
            WriteFormatted("KOBU_CloseChan: Addr:0x%x Type:%d\n", Hex(r, 0), Dec(r, 1));
            return;
        case KOBU_TRACE_READ:
            WriteFormatted("KOBU_Read: id: 0x%" PRIxPTR " ChanAddr:0x%x NumBytes:%d\n\t\tpDisplayBuffer:0x%" PRIxPTR
                           " pBytesRead:0x%" PRIxPTR " BytesRead:%d\n\t\tReturned:0x%x \n",
                           Ptr(r, 0), Hex(r, 1), Dec(r, 2), Ptr(r, 3), Ptr(r, 4), Dec(r, 5), Hex(r, 6));
            DumpTraceBytes(Bytes(r, 3), SignedCount(r, 5));
            return;
        case KOBU_TRACE_WRITE:
            WriteFormatted("KOBU_Write: id:0x%" PRIxPTR " NumBytes:%d \n\t\tDisplayBuffer:0x%" PRIxPTR
                           " BytesInBuffer:0x%" PRIxPTR "\n\t\tChanAddr:0x%x BeforeStatus:%d\n",
                           Ptr(r, 0), Dec(r, 1), Ptr(r, 2), Ptr(r, 3), Hex(r, 4), Dec(r, 5));
            DumpTraceBytes(Bytes(r, 2), SignedCount(r, 1));
            return;
        case KOBU_TRACE_WRITESTATUS:
            WriteFormatted("KOBU_WriteStatus: id:0x%" PRIxPTR " \n\t\tpBytesInBuffer:0x%" PRIxPTR
                           " BytesInBuffer:%d rc:0x%x\n",
                           Ptr(r, 0), Ptr(r, 1), Dec(r, 2), Hex(r, 3));
            return;
        case KOBU_TRACE_FLUSH:
            WriteFormatted("KOBU_Flush: id:0x%" PRIxPTR " rc:0x%x ChanAddr:0x%x\n", Ptr(r, 0), Hex(r, 1), Hex(r, 2));
            return;
        case KOBU_TRACE_STARTMSG:
            WriteFormatted("KOBU_Start_Message: msize:%d tok:0x%" PRIxPTR " ProcID: 0x%x rtoken: 0x%" PRIxPTR " \n",
                           Dec(r, 0), Ptr(r, 1), Hex(r, 2), Ptr(r, 3));
            return;
        case KOBU_TRACE_DATARCVD:
            WriteFormatted("KOBU_Data_Received: pBuf:0x%" PRIxPTR " num_bytes:%d tok: 0x%" PRIxPTR " ProcID: 0x%x\n",
                           Ptr(r, 0), Dec(r, 1), Ptr(r, 2), Hex(r, 3));
            DumpTraceBytes(Bytes(r, 0), Hex(r, 1));
            return;
        case KOBU_TRACE_ENDMSG:
            WriteFormatted("KOBU_EndMsg: ChanAddr:0x%x Count:0x%x\n", Hex(r, 0), Hex(r, 1));
            return;
        case KOBU_TRACE_PROCESSBUF: {
            // Written on entry, before there is a result: rc prints as 0.
            WriteFormatted("KOBU_ProcessBuffer: pBuf:0x%" PRIxPTR " bytecount:%d \n\t\trc:0x%x\n", Ptr(r, 0),
                           Dec(r, 1), 0u);
            uint32_t count = Hex(r, 1);
            DumpTraceBytes(Bytes(r, 0), count > kProcessBufferDumpLimit ? kProcessBufferDumpLimit : count);
            return;
        }
        case KOBU_TRACE_READREQUEST:
            WriteFormatted("ProcessReadRequest: Chan:0x%x TBuffer:0x%x bsize:0x%x \n\t\tnotify:0x%x\n", Hex(r, 0),
                           Hex(r, 1), Hex(r, 2), Hex(r, 3));
            return;
        case KOBU_TRACE_TRG_FLOWCONTROL:
            WriteFormatted("TRG_FLOWCONTROL: ProcID: %d, newflow: %d, Returned:0x%x \n", Dec(r, 0), Dec(r, 1),
                           Hex(r, 2));
            return;
        case KOBU_TRACE_EVENT:
            WriteFormatted("KOBU_OnEvent:%d:%s Returned:0x%x\n", Dec(r, 0), EventName(Dec(r, 0)), Hex(r, 1));
            return;
        case KOBU_TRACE_SETMAINBUFFERCFG:
            WriteFormatted("KOBU_SetLogFileConfig: hpid:0x%" PRIxPTR " size:%d \n\t\tbuffers:%d mode:%d Returned:0x%x \n",
                           Ptr(r, 0), Dec(r, 1), Dec(r, 2), Dec(r, 3), Hex(r, 4));
            return;
        case KOBU_TRACE_SETLOGFILECFG:
            WriteFormatted("KOBU_SetLogFileConfig: hpid:0x%" PRIxPTR
                           " logfile:%s size:%d  fileFullMode:%d fileOpenMode:%d Returned:0x%x \n",
                           Ptr(r, 0), Text(r, 1), Dec(r, 2), Dec(r, 3), Dec(r, 4), Hex(r, 5));
            return;
        default:
            WriteFormatted("Unexpected Trace:%d\n", static_cast<int32_t>(r->kind));
            return;
    }
}

// Copies n characters of text (the smaller of its length and *length) into
// buffer without a terminating zero and stores n into *length.
void CopyCharacters(const char *text, char *buffer, uint32_t *length) {
    size_t n = strlen(text);
    if (n > *length) n = *length;
    memcpy(buffer, text, n);
    *length = static_cast<uint32_t>(n);
}

// Length of name when it fits the path field, or kTracePathSize when it
// does not (reads at most that many characters).
uint32_t BoundedLength(const char *name) {
    uint32_t n = 0;
    while (n < kTracePathSize && name[n] != '\0') ++n;
    return n;
}

// Writes TRACEDISABLE to the open stream and closes it.
void CloseTraceStream() {
    Trace(KOBU_TRACE_TRACEDISABLE);
    void *stream = gTraceStream;
    gTraceStream = nullptr;
    RefreshMaskWord();
    gPlatform.closeText(stream);
}

// A forked child holds a copy of the parent's stream; it must never write
// through a stream it did not open, so it drops the copy (closing only its own
// descriptor; every write is flushed, so no buffered bytes are written twice).
void ForgetInheritedStream() {
    void *stream = gTraceStream;
    gTraceStream = nullptr;
    RefreshMaskWord();
    if (stream) gPlatform.closeText(stream);
}

// Opens the settings' path; false (and still disabled) when that fails.
bool OpenTraceStream() {
    static bool forkHandlerSet = false;
    if (!forkHandlerSet) {
        OnForkChild(ForgetInheritedStream);
        gTraceSettingsMoved = RefreshMaskWord;
        forkHandlerSet = true;
    }
    char path[kTracePathSize];
    LockTraceSettings();
    TraceSettings *settings = SharedTraceSettings();  // after locking: a fork child re-attaches there
    memcpy(path, settings->path, sizeof path);
    UnlockTraceSettings();
    path[kTracePathSize - 1] = '\0';
    void *stream = gPlatform.openText(path);
    if (!stream) return false;
    gTraceStream = stream;
    RefreshMaskWord();
    Trace(KOBU_TRACE_TRACEENABLE);
    return true;
}

}  // namespace

// Nothing is read or formatted unless this process has a stream open and the
// kind passes the mask.
void WriteTraceRecord(const TraceRecord *record) {
    if (!gTraceStream || !record) return;
    uint32_t mask = LoadTraceMask(SharedTraceSettings());
    if (record->kind & mask) return;
    WritePrefix();
    WriteKindLine(record, mask);
}

// Writes nothing without a stream, an address or a count.
void DumpTraceBytes(const void *address, uint32_t count) {
    if (!gTraceStream || !address || count == 0) return;
    const unsigned char *bytes = static_cast<const unsigned char *>(address);
    uint32_t n = count < kDumpLimit ? count : kDumpLimit;
    char text[kDumpLimit * 4 + 8];  // "\t%02x " is the widest piece: 4 characters per byte plus a tab per line
    size_t used = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t column = i % 16;
        const char *format = column == 0 ? "\t%02x " : column == 15 ? "%02x\n" : "%02x ";
        used += static_cast<size_t>(snprintf(text + used, sizeof text - used, format, bytes[i]));
    }
    if (n % 16 != 0) text[used++] = '\n';
    gPlatform.writeText(gTraceStream, text, used);
}

}  // namespace kobu

using namespace kobu;

// 1 while this process has a trace stream open.
extern "C" KOBU_API int32_t KOBU_traceGetEnable(void) { return gTraceStream ? 1 : 0; }

// Opens (flag non-zero) or closes the trace file; a file that cannot be
// opened leaves tracing disabled and returns 0.
extern "C" KOBU_API int32_t KOBU_traceSetEnable(int32_t flag) {
    if (flag != 0) {
        if (!gTraceStream) OpenTraceStream();
    } else if (gTraceStream) {
        CloseTraceStream();
    }
    return gTraceStream ? 1 : 0;
}

// Copies the path's first characters without a terminating zero; missing
// pointers change nothing.
extern "C" KOBU_API void KOBU_traceGetName(char *buffer, uint32_t *length) {
    if (!buffer || !length) return;
    LockTraceSettings();
    TraceSettings *settings = SharedTraceSettings();
    char path[kTracePathSize];
    memcpy(path, settings->path, sizeof path);
    UnlockTraceSettings();
    path[kTracePathSize - 1] = '\0';
    CopyCharacters(path, buffer, length);
}

// Sets the trace path, closing an open stream first; a null name or one that
// does not fit the path field returns 0 and changes nothing.
extern "C" KOBU_API int32_t KOBU_traceSetName(const char *name) {
    if (!name) return 0;
    uint32_t length = BoundedLength(name);
    if (length >= kTracePathSize) return 0;
    if (gTraceStream) CloseTraceStream();
    LockTraceSettings();
    TraceSettings *settings = SharedTraceSettings();
    memset(settings->path, 0, sizeof settings->path);
    memcpy(settings->path, name, length);
    UnlockTraceSettings();
    return 1;
}

// Row index of the mask-name table: 0 without touching anything for a
// missing pointer or an index past the table.
extern "C" KOBU_API int32_t KOBU_traceEnumMasks(uint32_t index, uint32_t *bit, char *name, uint32_t *length) {
    if (!bit || !name || !length || index >= kTraceMaskCount) return 0;
    *bit = kTraceMaskNames[index].bit;
    CopyCharacters(kTraceMaskNames[index].name, name, length);
    return 1;
}

// Stores the mask, then writes TRACESETMASK tested against the new mask.
extern "C" KOBU_API uint32_t KOBU_traceSetMask(uint32_t mask) {
    StoreTraceMask(SharedTraceSettings(), mask);
    Trace(KOBU_TRACE_TRACESETMASK);
    return mask;
}

extern "C" KOBU_API uint32_t KOBU_traceGetMask(void) { return LoadTraceMask(SharedTraceSettings()); }
