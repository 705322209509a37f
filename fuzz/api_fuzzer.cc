// A sequence of host and driver calls with arbitrary arguments, turned from
// the fuzzer's bytes: handles are live, null, made up (an HpidRecord whose
// ProcID slot the fuzzer sets) or freshly made and given back; channel
// handles are open ones or null (never ones already given back); tokens are
// open ones, null or ones already ended or discarded (used out of turn).
// Registration records take every form with fuzzed words; their callback
// words are the simulated driver's or zero. A sim may be scripted to call
// back in: from inside its requests or completion callbacks it makes nested
// calls (a poll, a reset, a registration change, a command, messages) taken
// from bytes of the input. Trace settings are left alone: they are shared
// with every other process of the user.
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "fuzz_world.h"

namespace {

// ProcIDs are handed out once per process (65535 in all); extra processors
// stop being made well before that.
constexpr uint32_t kExtraInitLimit = 60000;

struct State {
    fuzz::World *world;
    std::vector<fuzz::Proc> extra;    // processors made by this input
    std::vector<void *> channels;     // open channel handles
    std::vector<MessageToken *> tokens;  // tokens the driver holds
    std::vector<MessageToken *> ended;   // tokens given back this input (some lent again since)
    HpidRecord fake;                  // a record that names any ProcID
    std::vector<std::string> texts;   // names passed this input
};

// The fixed processors come first, then those of this input. The pointers lead into the containers
// themselves, so they hold only until s.extra grows or shrinks; callers build the list anew for
// each pick.
std::vector<fuzz::Proc *> AllProcs(State &s) {
    std::vector<fuzz::Proc *> all;
    for (fuzz::Proc &p : s.world->procs) all.push_back(&p);
    for (fuzz::Proc &p : s.extra) all.push_back(&p);
    return all;
}

// The byte is reduced modulo the number of processors: with five of them, byte 7 picks index 2.
// The list must not be empty, which the fixed processors ensure.
fuzz::Proc *PickAny(State &s, fuzz::Reader &r) {
    std::vector<fuzz::Proc *> all = AllProcs(s);
    return all[r.u8() % all.size()];
}

// Selector 0 gives null, 1 the made-up record, and the other 254 values a live handle, so most
// calls get past the handle check.
HpidRecord *PickHpid(State &s, fuzz::Reader &r) {
    uint8_t sel = r.u8();
    if (sel == 0) return nullptr;
    if (sel == 1) {
        // The wide form reaches values far above 65535, the last ProcID; the narrow form stays
        // within 0 to 255.
        s.fake.ProcID = r.u8() % 2 ? r.u32() : r.u8();
        return &s.fake;
    }
    return PickAny(s, r)->hpid;
}

// Selectors 0, 1 and 2 give ProcID 0, an arbitrary 32-bit value and the upper limit 65535; from 3
// on the ID belongs to a live processor.
uint32_t PickProcID(State &s, fuzz::Reader &r) {
    uint8_t sel = r.u8();
    if (sel < 3) return sel == 0 ? 0 : sel == 1 ? r.u32() : 65535;
    return PickAny(s, r)->id;
}

// A text for a name: null, empty, or printable bytes of the input.
const char *PickText(State &s, fuzz::Reader &r) {
    uint8_t sel = r.u8();
    if (sel == 0) return nullptr;
    std::vector<uint8_t> bytes = r.chunk();
    std::string text(bytes.begin(), bytes.end());
    // Zero bytes are taken out so that the C string does not end before the stored text does. An
    // empty chunk, or one of zero bytes only, becomes the empty name.
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
    // The returned pointer leads into the stored string, so s.texts must not reallocate while the
    // input runs; a short string keeps its characters inside the object and would move with it.
    s.texts.push_back(text);
    return s.texts.back().c_str();
}

// A record path inside the world's directory: a plain name, or one longer than
// the 259 characters a path may have.
const char *PickPath(State &s, fuzz::Reader &r) {
    uint8_t sel = r.u8();
    if (sel == 0) return nullptr;
    if (sel == 1) return "";
    std::string name;
    // Dots and slashes become 'x' too, so the name cannot lead out of the world's directory:
    // "../a" turns into "xxxa".
    for (uint8_t c : r.chunk()) name += static_cast<char>(std::isalnum(c) ? c : 'x');
    // The 300 added characters alone exceed the limit, whatever the directory and the chunk
    // contribute.
    if (sel == 2) name.append(300, 'y');
    s.texts.push_back(s.world->directory + "/" + name);
    return s.texts.back().c_str();
}

// The selector is read before the list is checked, so a pick uses up one byte whether or not a
// channel is open. 0xFF gives null even when there are channels; with three open, byte 7 picks
// index 1.
void *PickChannel(State &s, fuzz::Reader &r) {
    uint8_t sel = r.u8();
    if (s.channels.empty() || sel == 0xFF) return nullptr;
    return s.channels[sel % s.channels.size()];
}

// A token the driver holds, taken out of its list, or null; or (0xFE) one
// already given back, which the server refuses (records of tokens are never
// freed, so this is always safe to pass).
MessageToken *TakeToken(State &s, fuzz::Reader &r) {
    uint8_t sel = r.u8();
    if (sel == 0xFE && !s.ended.empty()) return s.ended[r.u8() % s.ended.size()];
    if (s.tokens.empty() || sel == 0xFF) return nullptr;
    size_t i = sel % s.tokens.size();
    MessageToken *tok = s.tokens[i];
    s.tokens.erase(s.tokens.begin() + static_cast<long>(i));
    if (s.ended.size() < 32) s.ended.push_back(tok);
    return tok;
}

// KeepsRegistriesAlive: the first fixed processor is never unregistered. The
// KOBU_Quit that finds no instance left drops every channel record, which
// would leave the channel handles this input holds dangling; a host holding
// handles never does that.

SimDriver *SimOfProcID(State &s, uint32_t id) {
    // Covers fixed and extra processors; null means that no processor of this process's world or
    // this input has the ID, as with most fuzzed values.
    for (fuzz::Proc *p : AllProcs(s)) {
        if (p->id == id) return p->sim;
    }
    return nullptr;
}

// Builds a registration record of ten words, either the legacy pair or a versioned form, and
// registers it for a picked ProcID. The context word is a live driver in every case, since the
// callback may be called with it later.
void Register(State &s, fuzz::Reader &r) {
    uint32_t id = PickProcID(s, r);
    if (id == s.world->procs[0].id) return;  // see KeepsRegistriesAlive
    // The driver of the processor registers it; a ProcID without one of ours
    // gets the first fixed driver, which lives as long as the process.
    SimDriver *driver = SimOfProcID(s, id);
    if (driver == nullptr) driver = s.world->procs[0].sim;
    uintptr_t callback = r.u8() == 0 ? 0 : reinterpret_cast<uintptr_t>(&SimRequestCallback);
    uintptr_t context = reinterpret_cast<uintptr_t>(driver);
    // The words start at zero, so the legacy form, which fills only two, leaves no undefined
    // values behind it.
    uintptr_t words[10] = {};
    switch (r.u8() % 4) {
        case 0: words[0] = callback; words[1] = context; break;  // legacy
        default: {
            // Versions 1 to 3. All ten words are filled whatever the version, so the older forms
            // are also tried with data in the later words.
            words[0] = 1 + r.u8() % 3;
            words[1] = callback;
            words[2] = context;
            words[3] = r.u32();
            words[4] = r.u32();
            words[5] = r.flag() ? reinterpret_cast<uintptr_t>(&SimFetchCompletion) : 0;
            words[6] = r.flag() ? reinterpret_cast<uintptr_t>(&SimReleaseCompletion) : 0;
            words[7] = r.u32();
            words[8] = reinterpret_cast<uintptr_t>(PickText(s, r));
            words[9] = reinterpret_cast<uintptr_t>(PickText(s, r));
            if (words[0] == 3 && r.flag()) {  // mostly in range, so the family parameters vary
                // Words 3, 4 and 7 are the processor family, the byte order and the driver type.
                // The ranges 0 to 5, 0 to 2 and 0 to 3 replace the 32-bit values drawn above.
                words[3] = r.u8() % 6;
                words[4] = r.u8() % 3;
                words[7] = r.u8() % 4;
            }
            break;
        }
    }
    ProcInstance *inst = KOBU_Register(r.u8() == 0 ? nullptr : words, id);
    // The driver keeps what the server answered; a failed registration of a
    // registered processor releases its instance.
    if (SimDriver *sim = SimOfProcID(s, id)) sim->instance = inst;
}

// Nested calls run one level deep: a callback made from inside a nested call
// does nothing more.
int gCallbackDepth = 0;

// Unregisters a processor read from r (never the first: see
// KeepsRegistriesAlive) and tells its simulated driver so.
void UnregisterOne(State &s, fuzz::Reader &r) {
    uint32_t id = PickProcID(s, r);
    if (id == s.world->procs[0].id) return;
    KOBU_Unregister(id);
    if (SimDriver *sim = SimOfProcID(s, id)) sim->instance = nullptr;
}

// One call a driver makes from inside one of its callbacks, read from r.
void CallBackIn(State &s, fuzz::Reader &r) {
    uint32_t noOutput = 0;
    switch (r.u8() % 8) {
        case 0: KOBU_Process_Data_Queue(PickProcID(s, r)); break;
        case 1: KOBU_OnEvent(PickHpid(s, r), KOBU_EVENT_RESET); break;
        case 2: Register(s, r); break;
        case 3: UnregisterOne(s, r); break;
        case 4: {
            std::vector<uint8_t> input = r.chunk();
            KOBU_Command(PickHpid(s, r), static_cast<int32_t>(r.u8() % 8), input.empty() ? nullptr : input.data(),
                         static_cast<uint32_t>(input.size()), nullptr, &noOutput);
            break;
        }
        case 5: {
            fuzz::Proc *p = PickAny(s, r);
            std::vector<uint8_t> body = r.chunk();
            uint32_t chan = fuzz::PickAddress(r.u8());
            if (chan == 1) fuzz::BoundReadRequestBody(body.data(), body.size());
            SimSendMessage(p->sim, chan, body.data(), body.size(), r.u8());
            break;
        }
        case 6: {
            std::vector<uint8_t> bytes = r.chunk();
            fuzz::BoundFramedReadRequests(bytes);
            if (!bytes.empty()) KOBU_Process_Buffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
            break;
        }
        default:
            if (r.flag()) {
                KOBU_End_Message(TakeToken(s, r), PickProcID(s, r));
            } else {
                KOBU_discardMsg(TakeToken(s, r));
            }
            break;
    }
}

// The bytes of the nested calls a scripted sim makes, used up front to back.
struct CallbackScript {
    std::vector<uint8_t> bytes;
    size_t at = 0;
};

// Runs the next nested call of the script, unless it is used up or a nested
// call is running already.
void RunScript(State &s, CallbackScript &script) {
    // The names stay where they are (see LLVMFuzzerTestOneInput): no more once the reserve is near.
    if (gCallbackDepth > 0 || script.at >= script.bytes.size() || s.texts.size() >= 1000) return;
    gCallbackDepth++;
    fuzz::Reader nested(script.bytes.data() + script.at, script.bytes.size() - script.at);
    CallBackIn(s, nested);
    script.at = script.bytes.size() - nested.left();
    gCallbackDepth--;
}

// Scripts p's sim to call back in from inside every request of one code (or
// of any code), or from inside its completion callbacks.
void ScriptCallbacks(State &s, fuzz::Proc *p, fuzz::Reader &r) {
    uint8_t trigger = r.u8();
    auto script = std::make_shared<CallbackScript>();
    script->bytes = r.chunk();
    State *state = &s;
    if (trigger % 4 == 0) {
        p->sim->duringCompletion = [state, script](bool) { RunScript(*state, *script); };
        return;
    }
    int32_t code = trigger % 2 ? -1 : static_cast<int32_t>(trigger % 66);
    p->sim->duringRequest = [state, script, code](int32_t c) {
        if (code < 0 || c == code) RunScript(*state, *script);
    };
}

// The sims stop calling back before the input's state goes.
void ForgetCallbacks(State &s) {
    for (fuzz::Proc *p : AllProcs(s)) {
        p->sim->duringRequest = nullptr;
        p->sim->duringCompletion = nullptr;
    }
}

void Step(State &s, fuzz::Reader &r) {
    uint32_t value = 0, other = 0, third = 0, fourth = 0;
    int32_t signedValue = 0, signedOther = 0;
    switch (r.u8() % 40) {
        case 0:
            if (s.world->extraInits < kExtraInitLimit) {
                HpidRecord *hpid = nullptr;
                HpidRecord *entry = nullptr;
                s.world->extraInits++;
                if (KOBU_Init(PickText(s, r), PickText(s, r), &hpid, r.flag() ? &entry : nullptr) == 0 && hpid) {
                    SimDriver *sim = SimCreate(hpid, SimConfigFor(r.u8() % 5, r.u8() % 2, r.u8() % 3));
                    sim->requestLogLimit = 1u << 16;
                    s.extra.push_back(fuzz::Proc{hpid, sim, SimProcID(sim), 0, 0, 0});
                    if (r.flag()) SimRegister(sim);
                }
            }
            break;
        case 1:
            if (!s.extra.empty()) {
                size_t i = r.u8() % s.extra.size();
                // Out of the list first, so that no scripted callback of
                // another sim registers it again meanwhile.
                fuzz::Proc gone = s.extra[i];
                s.extra.erase(s.extra.begin() + static_cast<long>(i));
                KOBU_Unregister(gone.id);  // the driver detaches before the host gives the handle back
                KOBU_Quit(gone.hpid);
                SimDestroy(gone.sim);
            }
            break;
        case 2: Register(s, r); break;
        case 3: UnregisterOne(s, r); break;
        case 4: KOBU_Enable(PickHpid(s, r)); break;
        case 5: KOBU_Disable(PickHpid(s, r)); break;
        case 6: KOBU_IsEnabled(PickHpid(s, r)); KOBU_IsKOBUConfigurable(PickHpid(s, r)); break;
        case 7: KOBU_OnEvent(PickHpid(s, r), static_cast<int32_t>(r.u8() % 8) - 1); break;
        case 8: {
            uint32_t msize = r.flag() ? r.u16() % 1100 : r.u32();
            MessageToken *back = TakeToken(s, r);
            MessageToken *tok = KOBU_Start_Message(msize, back, PickProcID(s, r));
            if (tok) s.tokens.push_back(tok);
            break;
        }
        case 9: {
            MessageToken *tok = s.tokens.empty() ? nullptr : s.tokens[r.u8() % s.tokens.size()];
            std::vector<uint8_t> bytes = r.chunk();
            KOBU_Data_Received(bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()), tok,
                               PickProcID(s, r));
            break;
        }
        case 10: KOBU_End_Message(TakeToken(s, r), PickProcID(s, r)); break;
        case 11: KOBU_discardMsg(TakeToken(s, r)); break;
        case 12: {
            std::vector<uint8_t> bytes = r.chunk();
            fuzz::BoundFramedReadRequests(bytes);
            std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
            if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
            KOBU_Process_Buffer(r.u8() == 0 ? nullptr : copy.get(), static_cast<uint32_t>(bytes.size()));
            break;
        }
        case 13: KOBU_Process_Data_Queue(PickProcID(s, r)); break;
        case 14: {
            HpidRecord *hpid = PickHpid(s, r);
            uint32_t type = r.u8() % 4 == 0 ? r.u32() : r.u8() % 2;
            const char *name = PickText(s, r);
            uint32_t address = fuzz::PickAddress(r.u8());
            uint32_t endian = r.u8() % 4 == 0 ? r.u32() : r.u8() % 2;
            void *channel = nullptr;
            bool noOut = r.u8() == 0;
            if (KOBU_OpenChannel(hpid, type, name, address, noOut ? nullptr : &channel, endian) == 0 && channel &&
                std::find(s.channels.begin(), s.channels.end(), channel) == s.channels.end()) {
                s.channels.push_back(channel);
            }
            break;
        }
        case 15: {
            uint8_t sel = r.u8();
            if (s.channels.empty() || sel == 0xFF) {
                KOBU_CloseChannel(nullptr);
            } else {
                size_t i = sel % s.channels.size();
                KOBU_CloseChannel(s.channels[i]);
                s.channels.erase(s.channels.begin() + static_cast<long>(i));
            }
            break;
        }
        case 16: KOBU_EnableChannel(PickHpid(s, r), r.u32(), r.flag() ? r.u32() : r.u16()); break;
        case 17: KOBU_DisableChannel(PickHpid(s, r), r.u32(), r.flag() ? r.u32() : r.u16()); break;
        case 18: KOBU_ChannelStatus(PickHpid(s, r), r.u32(), r.u16(), r.flag() ? &value : nullptr); break;
        case 19: {
            uint8_t buffer[1500];
            int32_t want = static_cast<int32_t>(r.u16() % sizeof buffer);
            if (r.u8() == 0) want = -want - 1;
            bool noCount = r.u8() == 0;
            KOBU_Read(PickChannel(s, r), want, buffer, noCount ? nullptr : &signedValue);
            break;
        }
        case 20: KOBU_SeekMessage(PickChannel(s, r), static_cast<int32_t>(r.u32())); break;
        case 21: KOBU_SeekData(PickChannel(s, r), static_cast<int32_t>(r.u32()), static_cast<int32_t>(r.u32())); break;
        case 22: KOBU_GetNumMsgs(PickChannel(s, r), r.flag() ? &value : nullptr); break;
        case 23: KOBU_Rewind(PickChannel(s, r)); KOBU_GotoNextMsg(PickChannel(s, r)); break;
        case 24: {
            void *ch = PickChannel(s, r);
            KOBU_GetMsgLength(ch, r.flag() ? &value : nullptr);
            KOBU_GetMsgNumber(ch, r.flag() ? &value : nullptr);
            KOBU_GetMsgChannel(ch, r.flag() ? &value : nullptr, r.flag() ? &other : nullptr);
            break;
        }
        case 25: KOBU_ResetChannel(PickChannel(s, r)); break;
        case 26: {
            std::vector<uint8_t> bytes = r.chunk();
            int32_t n = static_cast<int32_t>(bytes.size());
            if (r.u8() == 0) n = -n - 1;
            bool noCount = r.u8() == 0;
            KOBU_Write(PickChannel(s, r), n, bytes.data(), noCount ? nullptr : &signedValue);
            break;
        }
        case 27: KOBU_Write_Status(PickChannel(s, r), r.flag() ? &signedValue : nullptr); break;
        case 28: KOBU_Flush(PickChannel(s, r)); break;
        case 29: {
            uint32_t openMode = r.u8() % 8;
            if (openMode == 3) openMode = 2;  // mode 3 would configure the shared trace settings
            KOBU_SetLogFileConfig(PickHpid(s, r), PickPath(s, r), static_cast<int32_t>(r.u32()), r.u8() % 2,
                                  openMode);
            break;
        }
        case 30: {
            const char *path = nullptr;
            KOBU_GetLogFileConfig(PickHpid(s, r), &path, &signedValue, &value, &other);
            break;
        }
        case 31: {
            uint8_t sel = r.u8() % 3;
            if (sel == 0) KOBU_Erase();
            if (sel == 1) KOBU_EraseLogFile();
            if (sel == 2) KOBU_Record();
            break;
        }
        case 32:
            KOBU_TestErr();
            KOBU_GetErrCount();
            if (r.flag()) KOBU_GetErrStr();
            break;
        case 33: {
            char name[300];
            uint32_t length = r.u16() % sizeof name;
            KOBU_traceGetEnable();
            KOBU_traceGetName(r.flag() ? name : nullptr, r.flag() ? &length : nullptr);
            length = r.u16() % sizeof name;
            KOBU_traceEnumMasks(r.u8() % 40, r.flag() ? &value : nullptr, r.flag() ? name : nullptr,
                                r.flag() ? &length : nullptr);
            KOBU_traceGetMask();
            break;
        }
        case 34: {
            HpidRecord *hpid = PickHpid(s, r);
            int32_t bsize = r.flag() ? static_cast<int32_t>(r.u16() % 4096) : static_cast<int32_t>(r.u32());
            if (bsize > 8192) bsize = 8192;  // the host's own choice; keep the pool small
            int32_t count = static_cast<int32_t>(r.u8() % 40) - 2;
            KOBU_SetMainBufferConfig(hpid, bsize, count, r.u8() % 4 == 0 ? r.u32() : r.u8() % 2);
            KOBU_GetMainBufferConfig(hpid, &value, &other, &third);
            break;
        }
        case 35:
            KOBU_SetChannelBufferConfig(PickHpid(s, r), static_cast<int32_t>(r.u32()), 0);
            KOBU_GetChannelBufferConfig(PickHpid(s, r), &signedValue, &signedOther);
            KOBU_GetCapabilities(r.flag() ? &fourth : nullptr);
            KOBU_IsFlowHalted();
            break;
        case 36: {
            HpidRecord *hpid = PickHpid(s, r);
            KOBU_EmulatorCapabilities(hpid);
            KOBU_InternalTest(hpid);
            KOBU_Target2HostTest(hpid);
            KOBU_Host2TargetTest(hpid);
            KOBU_GetTestResult(hpid);
            KOBU_GetRev();
            break;
        }
        case 37: {
            std::vector<uint8_t> input = r.chunk();
            uint8_t output[64];
            uint32_t outputLength = r.u8() % (sizeof output + 1);
            int32_t code = static_cast<int32_t>(r.u8() % 36) - 2;
            KOBU_Command(PickHpid(s, r), code, input.empty() ? nullptr : input.data(),
                         static_cast<uint32_t>(input.size()), r.flag() ? output : nullptr,
                         r.u8() == 0 ? nullptr : &outputLength);
            break;
        }
        case 38: {
            fuzz::Proc *p = PickAny(s, r);
            SimFailNext(p->sim, static_cast<int32_t>(r.u8() % 66), r.u8() % 4, static_cast<int32_t>(r.u32() | 1));
            SimSetTransferStatus(p->sim, r.u8() & 3);
            if (r.flag()) SimQueueCompletion(p->sim, r.u32());
            if (r.flag()) ScriptCallbacks(s, p, r);
            break;
        }
        default: {
            fuzz::Proc *p = PickAny(s, r);
            std::vector<uint8_t> body = r.chunk();
            uint32_t chan = fuzz::PickAddress(r.u8());
            if (chan == 1) fuzz::BoundReadRequestBody(body.data(), body.size());
            SimSendMessage(p->sim, chan, body.data(), body.size(), r.u8());
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::World &world = fuzz::TheWorld(fuzz::Mode::Memory);
    State s;
    s.world = &world;
    s.fake = HpidRecord{};
    s.texts.reserve(1024);  // names stay where they are while the server may hold them
    fuzz::Reader r(data, size);
    for (int steps = 0; !r.empty() && steps < 256 && s.texts.size() < 1000; ++steps) Step(s, r);

    ForgetCallbacks(s);
    for (MessageToken *tok : s.tokens) KOBU_discardMsg(tok);
    for (void *ch : s.channels) KOBU_CloseChannel(ch);
    for (fuzz::Proc &p : s.extra) {
        KOBU_Unregister(p.id);
        KOBU_Quit(p.hpid);
        SimDestroy(p.sim);
    }
    fuzz::WorldReset(world);
    return 0;
}
