/* kobu.h - public interface of the KOBU host server (libkobu.so).
 *
 * The server carries data between programs on target processors and host
 * applications while the targets run. Three parties call it: the debugger
 * host (processors, configuration, tracing), the emulator driver of each
 * processor (registration, message intake, polling) and host applications
 * (channels).
 *
 * Conventions
 * - Results: operations return a signed 32-bit status: 0 for success, -1 for
 *   refusal or failure, and documented negative codes (channel calls -3, -4,
 *   -5, -6, -9; KOBU_Enable -8 and -13; -10 for "not supported"). The reason,
 *   where there is one, is queued separately: drain it with KOBU_GetErrStr.
 * - Handles: an HpidRecord address (the "hpid") names one processor; a channel
 *   handle is the void * that KOBU_OpenChannel returns; a MessageToken * is
 *   lent to the driver for one message. All three are owned by the server:
 *   callers keep and pass them, never free them.
 * - Ownership: the driver owns its RegistrationRecord (read only during
 *   KOBU_Register); the server owns every record it hands out, including the
 *   ProcInstance that KOBU_Register returns (drivers may read it).
 * - Numbers: every number field is 32-bit. In a word-sized slot (uintptr_t) a
 *   number is zero-extended on writing and read from the low 32 bits.
 * - Threads: the server has none. Every entry point runs to completion on the
 *   caller's thread; callers must not enter the server from two threads at
 *   once. Driver callbacks are made synchronously from inside server calls.
 * - Who calls: [host] the debugger host, [driver] the emulator driver (through
 *   the HpidRecord slots or the exports), [app] a host application.
 * - Formats (record file, raw target messages per family and byte order, read
 *   requests, the channel enable word, the target mailbox, command layouts,
 *   every error code): docs/formats.md. The order of calls in a session, file
 *   mode and playback: docs/lifecycle.md.
 */
#ifndef KOBU_H
#define KOBU_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(KOBU_BUILDING_LIBRARY)
#define KOBU_API __attribute__((visibility("default")))
#else
#define KOBU_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Revision reported by KOBU_GetRev: version 1.1.21. */
#define KOBU_REVISION 0x01010015u

/* ---- records that cross the boundary ------------------------------------ */

typedef struct MessageToken MessageToken;  /* opaque: lent to the driver */
typedef struct ProcInstance ProcInstance;

/* The driver's request block: exactly 88 bytes, zero-filled before each
 * request, lent for the length of one RequestCallback (do not keep its address,
 * nor that of DataPtr's word buffer or argument block). The server reads back
 * only Status, and only after a transfer. */
typedef struct DriverRequest {
    uint32_t TargetAddr;    /* target address (Tuvik: doubled) */
    uint32_t AuxValue;      /* sub-offset of a word access; trg_count_addr of a transfer */
    uint32_t BitLength;     /* bits moved */
    uint32_t Page;          /* family memory page */
    uint32_t Status;        /* flow: newflow; transfer: status bits written back */
    uint32_t PartialFlag;   /* transfer: 1 when fewer bytes than requested */
    uint32_t Reserved;      /* always 0 */
    uint32_t NotifyFunc;    /* transfer: completion value (Kelvo: halves exchanged) */
    void    *DataPtr;       /* word buffer, host buffer or command argument block */
    uint32_t NotifyParam;   /* transfer: channel address */
    uint32_t Reserved2[11]; /* bytes 44..87, always 0 */
} DriverRequest;

typedef int32_t   (*KOBU_RequestCallback)(int32_t code, DriverRequest *request, void *DriverContext);
typedef uintptr_t (*KOBU_FetchCompletion)(int32_t a, int32_t b, void *DriverContext);   /* called with (-1, -1, ctx) */
typedef int32_t   (*KOBU_ReleaseCompletion)(uintptr_t handle, void *DriverContext);     /* result ignored */

/* Request codes of RequestCallback(code, request, DriverContext): return 0
 * when done, anything else for a failure. What the driver must do:
 * - KOBU_REQ_READ_WORD (2; Tuvik: KOBU_REQ_TUVIK_READ_WORD, 0): read one
 *   target word at TargetAddr (address units; Tuvik: doubled) + AuxValue
 *   bytes, BitLength bits, memory Page, into the 4-byte buffer at DataPtr:
 *   Zorin/Mavra the 32-bit word in host order; Kelvo/Ploen the 16-bit word in
 *   the first 2 bytes, host order; Tuvik high byte, then low byte. The server
 *   reads the buffer only after a result of 0; failures are retried (3 tries).
 * - KOBU_REQ_WRITE_WORD (3; Tuvik: KOBU_REQ_TUVIK_WRITE_WORD, 1): write one
 *   target word from the buffer at DataPtr, laid out as for a read (Tuvik:
 *   low byte, then high byte).
 * - KOBU_REQ_TRANSFER (57): host data for a read request. Write BitLength/8
 *   bytes from DataPtr (already in the target's byte order) at TargetAddr
 *   (Tuvik: doubled); when PartialFlag is 1, also write the byte count at
 *   AuxValue; then signal completion with NotifyFunc (Kelvo: its 16-bit halves
 *   exchanged) for channel NotifyParam. Write Status back: KOBU_STATUS_ACCEPTED
 *   makes the transfer count as done whatever the result, KOBU_STATUS_NO_MORE
 *   ends the deliveries of this poll. A failed transfer stays queued and is
 *   offered again at the next Process_Data_Queue.
 * - KOBU_REQ_SET_FLOW (62): Status 0 pause the target's data flow, 1 resume.
 * - KOBU_REQ_RESTART_LINK (63): restart the data link.
 * - KOBU_REQ_COMMAND (64): DataPtr addresses a KOBU_CommandArgs; carry out
 *   command `command` (KOBU_Command codes below 6). For command 0 with a
 *   20-byte output, write the link status into its first 32-bit word: 1..4
 *   means the data link is up (only then does the server deliver host data
 *   and pause the flow for this processor). */
#define KOBU_REQ_TUVIK_READ_WORD   0
#define KOBU_REQ_TUVIK_WRITE_WORD  1
#define KOBU_REQ_READ_WORD         2
#define KOBU_REQ_WRITE_WORD        3
#define KOBU_REQ_TRANSFER          57
#define KOBU_REQ_SET_FLOW          62
#define KOBU_REQ_RESTART_LINK      63
#define KOBU_REQ_COMMAND           64

/* Status bits written back by the driver for a transfer (code 57). */
#define KOBU_STATUS_ACCEPTED  0x1u  /* counts as accepted whatever the result */
#define KOBU_STATUS_NO_MORE   0x2u  /* no further transfer now */

/* Per-processor handle and driver entry table: 7 word-sized slots, 56 bytes,
 * made by KOBU_Init, released by KOBU_Quit. The host hands it to the driver;
 * the driver calls the server through slots 0..4 and 6 with slot 5's ProcID
 * (the same operations as the exports KOBU_Register, KOBU_Start_Message,
 * KOBU_End_Message, KOBU_Data_Received, KOBU_Process_Data_Queue and
 * KOBU_Unregister). */
typedef struct HpidRecord {
    ProcInstance *(*Register)(const uintptr_t *record, uint32_t ProcID);                        /* slot 0 */
    MessageToken *(*Start_Message)(uint32_t msize, MessageToken *tok, uint32_t ProcID);         /* slot 1 */
    int32_t (*End_Message)(MessageToken *tok, uint32_t ProcID);                                 /* slot 2 */
    void (*Data_Received)(const void *pBuf, uint32_t num_bytes, MessageToken *tok, uint32_t ProcID); /* slot 3 */
    int32_t (*Process_Data_Queue)(uint32_t ProcID);                                             /* slot 4 */
    uintptr_t ProcID;                                                                           /* slot 5 */
    uintptr_t (*Unregister)(uint32_t ProcID);                                                   /* slot 6 */
} HpidRecord;

/* Registration record: an array of uintptr_t words, owned by the driver and
 * read only during KOBU_Register. Word 0 is the form (1, 2 or 3) or, in the
 * two-word legacy form, the RequestCallback itself (word 1 then is the
 * DriverContext; family Zorin).
 * - Version 3 (use this one): ProcType 0..4, Endian 0..1, DvrType 0..2, and
 *   the board and CPU names (copied; 0 keeps the old copy). A value out of
 *   range fails the registration.
 * - Versions 1 and 2: word 3 is a CpuId whose bits 31..22 and 21..10 select
 *   the family (0x140 with 40 Ploen, 84 Kelvo, 85 Tuvik, 98 or 103 Zorin;
 *   0x1D6 Mavra; else unchanged), bits 2..0 == 1 select Nimbo; word 4 is a
 *   flag: Zorin big-endian when set, Mavra little-endian when set.
 * - Whatever the record says, Kelvo and Tuvik register big-endian.
 * - FetchCompletion (-1, -1, ctx) gives a non-zero handle per completed request
 *   the driver still holds, 0 when none is left; each is given back with
 *   ReleaseCompletion (handle, ctx). Both are called after every request when
 *   both are given; either may be 0. */
#define KOBU_RRS_VER        0  /* 1, 2, 3, or the legacy RequestCallback */
#define KOBU_RRS_CALLBACK   1  /* RequestCallback (legacy: DriverContext) */
#define KOBU_RRS_CONTEXT    2  /* DriverContext */
#define KOBU_RRS_CPUID      3  /* versions 1, 2: CpuId; version 3: ProcType 0..4 */
#define KOBU_RRS_ENDIAN     4  /* versions 1, 2: EndianFlag; version 3: Endian 0..1 */
#define KOBU_RRS_FETCH      5  /* FetchCompletion, may be 0 */
#define KOBU_RRS_RELEASE    6  /* ReleaseCompletion, may be 0 */
#define KOBU_RRS_DVRTYPE    7  /* version 2: non-zero selects Wendra; version 3: DvrType 0..2 */
#define KOBU_RRS_BOARDNAME  8  /* version 3: const char * or 0 */
#define KOBU_RRS_CPUNAME    9  /* version 3: const char * or 0 */

/* Processor families (ProcType), driver types (DvrType) and byte orders. */
#define KOBU_FAMILY_ZORIN 0
#define KOBU_FAMILY_KELVO 1
#define KOBU_FAMILY_MAVRA 2
#define KOBU_FAMILY_TUVIK 3
#define KOBU_FAMILY_PLOEN 4
#define KOBU_DRIVER_JELKO  0
#define KOBU_DRIVER_WENDRA 1
#define KOBU_DRIVER_NIMBO  2
#define KOBU_LITTLE_ENDIAN 0
#define KOBU_BIG_ENDIAN    1

/* The per-processor record; its address is the result of KOBU_Register.
 * Owned by the server, read-only for the driver, valid until KOBU_Unregister.
 * Endian changes with every KOBU_OpenChannel on the processor (its last
 * argument); PlainHeader .. SizeWidth are the message layout of the family
 * (docs/formats.md). */
struct ProcInstance {
    uint32_t rrsVer;                          /* form of the registration record; 0 = legacy */
    uint32_t Endian;                          /* target byte order: 0 little, 1 big */
    uint32_t ProcType;                        /* family 0..4 */
    uint32_t DvrType;                         /* driver type 0..2 */
    void *DriverContext;                      /* handed back to every callback */
    KOBU_RequestCallback RequestCallback;     /* the driver's request entry */
    KOBU_FetchCompletion FetchCompletion;     /* may be absent */
    KOBU_ReleaseCompletion ReleaseCompletion; /* may be absent */
    uint32_t Enabled;                         /* 1 while the processor is enabled */
    uint32_t RunState;                        /* 0 none, 1 reset, 2 running, 3 completed */
    void *SendQueue;                          /* pending host-to-target transfers (opaque) */
    char *BoardName;                          /* server-owned copy, or null */
    char *CpuName;                            /* server-owned copy, or null */
    uint32_t PlainHeader;                     /* messages use the common header layout */
    uint32_t WordSize;                        /* unit of byte swapping and buffer alignment */
    uint32_t DataEndian;                      /* byte order of message and transfer data */
    uint32_t AccessSize;                      /* bytes moved by one target word access */
    uint32_t FamilyParam17;                   /* stored, not consulted */
    uint32_t FamilyParam18;                   /* stored, not consulted */
    uint32_t AddrUnit;                        /* bytes per target address unit */
    uint32_t FamilyParam20;                   /* stored, not consulted */
    uint32_t ReadReqSize;                     /* size of a read-request body */
    uint32_t AddrWidth;                       /* width of address fields in target messages */
    uint32_t NotifyWidth;                     /* width of a read request's notify field */
    uint32_t HeaderPad;                       /* extra header bytes in the minimum length */
    uint32_t CountWidth;                      /* width of a target header's count field */
    uint32_t SizeWidth;                       /* width of a read request's size field */
    uint32_t RegistrationDone;                /* 1 after a successful registration */
    uint32_t PollMode;                        /* mailbox polling on */
    uint32_t MsgPtrAddr;                      /* target address of the mailbox pointer word */
    uint32_t FlagAddr;                        /* target address of the host-to-target flag word */
    uint32_t ChanWordAddr;                    /* target address of the host-to-target channel word */
    uint32_t LinkReady;                       /* 1 once the driver reported an active data link */
};

/* Command pass-through argument block (request 64), addressed by DataPtr:
 * the arguments of KOBU_Command as the host gave them. The driver reads input
 * and writes at most outputLength bytes to output; it cannot report a count. */
typedef struct KOBU_CommandArgs {
    uintptr_t command;       /* number */
    uintptr_t input;         /* const void * */
    uintptr_t inputLength;   /* number */
    uintptr_t output;        /* void * */
    uintptr_t outputLength;  /* number */
} KOBU_CommandArgs;

/* Channel information record of KOBU_Command code 32: 7 words, 28 bytes.
 * word[0] kind: 0 input, 1 output, 2 no such channel. Input channel: [1]
 * messages read to their end, [2] ProcID, [3] bytes queued, [4] messages
 * queued, [5] length of the current message, [6] its number. Output channel:
 * [1] transfers handed over, [2] ProcID, [3] pending read requests, [4] bytes
 * buffered, [5] bytes requested by the target, [6] 0. */
typedef struct KOBU_ChannelInfoRecord {
    uint32_t word[7];
} KOBU_ChannelInfoRecord;

/* Channel kinds of KOBU_OpenChannel. */
#define KOBU_CHANNEL_INPUT  0   /* target-to-host: the host reads */
#define KOBU_CHANNEL_OUTPUT 1   /* host-to-target: the host writes */

/* Target events of KOBU_OnEvent. RUNNING and PGM_COMPLETED set the run state
 * (completed: an empty channel answers -5, nothing more will come); RESTARTED
 * and RESET drop everything held for the processor (see KOBU_OnEvent);
 * LOADED and HALTED change nothing. */
#define KOBU_EVENT_RUNNING       0
#define KOBU_EVENT_PGM_COMPLETED 1
#define KOBU_EVENT_LOADED        2
#define KOBU_EVENT_RESTARTED     3
#define KOBU_EVENT_RESET         4
#define KOBU_EVENT_HALTED        5

/* Trace record kinds; a set bit in the trace mask suppresses the kind. The
 * trace is a text file (KOBUTrace.txt in the current directory unless
 * KOBU_traceSetName names another), one timestamped line per record. */
#define KOBU_TRACE_TRACEENABLE      0x00000001u
#define KOBU_TRACE_TRACEDISABLE     0x00000002u
#define KOBU_TRACE_TRACESETMASK     0x00000004u
#define KOBU_TRACE_INIT             0x00000010u
#define KOBU_TRACE_QUIT             0x00000020u
#define KOBU_TRACE_REGISTER         0x00000040u
#define KOBU_TRACE_ENABLE           0x00000100u
#define KOBU_TRACE_DISABLE          0x00000200u
#define KOBU_TRACE_CHANOPEN         0x00000400u
#define KOBU_TRACE_CHANCLOSE        0x00000800u
#define KOBU_TRACE_READ             0x00001000u
#define KOBU_TRACE_WRITE            0x00002000u
#define KOBU_TRACE_WRITESTATUS      0x00004000u
#define KOBU_TRACE_FLUSH            0x00008000u
#define KOBU_TRACE_STARTMSG         0x00010000u
#define KOBU_TRACE_DATARCVD         0x00020000u
#define KOBU_TRACE_ENDMSG           0x00040000u
#define KOBU_TRACE_PROCESSBUF       0x00080000u
#define KOBU_TRACE_READREQUEST      0x00100000u
#define KOBU_TRACE_SENDDATA         0x00200000u
#define KOBU_TRACE_TRG_DATASEND     0x00400000u
#define KOBU_TRACE_TRG_FLOWCONTROL  0x00800000u
#define KOBU_TRACE_EVENT            0x01000000u
#define KOBU_TRACE_SETMAINBUFFERCFG 0x10000000u
#define KOBU_TRACE_SETLOGFILECFG    0x20000000u

/* ---- processors ----------------------------------------------------------
 *
 * KOBU_Init [host]: a new ProcID (1, 2, ... up to 65535) with its HpidRecord,
 *   stored through both out-pointers (null ones are skipped; the names are not
 *   used). 0 on success; -1 (nothing written or reported) when every ProcID is
 *   out or memory is short. The first call applies the defaults: the record
 *   file logfile.kob in the current directory (error 2 or 4 when the directory
 *   cannot be had, result 0 with nothing handed out), 4 main buffers of 1024
 *   bytes, file mode, open mode 2.
 * KOBU_Quit [host]: gives the handle back, disabling its processor. When no
 *   processor instance is left (every driver unregistered), the channel
 *   registries and the error queue are emptied too. Always 0.
 * KOBU_Register [driver, slot 0]: registers the processor ProcID with a
 *   registration record (above): its ProcInstance, or null with error 19
 *   (category 1) for a null record, a ProcID never handed out, no memory or a
 *   version-3 value out of range. Registering again reuses the instance and
 *   leaves the processor disabled.
 * KOBU_Unregister [driver, slot 6]: releases the processor's instance (after
 *   disabling it); the former address (do not use it), or 0 when there was
 *   none.
 * KOBU_Enable [host]: enables the processor. The first enabled processor
 *   makes the data place ready: the host buffer store in memory mode, in file
 *   mode the record file (opened for recording, emptied unless open mode 1; in
 *   playback, open mode 0, only tested). 0 on success (also when already
 *   enabled); -1 processor not live or the store or file cannot be made (the
 *   file error is reported: 5 bad path, 6 no file handles, 0 other); playback:
 *   -13 no record file, -8 not a record file. Nothing changes on failure.
 *   Alerts "Too Few KOBU Host Buffers" when more processors are enabled than
 *   there are main buffers.
 * KOBU_Disable [host]: 0, also when not enabled; -1 processor not live. The
 *   last one disabled gives the data place back (the record file is closed).
 * KOBU_IsEnabled [host]: 1 enabled, 0 not (or not live).
 * KOBU_IsKOBUConfigurable [host]: 1 for a live processor that is not enabled.
 * KOBU_OnEvent [host]: forwards a target event (KOBU_EVENT_*). RUNNING and
 *   PGM_COMPLETED: 0, or -1 when the processor is not live. RESTARTED and
 *   RESET: the link is restarted, the processor's channels are reset (queued
 *   messages and host data dropped, input channels start again at the start
 *   of the data held), its send queue emptied, the flow resumed, and the error
 *   queue left holding only code 18 "KOBU has been reset."; 0. LOADED,
 *   HALTED: 0. Any other number: -10.
 */

KOBU_API int32_t  KOBU_Init(const char *BoardName, const char *CpuName, HpidRecord **hpidOut, HpidRecord **entryOut);
KOBU_API int32_t  KOBU_Quit(HpidRecord *hpid);
KOBU_API ProcInstance *KOBU_Register(const uintptr_t *record, uint32_t ProcID);
KOBU_API uintptr_t KOBU_Unregister(uint32_t ProcID);
KOBU_API int32_t  KOBU_Enable(HpidRecord *hpid);
KOBU_API int32_t  KOBU_Disable(HpidRecord *hpid);
KOBU_API int32_t  KOBU_IsEnabled(HpidRecord *hpid);
KOBU_API int32_t  KOBU_IsKOBUConfigurable(HpidRecord *hpid);
KOBU_API int32_t  KOBU_OnEvent(HpidRecord *hpid, int32_t event);

/* ---- driver data entry points --------------------------------------------
 *
 * One target-to-host message: Start_Message, any number of Data_Received,
 * then End_Message (or KOBU_discardMsg, or a Start_Message passing the token
 * back, which closes it). Raw layouts per family: docs/formats.md.
 * KOBU_Start_Message [driver, slot 1]: a token for a message of msize bytes
 *   (closing tok first when given), or null: no main buffer free (nothing
 *   reported: take the message later), msize too large for a main buffer
 *   (error 11, category 4; Kelvo's layout needs msize + 4), a failed rebuild
 *   of the buffers (error 0), or a tok passed back that is not lent out
 *   (error 0, category 1; nothing is opened). The first call after load or a
 *   target reset drops a token passed back and applies a changed buffer
 *   configuration.
 * KOBU_Data_Received [driver, slot 3]: copies num_bytes bytes into the
 *   message. Bytes past msize are refused whole (error 0, category 1); the
 *   message keeps what it had. A null token is ignored; a token not lent out
 *   (ended, discarded) changes nothing (error 0, category 1).
 * KOBU_End_Message [driver, slot 2]: closes the message, rewrites its header
 *   and stores it (only while the processor is enabled) or serves it as a read
 *   request (channel address 1; error 12 for a body of the wrong size).
 *   0, also for a null token; -1 for a token not lent out (ended twice,
 *   discarded): it changes nothing (error 0, category 1).
 * KOBU_discardMsg [driver]: drops the message and gives the token back.
 * KOBU_Process_Buffer [driver]: a buffer of messages already framed with the
 *   8-byte message header, each padded to 4 bytes, bytecount a multiple of 4.
 *   true when all were processed (also for a null buffer, error 7); false for a
 *   malformed buffer (error 7 below 100000 bytes) or a failed store (error 0);
 *   messages before the bad one stay processed.
 * KOBU_Process_Data_Queue [driver, slot 4]: the driver's poll. With the
 *   mailbox on (KOBU_Command 6) takes one waiting target message first; then
 *   delivers queued host data (request 57, or the mailbox) while the driver
 *   takes more. 0 when nothing failed; -1 no instance, a mailbox message that
 *   could not be processed (it stays and is offered again), a refused
 *   transfer or a busy mailbox flag (the transfer stays queued), a poll of
 *   a processor whose poll is already running (a driver calling back in:
 *   nothing is done), or an instance or entry that a driver callback
 *   released meanwhile (the work at hand ends); or the failure of a target
 *   word access.
 */

KOBU_API MessageToken *KOBU_Start_Message(uint32_t msize, MessageToken *tok, uint32_t ProcID);
KOBU_API void     KOBU_Data_Received(const void *pBuf, uint32_t num_bytes, MessageToken *tok, uint32_t ProcID);
KOBU_API int32_t  KOBU_End_Message(MessageToken *tok, uint32_t ProcID);
KOBU_API void     KOBU_discardMsg(MessageToken *tok);
KOBU_API bool     KOBU_Process_Buffer(void *pBuf, uint32_t bytecount);
KOBU_API int32_t  KOBU_Process_Data_Queue(uint32_t ProcID);

/* ---- channels ------------------------------------------------------------
 *
 * [app] unless marked. Results of the per-channel calls: 0 done; -1 bad
 * argument (or no such data); -3 null handle or processor not live
 * (unregistered, or its KOBU_Quit done); -4 wrong kind of channel; -5 nothing
 * more will come (program completed, or a record file played to its end); -6
 * nothing yet, more may come; -9 output channel closed; -10 not supported.
 * KOBU_OpenChannel: type KOBU_CHANNEL_INPUT or _OUTPUT at target address
 *   `address`; the name "ALL" opens an input channel on every address and
 *   processor. Stores the handle; sets the processor's Endian to `endian`
 *   (1 big, else little: pass ProcInstance.Endian). An input channel opened
 *   while recording to a file, before its processor runs, skips what was
 *   recorded before it; otherwise it starts at the oldest data held. Opening an
 *   output address again gives the same channel. 0, or -1 processor not live,
 *   null name or out-pointer, unknown type, no memory. In file mode without a
 *   record file yet, error 5 is queued (the channel opens the file later).
 * KOBU_CloseChannel: an input channel is freed (its handle is invalid
 *   afterwards); an output channel is marked closed (calls give -9 until it
 *   is opened again). 0, -1 null or unknown handle.
 * KOBU_EnableChannel, KOBU_DisableChannel [host or app]: write the channel
 *   enable word 0x1010 (or 0) at `address` in target memory; 0, -1 processor
 *   not live, or the failure of the word write. `reserved` is not used.
 * KOBU_ChannelStatus: reads that word: *status 0 enabled (0x1010), 1 not; 0,
 *   -1 processor not live or null status, or the failure of the word read.
 * KOBU_Read (input): all or nothing, across message boundaries: 0 with
 *   NumBytes bytes copied to pDisplayBuffer, or -5/-6 with nothing copied and
 *   *pBytesRead telling how many bytes are there now; -1 negative NumBytes,
 *   null pBytesRead, null buffer with NumBytes > 0, or damaged data.
 * KOBU_GetMsgLength, KOBU_GetMsgNumber, KOBU_GetMsgChannel (input): the
 *   payload length, number (from 1 since the last reset) and channel address
 *   of the current message, made current from the queue when there is none.
 *   0, or -5/-6 when there is no message, -1 null out-pointer (length and
 *   address read 0xFFFFFFFF on failure; *first is always 0).
 * KOBU_GotoNextMsg (input): drops the current message, even partly read, and
 *   makes the next one current; 0 or -5/-6 (the current one then stays).
 * KOBU_GetNumMsgs (input): messages taken since the last reset plus those
 *   available now; 0, -1 null count.
 * KOBU_SeekMessage (input): makes message MsgNumber (from 1) current, at its
 *   first byte; 0, -1 for MsgNumber < 1 or going back in memory mode, -5/-6
 *   when it is not there (yet). In file mode going back reads the file again.
 * KOBU_SeekData: -10 (not supported) after the common checks.
 * KOBU_Rewind (input): file mode: the next read starts at the first message
 *   of the record file; 0. Memory mode: -10.
 * KOBU_ResetChannel: input: drops everything held and starts again at the
 *   oldest data held, numbers from 1; output: drops pending read requests and
 *   buffered bytes (-9 while closed). 0.
 * KOBU_Write (output): stores NumBytes bytes whole or not at all and serves
 *   the waiting read requests in arrival order; *pBytesInBuffer is the bytes
 *   buffered less the bytes requested (negative: the target waits for that
 *   many more). 0, -1 null argument, negative NumBytes, no room (nothing
 *   stored) or no memory for the transfer (the bytes stay), -9 closed.
 * KOBU_Write_Status (output): *pBytesInBuffer as after KOBU_Write; 0, -1 null
 *   pointer, -9 closed.
 * KOBU_Flush: output: sends what is buffered to the oldest read request,
 *   marked partial when it is less than asked; input: drops everything
 *   received so far. 0, -9 closed.
 */

KOBU_API int32_t  KOBU_OpenChannel(HpidRecord *hpid, uint32_t type, const char *name, uint32_t address, void **channel, uint32_t endian);
KOBU_API int32_t  KOBU_CloseChannel(void *channel);
KOBU_API int32_t  KOBU_EnableChannel(HpidRecord *hpid, uint32_t reserved, uint32_t address);
KOBU_API int32_t  KOBU_DisableChannel(HpidRecord *hpid, uint32_t reserved, uint32_t address);
KOBU_API int32_t  KOBU_ChannelStatus(HpidRecord *hpid, uint32_t reserved, uint32_t address, uint32_t *status);
KOBU_API int32_t  KOBU_Read(void *channel, int32_t NumBytes, void *pDisplayBuffer, int32_t *pBytesRead);
KOBU_API int32_t  KOBU_SeekMessage(void *channel, int32_t MsgNumber);
KOBU_API int32_t  KOBU_SeekData(void *channel, int32_t offset, int32_t origin);   /* offset, origin unused */
KOBU_API int32_t  KOBU_GetNumMsgs(void *channel, uint32_t *count);
KOBU_API int32_t  KOBU_Rewind(void *channel);
KOBU_API int32_t  KOBU_GotoNextMsg(void *channel);
KOBU_API int32_t  KOBU_GetMsgLength(void *channel, uint32_t *length);
KOBU_API int32_t  KOBU_GetMsgNumber(void *channel, uint32_t *number);
KOBU_API int32_t  KOBU_GetMsgChannel(void *channel, uint32_t *first, uint32_t *address);
KOBU_API int32_t  KOBU_ResetChannel(void *channel);
KOBU_API int32_t  KOBU_Write(void *channel, int32_t NumBytes, const void *DisplayBuffer, int32_t *pBytesInBuffer);
KOBU_API int32_t  KOBU_Write_Status(void *channel, int32_t *pBytesInBuffer);
KOBU_API int32_t  KOBU_Flush(void *channel);

/* ---- record file ---------------------------------------------------------
 *
 * KOBU_SetLogFileConfig, _KOBU_ConfigureLogFile [host]: the record file path
 *   (at most 259 characters), size (stored, not used), fileFullMode (non-zero:
 *   alerts go to standard output) and fileOpenMode (0 play back, 1 append,
 *   other: empty and record; 3: configure the trace instead: path = trace
 *   file, size = mask, fileFullMode = enable). Taken at the next first enable.
 *   0; -1 path too long (nothing stored), or refused while enabled (error 8,
 *   category 2; with a null hpid: while any processor is enabled). A null or
 *   empty path stores nothing.
 * KOBU_GetLogFileConfig [host]: the stored values (the path is the server's
 *   own text); null out-pointers are skipped. Always 0.
 * KOBU_Erase [host]: while recording, empties the record file (append mode:
 *   reopens it, nothing erased). KOBU_EraseLogFile: the same, and in file
 *   mode opens (creates or empties) the file also when it was closed. Every
 *   input channel reading the file then starts again at its start; its queued
 *   messages and numbers stay. Always 0 (a failure is reported).
 * KOBU_Record: -10 (not supported).
 */

KOBU_API int32_t  KOBU_SetLogFileConfig(HpidRecord *hpid, const char *logfile, int32_t size, uint32_t fileFullMode, uint32_t fileOpenMode);
KOBU_API int32_t  _KOBU_ConfigureLogFile(HpidRecord *hpid, const char *logfile, int32_t size, uint32_t fileFullMode, uint32_t fileOpenMode);
KOBU_API int32_t  KOBU_GetLogFileConfig(HpidRecord *hpid, const char **logfile, int32_t *size, uint32_t *fileFullMode, uint32_t *fileOpenMode);
KOBU_API int32_t  KOBU_Erase(void);
KOBU_API int32_t  KOBU_EraseLogFile(void);
KOBU_API int32_t  KOBU_Record(void);

/* ---- errors --------------------------------------------------------------
 *
 * [host, app] The error queue holds at most 500 (category, code) entries,
 * oldest first; codes, texts and categories: docs/formats.md.
 * KOBU_TestErr: 1 while an entry is queued, else 0; removes nothing.
 * KOBU_GetErrStr: the oldest entry's text, removed; null when empty. The text
 *   is static: it stays valid.
 * KOBU_GetErrCount: reports made since load (also those not queued).
 */

KOBU_API int32_t  KOBU_TestErr(void);
KOBU_API const char *KOBU_GetErrStr(void);
KOBU_API int32_t  KOBU_GetErrCount(void);

/* ---- trace ---------------------------------------------------------------
 *
 * [host] Trace path and mask are shared by every process of the user that has
 * the library loaded; each process writes through its own stream.
 * KOBU_traceGetEnable: 1 while this process has the trace file open.
 * KOBU_traceSetEnable: opens (flag non-zero) or closes it; the new state (0
 *   when the file cannot be opened).
 * KOBU_traceGetName: copies at most *length characters of the path, without
 *   a terminating zero, and stores the number copied in *length.
 * KOBU_traceSetName: sets the path (closing an open stream); 1, or 0 for a null
 *   or too long name (nothing changed).
 * KOBU_traceEnumMasks: row `index` of the table of kinds: its bit and name
 *   (at most *length characters); 1, or 0 past the end or for a null pointer.
 * KOBU_traceSetMask: sets the mask (set bits suppress kinds); the new mask.
 * KOBU_traceGetMask: the mask.
 */

KOBU_API int32_t  KOBU_traceGetEnable(void);
KOBU_API int32_t  KOBU_traceSetEnable(int32_t flag);
KOBU_API void     KOBU_traceGetName(char *buffer, uint32_t *length);
KOBU_API int32_t  KOBU_traceSetName(const char *name);
KOBU_API int32_t  KOBU_traceEnumMasks(uint32_t index, uint32_t *bit, char *name, uint32_t *length);
KOBU_API uint32_t KOBU_traceSetMask(uint32_t mask);
KOBU_API uint32_t KOBU_traceGetMask(void);

/* ---- configuration and queries -------------------------------------------
 *
 * KOBU_SetMainBufferConfig, _KOBU_ConfigureMainBuffer [host]: main buffer
 *   size (at least 1024, raised to a multiple of 4), count (at least 4) and
 *   buffering mode (bit 0 set: memory mode; clear: file mode). 0; -1 while
 *   enabled (error 8; a null hpid: while any processor is), size too small
 *   (error 10) or count too small (error 9), all category 2, nothing changed.
 *   New sizes take effect at the first message after load or a target reset;
 *   a new mode resets the input channels.
 * KOBU_GetMainBufferConfig [host]: the three values; 0, -1 for a null pointer.
 * KOBU_SetChannelBufferConfig, _KOBU_ConfigureChannelBuffer: -10, or -1 with
 *   error 8 while a processor is enabled. KOBU_GetChannelBufferConfig: -10.
 * KOBU_GetCapabilities: stores 0; 0, -1 for a null pointer.
 * KOBU_IsFlowHalted: 1 while the host buffer store has paused the targets'
 *   data flow (memory mode, a slow reader), else 0.
 * KOBU_EmulatorCapabilities: the processor's DvrType, 0 when not live.
 * KOBU_InternalTest .. KOBU_GetTestResult: -10 (not supported).
 * KOBU_GetRev: KOBU_REVISION.
 */

KOBU_API int32_t  KOBU_SetMainBufferConfig(HpidRecord *hpid, int32_t size, int32_t count, uint32_t mode);
KOBU_API int32_t  _KOBU_ConfigureMainBuffer(HpidRecord *hpid, int32_t size, int32_t count, uint32_t mode);
KOBU_API int32_t  KOBU_GetMainBufferConfig(HpidRecord *hpid, uint32_t *size, uint32_t *count, uint32_t *mode);
KOBU_API int32_t  KOBU_SetChannelBufferConfig(HpidRecord *hpid, int32_t size, int32_t count);   /* arguments ignored */
KOBU_API int32_t  _KOBU_ConfigureChannelBuffer(HpidRecord *hpid, int32_t size, int32_t count);  /* arguments ignored */
KOBU_API int32_t  KOBU_GetChannelBufferConfig(HpidRecord *hpid, int32_t *size, int32_t *count); /* arguments ignored */
KOBU_API int32_t  KOBU_GetCapabilities(uint32_t *capabilities);
KOBU_API int32_t  KOBU_IsFlowHalted(void);
KOBU_API int32_t  KOBU_EmulatorCapabilities(HpidRecord *hpid);
KOBU_API int32_t  KOBU_InternalTest(HpidRecord *hpid);      /* these four ignore their argument */
KOBU_API int32_t  KOBU_Target2HostTest(HpidRecord *hpid);
KOBU_API int32_t  KOBU_Host2TargetTest(HpidRecord *hpid);
KOBU_API int32_t  KOBU_GetTestResult(HpidRecord *hpid);
KOBU_API uint32_t KOBU_GetRev(void);

/* ---- command interface ---------------------------------------------------
 *
 * KOBU_Command [host or driver]: codes below 6 go to the driver (request 64;
 *   1 and 2 connect and are followed by the link query, code 0; 5 first turns
 *   the mailbox off); 6 turns the mailbox on (input: 12 bytes, MsgPtrAddr,
 *   FlagAddr, ChanWordAddr; output null, *outputLength 0); 32 queries a
 *   channel (input: address and ProcID, at least 8 bytes; output a
 *   KOBU_ChannelInfoRecord, *outputLength at least 28). *outputLength is read,
 *   never written. 0, or -1 (nothing reported) for a processor that is not
 *   live, an argument rule broken, a failed driver command or any other code.
 *   Layouts: docs/formats.md.
 */

KOBU_API int32_t  KOBU_Command(HpidRecord *hpid, int32_t code, const void *input, uint32_t inputLength, void *output, const uint32_t *outputLength);

/* ---- alerts (Linux) ------------------------------------------------------ */

/* Where alerts go: the handler is called with a title and a text and may
 * block as a modal box would. With no handler they go to standard error as
 * one line "<title>: <text>". */
typedef void (*KOBU_AlertHandler)(const char *title, const char *text, void *context);
KOBU_API void     KOBU_SetAlertHandler(KOBU_AlertHandler handler, void *context);

#ifdef __cplusplus
}
#endif

#endif /* KOBU_H */
