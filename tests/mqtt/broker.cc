// broker.cc - a real MQTT broker on a free loopback port for the bridge's tests.
#include "broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "../support/loopback_ports.h"

namespace {

// Runs a mosquitto process for a test and keeps its state in the Broker struct. StartBroker
// prepares the directory, then picks ports, writes the configuration and calls Launch, which forks
// the broker and probes its ports until they listen. The pid field tells whether there is a
// process to end: StopBroker sets it back to -1 after reaping, so later calls do nothing.
// RestartBroker goes through Launch again with the configuration file already on disk, so
// StartBroker must have succeeded first.
constexpr const char *kMosquitto = "/usr/sbin/mosquitto";

// Quotes for the shell; s must not contain a single quote itself, since that would end the
// quoting.
std::string Quote(const std::string &s) { return "'" + s + "'"; }

bool WriteConfig(Broker *b) {
    std::ofstream conf(b->dir + "/mosquitto.conf");
    conf << "user root\n"  // started as root, the broker would otherwise become the mosquitto user
         << "per_listener_settings false\n"
         << "log_dest file " << b->dir << "/broker.log\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
         << "connection_messages true\n";
    if (b->config.user.empty()) {
        conf << "allow_anonymous true\n";
    } else {
        conf << "allow_anonymous false\npassword_file " << b->dir << "/passwords\n";
    }
    if (b->config.persistence) {
        // Saved after every change, so that a broker killed at any moment
        // comes back with the sessions and messages it had.
        conf << "persistence true\npersistence_location " << b->dir << "/\n"
             << "autosave_interval 1\nautosave_on_changes true\n";
    }
    conf << "listener " << b->port << " 127.0.0.1\n";
    if (b->config.tls) {
        conf << "listener " << b->tlsPort << " 127.0.0.1\n"
             << "cafile " << b->caFile << "\ncertfile " << b->dir << "/server.crt\nkeyfile " << b->dir
             << "/server.key\n";
    }
    return conf.good();
}

bool Launch(Broker *b) {
    // Taken before the fork, so that the child can compare it with its own getppid().
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // the broker dies with the test process
        // If the parent died before prctl took effect, no death signal would come; the child has
        // then been reparented and ends here.
        if (getppid() != parent) _exit(127);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        std::string conf = b->dir + "/mosquitto.conf";
        execl(kMosquitto, kMosquitto, "-c", conf.c_str(), (char *)nullptr);
        // Reached only when execl fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process.
        _exit(127);
    }
    if (pid < 0) {
        b->error = "fork failed";
        return false;
    }
    b->pid = pid;
    for (int i = 0; i < 500; ++i) {
        int status;
        // WNOHANG reaps a broker that has already ended without blocking the wait; pid goes back
        // to -1 so that StopBroker cannot signal a number the system may have reused.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            b->pid = -1;
            b->error = "the broker ended at once: " + BrokerLog(*b);
            return false;
        }
        if (test_support::LoopbackPortListens(b->port) && (!b->config.tls || test_support::LoopbackPortListens(b->tlsPort))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    StopBroker(b, SIGKILL);
    b->error = "the broker did not listen within 5 s";
    return false;
}

}  // namespace

Broker::~Broker() {
    // Stopped first, so that no running broker still writes into the directory being removed.
    StopBroker(this, SIGKILL);
    if (!dir.empty()) RunCommand("rm -rf " + Quote(dir));
}

bool RunCommand(const std::string &command) {
    std::string quiet = command + " >/dev/null 2>&1";
    return std::system(quiet.c_str()) == 0;
}

// Three steps: a self-signed CA, a key with a signing request, and the signing by that CA. The
// alternative names go in through an extension file at signing. With the name "server" this yields
// the server.crt and server.key that WriteConfig refers to.
bool MakeCertificates(const std::string &dir, const std::string &name) {
    std::string d = Quote(dir) + "/";
    std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    return RunCommand("cd " + Quote(dir) + " && openssl req -x509 " + key + " -keyout " + name + "-ca.key -out " +
                      name + "-ca.crt -days 2 -subj /CN=kobu-test-" + name + "-ca") &&
           RunCommand("cd " + Quote(dir) + " && openssl req " + key + " -keyout " + name + ".key -out " + name +
                      ".csr -subj /CN=localhost") &&
           RunCommand("cd " + Quote(dir) + " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > " + name +
                      ".ext && openssl x509 -req -in " + name + ".csr -CA " + name + "-ca.crt -CAkey " + name +
                      "-ca.key -CAcreateserial -out " + name + ".crt -days 2 -extfile " + name + ".ext");
}

bool StartBroker(Broker *b, const BrokerConfig &config) {
    b->config = config;
    char tmpl[] = "/tmp/kobu-broker-XXXXXX";
    // mkdtemp fills in the X characters in place, hence the writable array.
    if (mkdtemp(tmpl) == nullptr) {
        b->error = "mkdtemp failed";
        return false;
    }
    b->dir = tmpl;
    if (!config.user.empty() &&
        !RunCommand("mosquitto_passwd -c -b " + Quote(b->dir + "/passwords") + " " + Quote(config.user) + " " +
                    Quote(config.password))) {
        b->error = "mosquitto_passwd failed";
        return false;
    }
    if (config.tls) {
        if (!MakeCertificates(b->dir, "server")) {
            b->error = "openssl could not make the certificates";
            return false;
        }
        b->caFile = b->dir + "/server-ca.crt";
    }
    // Each attempt takes new ports and rewrites the configuration to match; after the fifth
    // failure the error from the last Launch remains.
    for (int attempt = 0; attempt < 5; ++attempt) {
        b->port = test_support::FreeLoopbackPort();
        b->tlsPort = config.tls ? test_support::FreeLoopbackPort() : 0;
        if (!WriteConfig(b)) {
            b->error = "the configuration cannot be written";
            return false;
        }
        if (Launch(b)) return true;  // else most likely a port was taken meanwhile
    }
    return false;
}

void StopBroker(Broker *b, int signal) {
    if (b->pid <= 0) return;
    kill(b->pid, signal);
    int status;
    // Blocks until the process is gone, so signal must be one that ends it. SIGKILL also works on
    // a broker halted with SIGSTOP.
    waitpid(b->pid, &status, 0);
    b->pid = -1;
}

bool SaveBroker(Broker *b) {
    std::string db = b->dir + "/mosquitto.db";
    struct stat before {};
    // Recorded before the signal, otherwise a quick save could be mistaken for the old state.
    // Without an earlier file, its mere appearance counts as the save.
    bool had = stat(db.c_str(), &before) == 0;
    kill(b->pid, SIGUSR1);
    for (int i = 0; i < 500; ++i) {
        struct stat now {};
        if (stat(db.c_str(), &now) == 0 &&
            (!had || now.st_ino != before.st_ino || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
             now.st_mtim.tv_sec != before.st_mtim.tv_sec)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool RestartBroker(Broker *b) {
    // Does nothing when the test has already killed the broker, as pid is then -1.
    StopBroker(b, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (Launch(b)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the old port may linger a moment
    }
    return false;
}

std::string BrokerLog(const Broker &b) {
    std::ifstream in(b.dir + "/broker.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
