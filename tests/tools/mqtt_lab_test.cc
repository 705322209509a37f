// kobu-log record-mqtt's parsing of what a broker hands over, and its bookkeeping of channels, ProcIDs and sequence numbers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/mqtt_lab.h"

using namespace kobulog;

namespace {

// Checks the path from a broker's message to the bookkeeping: a topic is sorted into a kind and a
// channel key, info text is parsed into a ChannelInfo, and data messages are decoded against that
// info. The Lab tests then call LabLearnInfo first, because it creates the channel that
// LabFindChannel looks up by key and LabAcceptSeq counts on. Several parser tests put a marker in
// the output before passing bad input and expect it to be there after the refusal. The helpers
// build matching inputs, so that a case can spoil one part at a time.
const char kInfo[] =
    R"({"board":"b1","processor":1,"channel":"counter","address":"0x00001000","direction":"up","format":"framed","session":"5f0c2a9e11d34b07"})";

// Passes the length separately, so the parser is given exactly the bytes of text, the empty string
// included.
bool Info(const std::string &text, ChannelInfo *info, std::string *problem) {
    return ParseChannelInfo(reinterpret_cast<const uint8_t *>(text.data()), text.size(), info, problem);
}

// kInfo with one member's text replaced: Member("format", "\"raw\"").
std::string Member(const std::string &name, const std::string &value) {
    // The name must be a member of kInfo, as the result of find is used unchecked.
    std::string text = kInfo;
    size_t at = text.find("\"" + name + "\":");
    // The 3 skips the two quotes around the name and the colon, so start is the first character of
    // the value.
    size_t start = at + name.size() + 3;
    // For a quoted value the search starts at its closing quote, so a comma or brace inside the
    // string could not end it early. For session, the last member, the closing brace is what is
    // found.
    size_t end = text.find_first_of(",}", text[start] == '"' ? text.find('"', start + 1) : start);
    return text.substr(0, start) + value + text.substr(end);
}

// Builds a framed message with a 16-byte little-endian prefix: seq at byte 0, count at 8,
// processor at 10, channel address at 12, then the payload. The count is the caller's and is not
// worked out here, so a case can make it disagree with the payload. A correct count is the payload
// length plus 8, for example 12 for "abcd".
std::vector<uint8_t> Framed(uint64_t seq, uint16_t count, uint16_t proc, uint32_t chan, const std::string &payload) {
    std::vector<uint8_t> m(16);
    for (int i = 0; i < 8; ++i) m[i] = static_cast<uint8_t>(seq >> (8 * i));
    m[8] = static_cast<uint8_t>(count), m[9] = static_cast<uint8_t>(count >> 8);
    m[10] = static_cast<uint8_t>(proc), m[11] = static_cast<uint8_t>(proc >> 8);
    for (int i = 0; i < 4; ++i) m[12 + i] = static_cast<uint8_t>(chan >> (8 * i));
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// Leaves the direction at its default, which the side table tests expect to read as up. Every
// channel gets address 0x1000 unless the test changes it, so channels are told apart by their
// names and processor.
ChannelInfo Channel(const std::string &board, uint32_t processor, const std::string &name, bool framed = true,
                    const std::string &session = "0123456789abcdef") {
    ChannelInfo c;
    c.board = board;
    c.processor = processor;
    c.channel = name;
    c.address = 0x1000;
    c.framed = framed;
    c.session = session;
    return c;
}

// Builds the info topic that belongs to c, with the names sanitised as InfoMatchesTopic expects.
// It suits only channels with a name: an empty one would give the level "_", but such a channel's
// topic carries its address.
TopicParts TopicOf(const ChannelInfo &c) {
    return ClassifyTopic("lab", "lab/" + SanitiseLevel(c.board) + "/" + std::to_string(c.processor) + "/" +
                                    SanitiseLevel(c.channel) + "/info");
}

}  // namespace

// Without a port the scheme decides: 1883 for mqtt and 8883 for mqtts. The brackets of an IPv6
// host are needed to tell its colons from the port's, and are not part of the host.
TEST(MqttUrl, TakesTheTwoSchemesAndRefusesTheRest) {
    struct Case {
        const char *url;
        bool tls;
        const char *host;
        int port;
        const char *prefix;
    } good[] = {
        {"mqtt://127.0.0.1/lab", false, "127.0.0.1", 1883, "lab"},
        {"mqtts://broker.example/lab/bench3", true, "broker.example", 8883, "lab/bench3"},
        {"mqtt://h:1884/a", false, "h", 1884, "a"},
        {"mqtt://[::1]:65535/a", false, "::1", 65535, "a"},
        {"mqtt://[::1]/a", false, "::1", 1883, "a"},
    };
    for (const Case &c : good) {
        MqttUrl url;
        std::string problem;
        ASSERT_TRUE(ParseMqttUrl(c.url, &url, &problem)) << c.url << ": " << problem;
        EXPECT_EQ(url.tls, c.tls) << c.url;
        EXPECT_EQ(url.host, c.host) << c.url;
        EXPECT_EQ(url.port, c.port) << c.url;
        EXPECT_EQ(url.prefix, c.prefix) << c.url;
    }
    // In order: a foreign scheme, no host, ports that are 0, past 65535, empty or not a number, no
    // prefix, wildcards in the prefix, empty levels in the prefix, and brackets left open or
    // followed by stray text.
    const char *bad[] = {"http://h/a",   "mqtt:///a",    "mqtt://h:0/a",   "mqtt://h:65536/a", "mqtt://h:/a",
                         "mqtt://h:12x/a", "mqtt://h",   "mqtt://h/",      "mqtt://h/a/+",     "mqtt://h/a#",
                         "mqtt://h/a//b", "mqtt://h/a/", "mqtt://[::1/a",  "mqtt://[::1]x/a"};
    for (const char *text : bad) {
        MqttUrl url;
        // The marker shows that a refused URL leaves the caller's struct alone.
        url.host = "unchanged";
        std::string problem;
        EXPECT_FALSE(ParseMqttUrl(text, &url, &problem)) << text;
        EXPECT_EQ(url.host, "unchanged") << text;
        EXPECT_NE(problem.find("URL"), std::string::npos) << text;
    }
}

TEST(MqttCredentials, FileFirstLineOwnerOnlyElseTheEnvironment) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char dir[] = "/tmp/kobu-creds-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/auth";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The first colon splits user from password, so the password keeps its own colon and its
    // space. The second line must be ignored.
    fputs("lab-user:pa:ss word\nsecond line\n", f);
    fclose(f);
    MqttCredentials c;
    std::string problem;
    // Group read permission is enough for a refusal. The mode is set explicitly because the one
    // fopen gives depends on the umask.
    chmod(path.c_str(), 0640);
    EXPECT_FALSE(LoadMqttCredentials(path.c_str(), &c, &problem));
    EXPECT_NE(problem.find(path), std::string::npos) << problem;
    EXPECT_FALSE(c.given);
    chmod(path.c_str(), 0600);
    ASSERT_TRUE(LoadMqttCredentials(path.c_str(), &c, &problem)) << problem;
    EXPECT_TRUE(c.given);
    EXPECT_EQ(c.user, "lab-user");
    EXPECT_EQ(c.password, "pa:ss word");
    // Reopening an existing file keeps its mode of 0600, so the refusal below comes from the
    // missing colon and not from the permissions.
    f = fopen(path.c_str(), "w");
    fputs("no colon here\n", f);
    fclose(f);
    EXPECT_FALSE(LoadMqttCredentials(path.c_str(), &c, &problem));
    EXPECT_FALSE(LoadMqttCredentials((std::string(dir) + "/missing").c_str(), &c, &problem));
    unlink(path.c_str());
    rmdir(dir);

    // A null path selects the environment. These variables belong to the whole process, not just
    // to this test.
    setenv("KOBU_MQTT_USER", "env-user", 1);
    setenv("KOBU_MQTT_PASSWORD", "env-pass", 1);
    MqttCredentials e;
    ASSERT_TRUE(LoadMqttCredentials(nullptr, &e, &problem));
    EXPECT_TRUE(e.given);
    EXPECT_EQ(e.user, "env-user");
    EXPECT_EQ(e.password, "env-pass");
    // The password is still set at this point. Without a user the load succeeds all the same, but
    // reports that no credentials were given.
    unsetenv("KOBU_MQTT_USER");
    MqttCredentials none;
    ASSERT_TRUE(LoadMqttCredentials(nullptr, &none, &problem));
    EXPECT_FALSE(none.given);
}

// The number of levels after the prefix decides first: two for a status, three for data, four for
// info or to-target. That is why a channel may itself be called "info" or "status" without being
// mistaken for one. The prefix must match as a whole level, so "labx" is not "lab".
TEST(MqttTopics, SortsEveryKindAndNothingElse) {
    struct Case {
        const char *topic;
        TopicKind kind;
        const char *key;
    } cases[] = {
        {"lab/b1/status", TopicKind::kStatus, ""},
        {"lab/b1/1/counter", TopicKind::kData, "b1/1/counter"},
        {"lab/b1/1/counter/info", TopicKind::kInfo, "b1/1/counter"},
        {"lab/b1/1/echo-in/to-target", TopicKind::kToTarget, "b1/1/echo-in"},
        {"lab/b1/1/info", TopicKind::kData, "b1/1/info"},      // a channel named "info"
        {"lab/b1/1/status", TopicKind::kData, "b1/1/status"},  // and one named "status"
        {"lab/b1/1/counter/other", TopicKind::kOther, ""},
        {"lab/b1/1/counter/info/x", TopicKind::kOther, ""},
        {"lab/b1", TopicKind::kOther, ""},
        {"lab/b1/1", TopicKind::kOther, ""},
        {"lab//1/counter", TopicKind::kOther, ""},
        {"labx/b1/1/counter", TopicKind::kOther, ""},
        {"other/b1/1/counter", TopicKind::kOther, ""},
        {"lab", TopicKind::kOther, ""},
    };
    for (const Case &c : cases) {
        TopicParts t = ClassifyTopic("lab", c.topic);
        EXPECT_EQ(t.kind, c.kind) << c.topic;
        // Only kinds that name a channel have a key to compare.
        if (c.kind != TopicKind::kStatus && c.kind != TopicKind::kOther) {
            EXPECT_EQ(t.key, c.key) << c.topic;
        }
    }
    // The prefix may have several levels of its own, and none of them ends up in the key.
    EXPECT_EQ(ClassifyTopic("lab/bench3", "lab/bench3/b1/2/sine").key, "b1/2/sine");
    EXPECT_EQ(SanitiseLevel("a/b+c#d"), "a_b_c_d");
    // The explicit length of 6 keeps the zero byte and the z after it, which a plain C string
    // would lose. Tab, 0x7f and zero each become one underscore.
    EXPECT_EQ(SanitiseLevel(std::string("t\tn\x7f\0z", 6)), "t_n__z");
    // An empty name still needs a character, since a topic with an empty level is sorted as
    // kOther.
    EXPECT_EQ(SanitiseLevel(""), "_");
    EXPECT_EQ(SanitiseLevel("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(SanitiseLevel("caf\xc3\xa9\xff"), "caf___");  // not UTF-8: every high byte goes
}

TEST(MqttInfo, ParsesTheDesignExampleWithEscapesAndUnknownMembers) {
    ChannelInfo c;
    std::string problem;
    ASSERT_TRUE(Info(kInfo, &c, &problem)) << problem;
    EXPECT_EQ(c.board, "b1");
    EXPECT_EQ(c.processor, 1u);
    EXPECT_EQ(c.channel, "counter");
    EXPECT_EQ(c.address, 0x1000u);
    EXPECT_TRUE(c.up);
    EXPECT_TRUE(c.framed);
    EXPECT_EQ(c.session, "5f0c2a9e11d34b07");

    // Dropping the closing brace lets further members be appended. Unknown members are skipped
    // when they are numbers, booleans, nulls or strings; the next test shows that an array is
    // refused.
    std::string text = std::string(kInfo).substr(0, strlen(kInfo) - 1) +
           R"(,"version":1.5e3,"flag":true,"none":null,"note":"x\"y"})";
    ASSERT_TRUE(Info(text, &c, &problem)) << problem;
    // The surrogate pair d83d de00 must be joined into one code point, U+1F600, and come out as
    // four UTF-8 bytes rather than two groups of three.
    ASSERT_TRUE(Info(Member("channel", R"("caf\u00e9 \ud83d\ude00\n\/")"), &c, &problem)) << problem;
    EXPECT_EQ(c.channel, "caf\xc3\xa9 \xf0\x9f\x98\x80\n/");
    // The members come in another order, with the largest address and processor. An empty channel
    // name is allowed here, while an empty board is refused in the next test.
    const char down[] =
        R"({"session":"0000000000000000","format":"raw","direction":"down","address":"0xFFFFFFFF","channel":"",)"
        R"("processor":65535,"board":"b"})";
    ASSERT_TRUE(Info(down, &c, &problem)) << problem;
    EXPECT_EQ(c.address, 0xFFFFFFFFu);
    EXPECT_EQ(c.processor, 65535u);
    EXPECT_EQ(c.channel, "");
    EXPECT_FALSE(c.up);
    EXPECT_FALSE(c.framed);
}

TEST(MqttInfo, RefusesAnythingOffTheFormatAndLeavesTheInfoAsItWas) {
    std::string twice = std::string(kInfo).substr(0, strlen(kInfo) - 1) + R"(,"board":"b2"})";
    std::string nested = std::string(kInfo).substr(0, strlen(kInfo) - 1) + R"(,"extra":[1]})";
    std::string missing = kInfo;
    // Starting one character before "session" also removes the comma. With the brace put back the
    // text is well-formed JSON, so only the missing member can cause the refusal.
    missing.erase(missing.find(R"("session")") - 1);
    missing += "}";
    // The processor must be a plain decimal up to 65535, with no sign, fraction or leading zero.
    // The address needs 0x and exactly eight hex digits, the session sixteen lower-case ones.
    // "down" fails because kInfo is framed; the raw example above is accepted with it. In the last
    // case the name alone fills kMaxInfoBytes, so the whole message is over the limit.
    const std::string cases[] = {
        "", "[]", "\"text\"", R"({"board":"b1")", std::string(kInfo) + "x", twice, nested, missing,
        Member("processor", R"("1")"), Member("processor", "-1"), Member("processor", "65536"),
        Member("processor", "1.0"), Member("processor", "01"), Member("board", "7"), Member("board", R"("")"),
        Member("address", R"("0x1000")"), Member("address", R"("001000abcd")"), Member("address", R"("0x0000100g")"),
        Member("direction", R"("sideways")"), Member("direction", R"("down")"), Member("format", R"("cooked")"),
        Member("session", R"("5F0C2A9E11D34B07")"), Member("session", R"("5f0c")"),
        Member("channel", R"("a\u0000b")"), Member("channel", R"("\ud83d")"), Member("channel", R"("\q")"),
        Member("channel", "\"a\tb\""), Member("channel", R"({"x":1})"),
        Member("channel", "\"" + std::string(kMaxInfoBytes, 'x') + "\""),
    };
    for (const std::string &text : cases) {
        ChannelInfo c;
        c.board = "unchanged";
        std::string problem;
        EXPECT_FALSE(Info(text, &c, &problem)) << text;
        EXPECT_EQ(c.board, "unchanged") << text;
        EXPECT_FALSE(problem.empty()) << text;
    }
}

TEST(MqttInfo, MustNameTheChannelOfItsTopic) {
    ChannelInfo c = Channel("bench/1", 2, "adc+0");
    // The info carries the real names and the topic the sanitised ones, so "bench/1" has to match
    // the level bench_1.
    EXPECT_TRUE(InfoMatchesTopic(c, ClassifyTopic("lab", "lab/bench_1/2/adc_0/info")));
    EXPECT_FALSE(InfoMatchesTopic(c, ClassifyTopic("lab", "lab/bench_1/3/adc_0/info")));
    EXPECT_FALSE(InfoMatchesTopic(c, ClassifyTopic("lab", "lab/bench_2/2/adc_0/info")));
    c.channel = "";  // no name: the address is the level
    EXPECT_TRUE(InfoMatchesTopic(c, ClassifyTopic("lab", "lab/bench_1/2/0x00001000/info")));
    // "_" is what SanitiseLevel makes of an empty name, yet it must not match: it would be the
    // same for every unnamed channel, while the address tells them apart.
    EXPECT_FALSE(InfoMatchesTopic(c, ClassifyTopic("lab", "lab/bench_1/2/_/info")));
}

// A framed message has its seq in the prefix, so the property may be absent but must agree when
// present. A raw message has only the property, so it must be there and be a whole decimal number
// from 1 to 2^64 - 1. The case with 18446744073709551616 is one past that and must not wrap to 0.
TEST(MqttUpMessage, FramedAndRawAreCheckedBeforeTheyAreTaken) {
    ChannelInfo framed = Channel("b1", 3, "counter");
    ChannelInfo raw = Channel("b1", 3, "log", false);
    struct Case {
        const ChannelInfo *info;
        std::vector<uint8_t> data;
        const char *seq;  // the seq property, or null
        bool ok;
        uint64_t wantSeq;
        size_t wantLength;
    } cases[] = {
        {&framed, Framed(7, 12, 3, 0x1000, "abcd"), "7", true, 7, 4},
        {&framed, Framed(7, 12, 3, 0x1000, "abcd"), nullptr, true, 7, 4},
        {&framed, Framed(1, 8, 3, 0x1000, ""), "1", true, 1, 0},
        {&framed, Framed(7, 13, 3, 0x1000, "abcd"), "7", false, 0, 0},   // count says one byte more
        {&framed, Framed(7, 11, 3, 0x1000, "abcd"), "7", false, 0, 0},   // and one less
        {&framed, Framed(7, 12, 4, 0x1000, "abcd"), "7", false, 0, 0},   // another processor
        {&framed, Framed(7, 12, 3, 0x1004, "abcd"), "7", false, 0, 0},   // another channel
        {&framed, Framed(0, 12, 3, 0x1000, "abcd"), "7", false, 0, 0},   // seq 0
        {&framed, Framed(7, 12, 3, 0x1000, "abcd"), "8", false, 0, 0},   // property and prefix differ
        {&framed, std::vector<uint8_t>(15, 0), nullptr, false, 0, 0},     // shorter than the frame
        {&raw, {'h', 'i'}, "42", true, 42, 2},
        {&raw, {}, "1", true, 1, 0},
        {&raw, std::vector<uint8_t>(kMaxRecordPayload, 1), "2", true, 2, kMaxRecordPayload},
        {&raw, std::vector<uint8_t>(kMaxRecordPayload + 1, 1), "2", false, 0, 0},
        {&raw, {'h', 'i'}, nullptr, false, 0, 0},
        {&raw, {'h', 'i'}, "", false, 0, 0},
        {&raw, {'h', 'i'}, "0", false, 0, 0},
        {&raw, {'h', 'i'}, "-1", false, 0, 0},
        {&raw, {'h', 'i'}, "1a", false, 0, 0},
        {&raw, {'h', 'i'}, "18446744073709551616", false, 0, 0},
        {&raw, {'h', 'i'}, "18446744073709551615", true, UINT64_MAX, 2},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case &c = cases[i];
        UpMessage m;
        // No case uses 99, so finding it afterwards proves that a refused message wrote nothing to
        // m.
        m.seq = 99;
        std::string problem;
        ASSERT_EQ(DecodeUpMessage(*c.info, c.data.data(), c.data.size(), c.seq, &m, &problem), c.ok)
            << "case " << i << ": " << problem;
        if (!c.ok) {
            EXPECT_EQ(m.seq, 99u) << "case " << i;
            EXPECT_FALSE(problem.empty()) << "case " << i;
            continue;
        }
        EXPECT_EQ(m.seq, c.wantSeq) << "case " << i;
        EXPECT_EQ(m.length, c.wantLength) << "case " << i;
        // The payload points into the caller's buffer, 16 bytes in when framed, and is no copy. It
        // is valid only as long as that buffer is.
        EXPECT_EQ(m.payload, c.data.data() + (c.info->framed ? 16 : 0)) << "case " << i;
    }
}

// A channel whose address changes keeps its earlier address in the side table
// once messages were recorded under it; an address nothing was recorded
// under is not kept.
TEST(MqttLab, SideTableKeepsTheAddressesRecordsWereMadeUnder) {
    Lab lab;
    std::string problem;
    ChannelInfo c = Channel("b1", 1, "counter");
    // The fourth argument tells whether the info was a retained one; false means it arrived live.
    ASSERT_EQ(LabLearnInfo(lab, TopicOf(c), c, false, &problem), LearnResult::kLearned);
    // Accepting one message is what makes 0x1000 an address with records, and so one to keep when
    // the next info replaces it.
    ASSERT_TRUE(LabAcceptSeq(lab, *LabFindChannel(lab, TopicOf(c).key), 1));
    c.address = 0x1100;
    ASSERT_EQ(LabLearnInfo(lab, TopicOf(c), c, false, &problem), LearnResult::kLearned);
    c.address = 0x1200;  // nothing recorded under 0x1100
    ASSERT_EQ(LabLearnInfo(lab, TopicOf(c), c, false, &problem), LearnResult::kLearned);
    EXPECT_EQ(SideTableText(lab), "KOBUBOARDS 1\n1 b1 1 counter=0x00001000:up counter=0x00001200:up\n");
}

TEST(MqttLab, ProcIdsInOrderOfFirstAppearanceOnePerBoardAndProcessor) {
    Lab lab;
    std::string problem;
    ChannelInfo infos[] = {Channel("b2", 1, "counter"), Channel("b1", 1, "counter"), Channel("b2", 1, "sine"),
                           Channel("b2", 2, "counter"), Channel("b1", 1, "log", false)};
    for (const ChannelInfo &c : infos) ASSERT_EQ(LabLearnInfo(lab, TopicOf(c), c, true, &problem), LearnResult::kLearned);
    // Only a new pair of board and processor takes a new ProcID: b2/1 gets 1, b1/1 gets 2, b2/1
    // again 1, b2/2 gets 3, b1/1 again 2.
    const uint16_t want[] = {1, 2, 1, 3, 2};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(LabFindChannel(lab, TopicOf(infos[i]).key)->procId, want[i]) << i;
    EXPECT_EQ(lab.procs.size(), 3u);
    EXPECT_EQ(LabFindChannel(lab, "b3/1/counter"), nullptr);

    // These names hold the characters the side table uses itself: the space between fields, the =
    // before an address, and the % that starts an escape. They must come out as %20, %3D and %25.
    ChannelInfo down = Channel("b%1 x", 1, "echo=in");
    down.up = false;
    down.framed = false;
    down.address = 0x2000;
    ASSERT_EQ(LabLearnInfo(lab, TopicOf(down), down, true, &problem), LearnResult::kLearned);
    EXPECT_EQ(SideTableText(lab),
              "KOBUBOARDS 1\n"
              "1 b2 1 counter=0x00001000:up sine=0x00001000:up\n"
              "2 b1 1 counter=0x00001000:up log=0x00001000:up\n"
              "3 b2 2 counter=0x00001000:up\n"
              "4 b%251%20x 1 echo%3Din=0x00002000:down\n");
    // A lone % keeps an empty field visible, and cannot be confused with a real % sign, which
    // becomes %25.
    EXPECT_EQ(EscapeField(""), "%");

    // An info whose names are not its topic's is refused and changes nothing.
    ChannelInfo wrong = Channel("b9", 1, "counter");
    EXPECT_EQ(LabLearnInfo(lab, TopicOf(infos[0]), wrong, true, &problem), LearnResult::kRefused);
    EXPECT_EQ(lab.procs.size(), 4u);
    EXPECT_EQ(LabFindChannel(lab, TopicOf(infos[0]).key)->info.board, "b2");
}

TEST(MqttLab, TheProcessorPast65535IsRefusedAndNothingChanges) {
    Lab lab;
    std::string problem;
    // Each pass adds a new pair of board and processor, so each uses up one ProcID. The last i is
    // 65534, which gives board b65, processor 534 and ProcID 65535.
    for (uint32_t i = 0; i < kMaxLabProcIds; ++i) {
        ChannelInfo c = Channel("b" + std::to_string(i / 1000), i % 1000, "c");
        ASSERT_EQ(LabLearnInfo(lab, TopicOf(c), c, true, &problem), LearnResult::kLearned) << i << ": " << problem;
    }
    EXPECT_EQ(LabFindChannel(lab, "b65/534/c")->procId, 65535);
    ChannelInfo more = Channel("b65", 535, "c");
    EXPECT_EQ(LabLearnInfo(lab, TopicOf(more), more, true, &problem), LearnResult::kNoProcId);
    EXPECT_NE(problem.find("65535"), std::string::npos) << problem;
    EXPECT_EQ(lab.procs.size(), kMaxLabProcIds);
    EXPECT_EQ(LabFindChannel(lab, "b65/535/c"), nullptr);
    // The refused channel is not created, but its key is noted as unrecorded.
    EXPECT_EQ(lab.unrecorded.count("b65/535/c"), 1u);
    ChannelInfo sameProcessor = Channel("b65", 534, "d");  // another channel of a processor that has its ProcID
    EXPECT_EQ(LabLearnInfo(lab, TopicOf(sameProcessor), sameProcessor, true, &problem), LearnResult::kLearned);
    EXPECT_EQ(LabFindChannel(lab, "b65/534/d")->procId, 65535);
}

TEST(MqttLab, DuplicatesDroppedGapsCountedPerSession) {
    Lab lab;
    std::string problem;
    ChannelInfo live = Channel("b1", 1, "counter");
    ChannelInfo joined = Channel("b1", 1, "sine");
    ASSERT_EQ(LabLearnInfo(lab, TopicOf(live), live, false, &problem), LearnResult::kLearned);
    ASSERT_EQ(LabLearnInfo(lab, TopicOf(joined), joined, true, &problem), LearnResult::kLearned);
    // Both references stay in use after LabLearnInfo is called again below, so learning a known
    // channel must update its entry in place.
    LabChannel &a = *LabFindChannel(lab, TopicOf(live).key);
    LabChannel &b = *LabFindChannel(lab, TopicOf(joined).key);

    // Live info: the session's first message must be seq 1, so 3 means 1 and 2 were lost.
    const uint64_t seqsA[] = {3, 4, 4, 2, 5, 9, 8, 10};
    const bool takenA[] = {true, true, false, false, true, true, false, true};
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(LabAcceptSeq(lab, a, seqsA[i]), takenA[i]) << i;
    EXPECT_EQ(lab.duplicates, 3u);
    EXPECT_EQ(lab.gaps, 2u);
    EXPECT_EQ(lab.missing, 2u + 3u);
    // The second gap must not overwrite the text of the first.
    EXPECT_EQ(lab.firstGap, "seq 1 to 2 of b1/1/counter");

    // Retained info: we joined a running session, so its first message starts the count.
    EXPECT_TRUE(LabAcceptSeq(lab, b, 500));
    EXPECT_TRUE(LabAcceptSeq(lab, b, 501));
    EXPECT_EQ(lab.gaps, 2u);

    // A restarted publisher: a new session counts from 1 again (live info: from 1 exactly).
    ChannelInfo again = Channel("b1", 1, "counter", true, "fedcba9876543210");
    ASSERT_EQ(LabLearnInfo(lab, TopicOf(again), again, false, &problem), LearnResult::kLearned);
    EXPECT_TRUE(LabAcceptSeq(lab, a, 1));
    EXPECT_FALSE(LabAcceptSeq(lab, a, 1));
    EXPECT_TRUE(LabAcceptSeq(lab, a, 2));
    EXPECT_EQ(lab.gaps, 2u);
    EXPECT_EQ(a.procId, 1);
    // The recorded count and the ProcID belong to the channel and carry on across sessions; only
    // the sequence starts over.
    EXPECT_EQ(a.recorded, 5u + 2u);

    // The same session's info again (a publisher's reconnect) keeps the count.
    ASSERT_EQ(LabLearnInfo(lab, TopicOf(again), again, false, &problem), LearnResult::kLearned);
    EXPECT_FALSE(LabAcceptSeq(lab, a, 2));
    EXPECT_TRUE(LabAcceptSeq(lab, a, 3));
}
