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

/* The driver's request block: exactly 88 bytes, zero-filled before each request. */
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

/* Request codes of RequestCallback. */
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

/* Per-processor handle and driver entry table: 7 word-sized slots, 56 bytes. */
typedef struct HpidRecord {
    ProcInstance *(*Register)(const uintptr_t *record, uint32_t ProcID);                        /* slot 0 */
    MessageToken *(*Start_Message)(uint32_t msize, MessageToken *tok, uint32_t ProcID);         /* slot 1 */
    int32_t (*End_Message)(MessageToken *tok, uint32_t ProcID);                                 /* slot 2 */
    void (*Data_Received)(const void *pBuf, uint32_t num_bytes, MessageToken *tok, uint32_t ProcID); /* slot 3 */
    int32_t (*Process_Data_Queue)(uint32_t ProcID);                                             /* slot 4 */
    uintptr_t ProcID;                                                                           /* slot 5 */
    uintptr_t (*Unregister)(uint32_t ProcID);                                                   /* slot 6 */
} HpidRecord;

/* Registration record: an array of uintptr_t words. Word 0 is the form
 * (1, 2 or 3) or, in the two-word legacy form, the RequestCallback itself. */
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

/* The per-processor record; its address is the result of KOBU_Register. */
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

/* Command pass-through argument block (request 64), addressed by DataPtr. */
typedef struct KOBU_CommandArgs {
    uintptr_t command;       /* number */
    uintptr_t input;         /* const void * */
    uintptr_t inputLength;   /* number */
    uintptr_t output;        /* void * */
    uintptr_t outputLength;  /* number */
} KOBU_CommandArgs;

/* Channel information record of KOBU_Command code 32: 7 words, 28 bytes. */
typedef struct KOBU_ChannelInfoRecord {
    uint32_t word[7];
} KOBU_ChannelInfoRecord;

/* Channel kinds of KOBU_OpenChannel. */
#define KOBU_CHANNEL_INPUT  0   /* target-to-host: the host reads */
#define KOBU_CHANNEL_OUTPUT 1   /* host-to-target: the host writes */

/* Target events of KOBU_OnEvent. */
#define KOBU_EVENT_RUNNING       0
#define KOBU_EVENT_PGM_COMPLETED 1
#define KOBU_EVENT_LOADED        2
#define KOBU_EVENT_RESTARTED     3
#define KOBU_EVENT_RESET         4
#define KOBU_EVENT_HALTED        5

/* Trace record kinds; a set bit in the trace mask suppresses the kind. */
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

/* ---- processors ---------------------------------------------------------- */

KOBU_API int32_t  KOBU_Init(const char *BoardName, const char *CpuName, HpidRecord **hpidOut, HpidRecord **entryOut);
KOBU_API int32_t  KOBU_Quit(HpidRecord *hpid);
KOBU_API ProcInstance *KOBU_Register(const uintptr_t *record, uint32_t ProcID);
KOBU_API uintptr_t KOBU_Unregister(uint32_t ProcID);
KOBU_API int32_t  KOBU_Enable(HpidRecord *hpid);
KOBU_API int32_t  KOBU_Disable(HpidRecord *hpid);
KOBU_API int32_t  KOBU_IsEnabled(HpidRecord *hpid);
KOBU_API int32_t  KOBU_IsKOBUConfigurable(HpidRecord *hpid);
KOBU_API int32_t  KOBU_OnEvent(HpidRecord *hpid, int32_t event);

/* ---- driver data entry points -------------------------------------------- */

KOBU_API MessageToken *KOBU_Start_Message(uint32_t msize, MessageToken *tok, uint32_t ProcID);
KOBU_API void     KOBU_Data_Received(const void *pBuf, uint32_t num_bytes, MessageToken *tok, uint32_t ProcID);
KOBU_API int32_t  KOBU_End_Message(MessageToken *tok, uint32_t ProcID);
KOBU_API void     KOBU_discardMsg(MessageToken *tok);
KOBU_API bool     KOBU_Process_Buffer(void *pBuf, uint32_t bytecount);
KOBU_API int32_t  KOBU_Process_Data_Queue(uint32_t ProcID);

/* ---- channels ------------------------------------------------------------ */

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

/* ---- record file --------------------------------------------------------- */

KOBU_API int32_t  KOBU_SetLogFileConfig(HpidRecord *hpid, const char *logfile, int32_t size, uint32_t fileFullMode, uint32_t fileOpenMode);
KOBU_API int32_t  _KOBU_ConfigureLogFile(HpidRecord *hpid, const char *logfile, int32_t size, uint32_t fileFullMode, uint32_t fileOpenMode);
KOBU_API int32_t  KOBU_GetLogFileConfig(HpidRecord *hpid, const char **logfile, int32_t *size, uint32_t *fileFullMode, uint32_t *fileOpenMode);
KOBU_API int32_t  KOBU_Erase(void);
KOBU_API int32_t  KOBU_EraseLogFile(void);
KOBU_API int32_t  KOBU_Record(void);

/* ---- errors -------------------------------------------------------------- */

KOBU_API int32_t  KOBU_TestErr(void);
KOBU_API const char *KOBU_GetErrStr(void);
KOBU_API int32_t  KOBU_GetErrCount(void);

/* ---- trace --------------------------------------------------------------- */

KOBU_API int32_t  KOBU_traceGetEnable(void);
KOBU_API int32_t  KOBU_traceSetEnable(int32_t flag);
KOBU_API void     KOBU_traceGetName(char *buffer, uint32_t *length);
KOBU_API int32_t  KOBU_traceSetName(const char *name);
KOBU_API int32_t  KOBU_traceEnumMasks(uint32_t index, uint32_t *bit, char *name, uint32_t *length);
KOBU_API uint32_t KOBU_traceSetMask(uint32_t mask);
KOBU_API uint32_t KOBU_traceGetMask(void);

/* ---- configuration and queries ------------------------------------------- */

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

/* ---- command interface --------------------------------------------------- */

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
