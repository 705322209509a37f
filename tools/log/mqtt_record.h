// kobu-log record-mqtt: records the up messages of a lab's boards from an MQTT broker into a record file and its side table.
#pragma once

namespace kobulog {

// The command's --help text, exit codes included.
extern const char kRecordMqttUsage[];

// Exit codes of record-mqtt (kobu-log's 1 and 2 keep their meaning).
constexpr int kRecordMqttDone = 0;        // ended with every message recorded, nothing lost or refused
constexpr int kRecordMqttWriteFailed = 1; // OUT.kob or its side table cannot be written
constexpr int kRecordMqttUsageError = 2;  // bad options, URL or credentials file
constexpr int kRecordMqttLost = 4;        // a gap in some channel's sequence numbers: messages were lost
constexpr int kRecordMqttRefused = 5;     // messages were refused (bad info, bad frame, too many processors)
constexpr int kRecordMqttNoBroker = 6;    // the broker cannot be reached or refused the connection

// Runs "kobu-log record-mqtt URL OUT.kob [options]"; argv holds what follows
// the command's name. Returns one of the exit codes above; every problem is
// named on standard error, and the record file always ends after a whole
// message.
int RecordMqttMain(int argc, char **argv);

}  // namespace kobulog
