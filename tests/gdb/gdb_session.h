// gdb_session.h - a debugger host and host application on the GDB driver, for the tests.
//
// One processor from KOBU_Init, the driver attached to a GDB server, memory
// mode, the processor enabled, and helpers that poll while they collect
// the messages of input channels.
#ifndef KOBU_TESTS_GDB_SESSION_H
#define KOBU_TESTS_GDB_SESSION_H

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kobu.h"
#include "kobu_gdb.h"
#include "support/handles.h"

struct GdbSession {
    HpidRecord *hpid = nullptr;
    KOBU_GdbDriver *driver = nullptr;
    KOBU_GdbOptions options{};
    int resetsSeen = 0;
    std::map<std::string, void *> channels;      // by name
    std::map<std::string, uint32_t> addresses;   // by name
    std::string error;

    GdbSession() { KOBU_GdbDefaults(&options); }
    GdbSession(const GdbSession &) = delete;
    GdbSession &operator=(const GdbSession &) = delete;
    ~GdbSession() { End(); }

    // A target reset seen by the driver is passed on as a debugger host does.
    static void OnEvent(KOBU_GdbDriver *, int32_t event, void *context) {
        GdbSession *s = (GdbSession *)context;
        if (event == KOBU_GDB_EVENT_RESET) {
            ++s->resetsSeen;
            KOBU_OnEvent(s->hpid, KOBU_EVENT_RESET);
        }
    }

    // Attaches, configures memory mode with main buffers of mainBuffer bytes,
    // enables the processor and opens every channel of the control block.
    bool Start(const std::string &address, uint32_t mainBuffer = 2048) {
        HpidRecord *entry = nullptr;
        if (KOBU_Init("gdb board", "gdb cpu", &hpid, &entry) != 0) return Fail("KOBU_Init");
        test_support::KeepHandle(hpid);
        options.onEvent = OnEvent;
        options.context = this;
        if (KOBU_GdbAttach(hpid, address.c_str(), &options, &driver) != 0)
            return Fail(std::string("attach: ") + KOBU_GdbLastError());
        if (KOBU_SetMainBufferConfig(hpid, (int32_t)mainBuffer, 8, 1) != 0) return Fail("main buffers");
        if (KOBU_Enable(hpid) != 0) return Fail("enable");
        uint32_t count = 0;
        KOBU_GdbChannelCount(driver, &count);
        for (uint32_t i = 0; i < count; ++i) {
            KOBU_GdbChannel ch;
            KOBU_GdbChannelAt(driver, i, &ch);
            void *handle = nullptr;
            uint32_t type = ch.direction ? KOBU_CHANNEL_OUTPUT : KOBU_CHANNEL_INPUT;
            if (KOBU_OpenChannel(hpid, type, ch.name, ch.address, &handle, options.endian) != 0)
                return Fail(std::string("open ") + ch.name);
            channels[ch.name] = handle;
            addresses[ch.name] = ch.address;
        }
        return true;
    }

    bool Fail(const std::string &what) {
        error = what;
        return false;
    }

    void End() {
        if (driver) KOBU_GdbDetach(driver);
        driver = nullptr;
    }

    int32_t Poll(int timeoutMs = 2) { return KOBU_GdbPoll(driver, timeoutMs); }

    // Every whole message waiting in a channel, appended to out.
    static void TakeMessages(void *channel, std::vector<std::vector<uint8_t>> *out) {
        uint32_t length = 0;
        while (KOBU_GetMsgLength(channel, &length) == 0) {
            std::vector<uint8_t> m(length);
            int32_t got = 0;
            if (length && KOBU_Read(channel, (int32_t)length, m.data(), &got) != 0) break;
            out->push_back(std::move(m));
        }
    }

    // Polls until done() holds or the time is up; false on time-out or a lost driver.
    bool PollUntil(const std::function<bool()> &done, int seconds = 20) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            if (Poll() == KOBU_GDB_EGONE) return Fail(std::string("driver gone: ") + KOBU_GdbError(driver));
        }
        return done();
    }

    // Collects the messages of the named input channels while polling until
    // done() holds.
    bool Collect(const std::vector<std::string> &names, std::map<std::string, std::vector<std::vector<uint8_t>>> *got,
                 const std::function<bool()> &done, int seconds = 20) {
        return PollUntil(
            [&] {
                for (const auto &n : names) TakeMessages(channels[n], &(*got)[n]);
                return done();
            },
            seconds);
    }

    // Reads one word of target memory through the driver (0 on failure).
    uint32_t Word(uint32_t address) {
        uint32_t v = 0;
        KOBU_GdbReadMemory(driver, address, &v, 4);
        return v;
    }
    void SetWord(uint32_t address, uint32_t value) { KOBU_GdbWriteMemory(driver, address, &value, 4); }

    // Every reason waiting in the error queue.
    static std::vector<std::string> DrainErrors() {
        std::vector<std::string> e;
        while (const char *s = KOBU_GetErrStr()) e.push_back(s);
        return e;
    }
};

#endif
