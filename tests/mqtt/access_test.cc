// access_test.cc - reaching the broker: URLs, topic levels, credentials, password files and TLS.
#include "mqtt/mqtt_session.h"

#include "topics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace mqtt_session {
namespace {

// ---- URLs and topic levels ------------------------------------------------------------

struct UrlCase {
    const char *url;
    bool good;
    bool tls;
    const char *host;
    uint16_t port;
    const char *prefix;
};

TEST(BrokerUrl, ParsesGoodUrlsAndRefusesBadOnes) {
    const UrlCase cases[] = {
        {"mqtt://broker.lab:1884/lab/bench3", true, false, "broker.lab", 1884, "lab/bench3"},
        {"mqtt://10.0.0.5/lab", true, false, "10.0.0.5", 1883, "lab"},
        {"mqtts://broker/lab", true, true, "broker", 8883, "lab"},
        {"mqtts://[::1]:9000/a/b/c", true, true, "::1", 9000, "a/b/c"},
        {"mqtt://[fe80::1]/x", true, false, "fe80::1", 1883, "x"},
        {"http://broker/lab", false, false, "", 0, ""},
        {"mqtt:/broker/lab", false, false, "", 0, ""},
        {"mqtt://broker", false, false, "", 0, ""},                 // no PREFIX
        {"mqtt://broker/", false, false, "", 0, ""},                // empty PREFIX
        {"mqtt://broker/lab/", false, false, "", 0, ""},            // empty level
        {"mqtt://broker//lab", false, false, "", 0, ""},
        {"mqtt://broker/lab/+", false, false, "", 0, ""},
        {"mqtt://broker/lab/#", false, false, "", 0, ""},
        {"mqtt://broker/$SYS/x", false, false, "", 0, ""},         // the broker's own topics
        {"mqtt://user:secret@broker/lab", false, false, "", 0, ""}, // credentials never in the URL
        {"mqtt://broker:0/lab", false, false, "", 0, ""},
        {"mqtt://broker:65536/lab", false, false, "", 0, ""},
        {"mqtt://broker:12a/lab", false, false, "", 0, ""},
        {"mqtt://broker:/lab", false, false, "", 0, ""},
        {"mqtt:///lab", false, false, "", 0, ""},
        {"mqtt://bro ker/lab", false, false, "", 0, ""},
        {"mqtt://[::1/lab", false, false, "", 0, ""},
        {"mqtt://broker/la\tb", false, false, "", 0, ""},
        {"mqtt://broker/\xff\xfe", false, false, "", 0, ""},       // not UTF-8
        {"", false, false, "", 0, ""},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.url);
        kobu::BrokerUrl url;
        ASSERT_EQ(kobu::ParseBrokerUrl(c.url, &url), c.good);
        if (!c.good) continue;
        EXPECT_EQ(url.tls, c.tls);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.prefix, c.prefix);
    }
}

TEST(BrokerUrl, CreateRefusesABadUrlWithItsCodeAndOneLine) {
    KOBU_MqttOptions o;
    KOBU_MqttDefaults(&o);
    o.url = "mqtt://user:secret@127.0.0.1/lab";
    KOBU_Mqtt *bridge = reinterpret_cast<KOBU_Mqtt *>(1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(KOBU_MqttCreate(&o, &bridge), KOBU_MQTT_EURL);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bridge, nullptr);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(said.rfind("kobu-mqtt: ", 0), 0u) << said;
}

TEST(TopicLevel, SanitisesEveryLevel) {
    const std::pair<std::string, std::string> cases[] = {
        {"adc", "adc"},
        {"a/b", "a_b"},
        {"+#", "__"},
        {"", "_"},
        {std::string("x\0y", 3), "x_y"},
        {"tab\there\n", "tab_here_"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},       // valid UTF-8 stays
        {"bad\xff\xc3\xa9", "bad___"},        // not UTF-8: every byte from 0x80 goes
        {"$SYS", "$SYS"},                      // only a level of PREFIX may not start with '$'
    };
    for (const auto &c : cases) EXPECT_EQ(kobu::SanitiseLevel(c.first), c.second) << c.first;
}

using Topics = MqttTest;

// The board and channel names the host gives end up sanitised in the topics.
TEST_F(Topics, BoardAndChannelNamesAreSanitised) {
    KOBU_MqttOptions o = Options(broker_.port);
    o.board = "rig/3+#";
    CreateBridge(o);
    void *in = OpenInput(kIn, "a/b");
    ASSERT_EQ(KOBU_MqttChannel(bridge_, hpid_, in, "sine/#1", kIn), KOBU_MQTT_OK);
    std::string proc = std::to_string(SimProcID(sim_));
    EXPECT_EQ(Topic(in), std::string(kPrefix) + "/rig_3__/" + proc + "/sine__1");
    EXPECT_EQ(Topic(nullptr), std::string(kPrefix) + "/rig_3__");
    char small[8];
    EXPECT_EQ(KOBU_MqttTopic(bridge_, in, small, sizeof small), KOBU_MQTT_EARG);
    // The default board: the host's name and the board name given to KOBU_Init.
    KOBU_MqttOptions d = Options(broker_.port);
    d.board = nullptr;
    d.boardName = "bench a";
    KOBU_Mqtt *other = nullptr;
    ASSERT_EQ(KOBU_MqttCreate(&d, &other), KOBU_MQTT_OK);
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    char topic[512];
    ASSERT_EQ(KOBU_MqttTopic(other, nullptr, topic, sizeof topic), KOBU_MQTT_OK);
    EXPECT_EQ(std::string(topic), std::string(kPrefix) + "/" + kobu::SanitiseLevel(std::string(host) + "-bench a"));
    KOBU_MqttDestroy(other);
}

// ---- credentials ---------------------------------------------------------------------

class Credentials : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kobu-credentials-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { RunCommand("rm -rf '" + dir_ + "'"); }
    std::string Write(const std::string &name, const std::string &text, mode_t mode) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }
    std::string dir_;
};

TEST_F(Credentials, FromAPrivateFileOrTheEnvironment) {
    struct Case {
        const char *text;
        mode_t mode;
        int32_t rc;
        const char *user;
        const char *password;
    };
    const Case cases[] = {
        {"lab:s3cret:x\nnext line\n", 0600, KOBU_MQTT_OK, "lab", "s3cret:x"},
        {"lab:\r\n", 0400, KOBU_MQTT_OK, "lab", ""},
        {"lab:s3cret\n", 0640, KOBU_MQTT_EPERM, "", ""},
        {"lab:s3cret\n", 0604, KOBU_MQTT_EPERM, "", ""},
        {"no colon\n", 0600, KOBU_MQTT_EARG, "", ""},
        {":s3cret\n", 0600, KOBU_MQTT_EARG, "", ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string path = Write("auth" + std::to_string(n++), c.text, c.mode);
        KOBU_MqttCredentials got;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(KOBU_MqttReadCredentials(path.c_str(), &got), c.rc);
        std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_STREQ(got.user, c.user);
        EXPECT_STREQ(got.password, c.password);
        EXPECT_EQ(said.find("s3cret"), std::string::npos) << said;
        if (c.rc != KOBU_MQTT_OK) {
            EXPECT_NE(said.find(path), std::string::npos) << said;
        }
    }
    KOBU_MqttCredentials got;
    EXPECT_EQ(KOBU_MqttReadCredentials((dir_ + "/missing").c_str(), &got), KOBU_MQTT_ESYSTEM);
    unsetenv("KOBU_MQTT_USER");
    EXPECT_EQ(KOBU_MqttReadCredentials(nullptr, &got), KOBU_MQTT_ENOENT);
    setenv("KOBU_MQTT_USER", "env-user", 1);
    setenv("KOBU_MQTT_PASSWORD", "env-pass", 1);
    EXPECT_EQ(KOBU_MqttReadCredentials(nullptr, &got), KOBU_MQTT_OK);
    EXPECT_STREQ(got.user, "env-user");
    EXPECT_STREQ(got.password, "env-pass");
}

// A broker with a password file: a wrong password is refused with EAUTH and
// one line that does not show it; the right one, from the environment, works.
class PasswordBroker : public MqttTest {
protected:
    void SetUp() override {
        BrokerConfig c;
        c.user = "lab";
        c.password = "right-horse";
        ASSERT_TRUE(StartBroker(&broker_, c)) << broker_.error;
        StartHost();
    }
};

TEST_F(PasswordBroker, RefusesAWrongPasswordAndTakesTheRightOne) {
    KOBU_MqttOptions o = Options(broker_.port);
    o.user = "lab";
    o.password = "wrong-battery";
    KOBU_Mqtt *bridge = nullptr;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(KOBU_MqttCreate(&o, &bridge), KOBU_MQTT_EAUTH);
    o.user = nullptr;
    o.password = nullptr;
    EXPECT_EQ(KOBU_MqttCreate(&o, &bridge), KOBU_MQTT_EAUTH);  // no anonymous clients
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(bridge, nullptr);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
    EXPECT_EQ(said.find("wrong-battery"), std::string::npos) << said;

    setenv("KOBU_MQTT_USER", "lab", 1);
    setenv("KOBU_MQTT_PASSWORD", "right-horse", 1);
    KOBU_MqttCredentials credentials;
    ASSERT_EQ(KOBU_MqttReadCredentials(nullptr, &credentials), KOBU_MQTT_OK);
    o.user = credentials.user;
    o.password = credentials.password;
    CreateBridge(o);
    EXPECT_EQ(Status().connected, 1u);
}

// TLS against a TLS listener: the broker's CA file is trusted, another CA
// is not (ETLS), a CA file that is not there is ETLS at once.
class TlsBroker : public MqttTest {
protected:
    void SetUp() override {
        BrokerConfig c;
        c.tls = true;
        ASSERT_TRUE(StartBroker(&broker_, c)) << broker_.error;
        StartHost();
    }
};

TEST_F(TlsBroker, TrustsItsCaFileOnly) {
    ASSERT_TRUE(MakeCertificates(broker_.dir, "stranger"));
    KOBU_MqttOptions o = Options(broker_.tlsPort, "mqtts");
    std::string stranger = broker_.dir + "/stranger-ca.crt";
    std::string missing = broker_.dir + "/missing.crt";
    KOBU_Mqtt *bridge = nullptr;
    ::testing::internal::CaptureStderr();
    o.caFile = stranger.c_str();
    EXPECT_EQ(KOBU_MqttCreate(&o, &bridge), KOBU_MQTT_ETLS);
    o.caFile = missing.c_str();
    EXPECT_EQ(KOBU_MqttCreate(&o, &bridge), KOBU_MQTT_ETLS);
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
    EXPECT_NE(said.find(missing), std::string::npos) << said;
    EXPECT_NE(said.find("TLS handshake"), std::string::npos) << said;

    o.caFile = broker_.caFile.c_str();
    CreateBridge(o);
    void *in = OpenInput(kIn, "adc");
    ASSERT_EQ(KOBU_MqttChannel(bridge_, hpid_, in, "adc", kIn), KOBU_MQTT_OK);
    Client sub;  // on the plain listener of the same broker
    ASSERT_TRUE(StartClient(&sub, "sub-tls", broker_.port, {Topic(in)}));
    ASSERT_TRUE(PollUntil([&] { return sub.subscribed > 0; }, {&sub}));
    Bytes m = Pattern(500, 5);
    ASSERT_EQ(SimSendMessage(sim_, kIn, m.data(), m.size()), 0);
    std::string topic = Topic(in);
    ASSERT_TRUE(PollUntil([&] { return !On(sub, topic).empty(); }, {&sub}));
    Bytes got = On(sub, topic)[0].payload;
    ASSERT_EQ(got.size(), 16 + m.size());
    EXPECT_EQ(Bytes(got.begin() + 16, got.end()), m);
}

}  // namespace
}  // namespace mqtt_session
