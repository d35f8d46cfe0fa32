/*
 * Keeps one log file behind a global handle: opening sets it, entries are written through it and
 * closing clears it.
 */
#include "app/error.h"

#include <cstdarg>
#include <cstdlib>

FILE *g_errorLog = nullptr;

bool initErrorLog()
{
    if (g_errorLog) // opened again: start a fresh file
        std::fclose(g_errorLog);
    g_errorLog = std::fopen("log.txt", "w");
    if (!g_errorLog) {
        std::perror("Can't init Logfile!\n");
        std::exit(1);
    }
    std::fprintf(g_errorLog, "%s -- Log Init...\n", "Kavrel");
    std::fflush(g_errorLog);
    return true;
}

void log(const char *format, ...)
{
    if (!g_errorLog || !format)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(g_errorLog, format, args);
    va_end(args);
    std::fflush(g_errorLog);
}

void closeErrorLog()
{
    if (!g_errorLog)
        return;
    std::fputs("-- Closing Log...\n", g_errorLog);
    std::fclose(g_errorLog);
    // Null makes later log and close calls return early, and keeps a reopening from closing this
    // stream twice.
    g_errorLog = nullptr;
}
