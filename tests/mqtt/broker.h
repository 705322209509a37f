// broker.h - a real MQTT broker (/usr/sbin/mosquitto) on a free loopback port, for the bridge's tests.
//
// Each broker gets a temporary directory with its configuration, log,
// persistence file, password file and TLS certificates (made with
// mosquitto_passwd and openssl), and is ended by its PID: in the destructor,
// and through the parent-death signal if the test process dies.
#ifndef KOBU_TESTS_MQTT_BROKER_H
#define KOBU_TESTS_MQTT_BROKER_H

#include <sys/types.h>

#include <cstdint>
#include <string>

struct BrokerConfig {
    bool persistence = false;    // keep sessions, retained and queued messages across a restart
    std::string user;            // non-empty: a password file with this user, no anonymous clients
    std::string password;
    bool tls = false;            // a second listener with TLS (certificate for localhost and 127.0.0.1)
};

struct Broker {
    BrokerConfig config;
    std::string dir;             // the temporary directory
    uint16_t port = 0;           // the plain listener on 127.0.0.1
    uint16_t tlsPort = 0;        // the TLS listener, when config.tls
    std::string caFile;          // the CA that signed the broker's certificate, when config.tls
    pid_t pid = -1;
    std::string error;

    Broker() = default;
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;
    ~Broker();
};

// Writes the configuration (and password file, certificates) into a new
// temporary directory, starts the broker on free ports and waits until it
// listens. False with broker->error set when it cannot.
bool StartBroker(Broker *broker, const BrokerConfig &config);

// Ends the broker by its PID with signal (SIGTERM lets it save its
// persistence file; SIGKILL does not) and waits for it; safe to call twice.
void StopBroker(Broker *broker, int signal);

// Has a persistent broker write its persistence file now (SIGUSR1) and
// waits until the file has changed. False when it did not within 5 s.
bool SaveBroker(Broker *broker);

// Starts the broker again on the same ports and directory (so with its
// persistence file). False with broker->error set when it cannot.
bool RestartBroker(Broker *broker);

// What the broker wrote to its log so far.
std::string BrokerLog(const Broker &broker);

// Runs a shell command line; true when it exits 0.
bool RunCommand(const std::string &command);

// Makes a CA and a certificate signed by it in dir (NAME-ca.crt, NAME.crt,
// NAME.key) for localhost and 127.0.0.1. False when openssl fails.
bool MakeCertificates(const std::string &dir, const std::string &name);

#endif
