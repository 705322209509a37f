// credentials.cc - the MQTT bridge's user name and password, from a private file or the environment.
#include "kobu_mqtt.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Copies text into a field of 256 bytes; false when it is too long.
bool Store(const std::string &text, char (&field)[256]) {
    // The field also holds the terminating NUL, so 255 bytes fit and 256 do not.
    if (text.size() >= sizeof field) return false;
    std::memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

// Relies on the caller having zeroed *out: without KOBU_MQTT_PASSWORD the password field is left
// as it was, an empty string.
int32_t FromEnvironment(KOBU_MqttCredentials *out) {
    const char *user = std::getenv("KOBU_MQTT_USER");
    const char *password = std::getenv("KOBU_MQTT_PASSWORD");
    if (user == nullptr) return KOBU_MQTT_ENOENT;
    if (!Store(user, out->user)) {
        std::fprintf(stderr, "kobu-mqtt: KOBU_MQTT_USER is longer than 255 bytes\n");
        return KOBU_MQTT_EARG;
    }
    if (password != nullptr && !Store(password, out->password)) {
        std::fprintf(stderr, "kobu-mqtt: KOBU_MQTT_PASSWORD is longer than 255 bytes\n");
        // The user name is already stored here; wiping it keeps a failed call from returning half
        // a pair.
        std::memset(out, 0, sizeof *out);
        return KOBU_MQTT_EARG;
    }
    return KOBU_MQTT_OK;
}

// Reads the first line of an open file, at most 1024 bytes.
bool FirstLine(int fd, std::string *line) {
    char buffer[1025];
    size_t used = 0;
    for (;;) {
        // Continues behind the bytes already read, since read(2) may return less than a whole
        // line. The spare byte of the buffer is never filled.
        ssize_t n = read(fd, buffer + used, sizeof buffer - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        used += static_cast<size_t>(n);
        if (n == 0 || used == sizeof buffer - 1 || std::memchr(buffer, '\n', used) != nullptr) break;
    }
    line->assign(buffer, used);
    size_t end = line->find('\n');
    if (end != std::string::npos) line->resize(end);
    // Accepts a file with CRLF line ends, whose carriage return would otherwise become part of the
    // password.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

}  // namespace

extern "C" KOBU_MQTT_API int32_t KOBU_MqttReadCredentials(const char *file, KOBU_MqttCredentials *out) {
    if (out == nullptr) return KOBU_MQTT_EARG;
    std::memset(out, 0, sizeof *out);
    if (file == nullptr) return FromEnvironment(out);
    int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int error = errno;
        std::fprintf(stderr, "kobu-mqtt: the credentials file %s cannot be read: %s\n", file, std::strerror(error));
        // fprintf may change errno, so the caller gets back the value that open(2) set.
        errno = error;
        return KOBU_MQTT_ESYSTEM;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        std::fprintf(stderr, "kobu-mqtt: the credentials file %s is not a regular file\n", file);
        return KOBU_MQTT_EARG;
    }
    // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600
    // leaves 0. The mode comes from the open descriptor, so it belongs to the very file that is
    // read next.
    if ((st.st_mode & 077) != 0) {
        close(fd);
        std::fprintf(stderr, "kobu-mqtt: the credentials file %s may be read by others (mode %03o): chmod 600 it\n",
                     file, static_cast<unsigned>(st.st_mode & 0777));
        return KOBU_MQTT_EPERM;
    }
    std::string line;
    bool read = FirstLine(fd, &line);
    // Saved before close(2), which may overwrite the reason of a failed read.
    int error = errno;
    close(fd);
    if (!read) {
        std::fprintf(stderr, "kobu-mqtt: the credentials file %s cannot be read: %s\n", file, std::strerror(error));
        errno = error;
        return KOBU_MQTT_ESYSTEM;
    }
    size_t colon = line.find(':');
    // Splits at the first colon, so "a:b:c" gives user "a" and password "b:c"; the password may be
    // empty, the user may not. A line cut at 1024 bytes cannot pass as a shortened password: with
    // a user of at most 255 bytes, at least 768 remain after the colon.
    if (colon == std::string::npos || colon == 0 || !Store(line.substr(0, colon), out->user) ||
        !Store(line.substr(colon + 1), out->password)) {
        std::memset(out, 0, sizeof *out);
        std::fprintf(stderr, "kobu-mqtt: the credentials file %s does not start with a line user:password "
                             "(each at most 255 bytes)\n", file);
        return KOBU_MQTT_EARG;
    }
    return KOBU_MQTT_OK;
}
