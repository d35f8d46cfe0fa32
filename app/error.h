// The application's log: "log.txt" in the working directory, a banner line
// and formatted entries, each flushed as it is written.
#pragma once

#include <cstdio>

// The open log, or null while it is closed.
extern FILE *g_errorLog;

// Creates (or truncates) the log and writes its banner.  When the file cannot
// be created the process reports it and ends with status 1.
bool initErrorLog();

// Writes a printf-style entry when the log is open; does nothing otherwise.
// Its signature keeps it apart from the mathematical log() of <cmath>.
void log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes the closing line and closes the log; later entries are dropped.
void closeErrorLog();
