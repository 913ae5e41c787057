/*
 * Formats log messages and hands each one to journald, to stderr when mirroring is on, and to the
 * observer while one is set. The printf-style Logger methods come from one macro: each turns its
 * arguments into text and passes it to write(), where the delivery happens. The observer can be
 * swapped at run time, so one mutex covers both replacing it and calling it.
 */
#include "core/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include <syslog.h>
#include <systemd/sd-journal.h>

namespace corvandel {
namespace {

std::mutex observerMutex;
Log::Observer observer;  // guarded by observerMutex

bool mirrorToStderr()
{
    // Decided once, on the first write, and then kept, so changing CORVANDEL_LOG later has no
    // effect. Any other value leaves the choice to the terminal test; it does not switch mirroring
    // off.
    static const bool mirror = [] {
        const char* setting = std::getenv("CORVANDEL_LOG");
        if (setting && std::strcmp(setting, "stderr") == 0)
            return true;
        return isatty(STDERR_FILENO) == 1;
    }();
    return mirror;
}

int syslogPriority(LogLevel level)
{
    // There is no default case, so the compiler can warn when a new level has no priority here. A
    // value outside the enum ends up as info.
    switch (level) {
    case LogLevel::debug:
        return LOG_DEBUG;
    case LogLevel::info:
        return LOG_INFO;
    case LogLevel::notice:
        return LOG_NOTICE;
    case LogLevel::error:
        return LOG_ERR;
    case LogLevel::fault:
        return LOG_CRIT;
    }
    return LOG_INFO;
}

const char* levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::debug:
        return "debug";
    case LogLevel::info:
        return "info";
    case LogLevel::notice:
        return "default";
    case LogLevel::error:
        return "error";
    case LogLevel::fault:
        return "fault";
    }
    return "info";
}

std::string formatMessage(const char* format, va_list args)
{
    // vsnprintf uses up the list it is given, so the measuring pass works on a copy and args stays
    // fresh for the second pass.
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // Zero is an empty message and a negative length a formatting failure; write() still delivers
    // the empty text.
    if (length <= 0)
        return {};
    std::string text(static_cast<size_t>(length), '\0');
    // The extra byte is for the terminator, which lands on the string's own: "take %d" with 7
    // measures 6 characters and writes 7 bytes.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

}  // namespace

Logger::Logger(std::string category)
    : category_(std::move(category))
{ }

void Logger::write(LogLevel level, std::string_view message) const
{
    // The view need not end in a NUL, which %s relies on.
    const std::string text(message);
    // A journal that is not there is not an error for the program.
    sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", syslogPriority(level), "SYSLOG_IDENTIFIER=%s",
        Log::subsystem, "CATEGORY=%s", category_.c_str(), nullptr);
    if (mirrorToStderr())
        std::fprintf(stderr, "[%s:%s] %s: %s\n", Log::subsystem, category_.c_str(), levelName(level), text.c_str());
    // The observer runs under this lock, so it must not log or call setObserver() itself: the
    // mutex is not recursive.
    std::lock_guard lock(observerMutex);
    if (observer)
        observer(category_, level, text);
}

#define CORVANDEL_LOG_FORWARD(name, level)                                                                             \
    void Logger::name(const char* format, ...) const                                                                   \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        const std::string text = formatMessage(format, args);                                                          \
        va_end(args);                                                                                                  \
        write(level, text);                                                                                            \
    }

CORVANDEL_LOG_FORWARD(debug, LogLevel::debug)
CORVANDEL_LOG_FORWARD(info, LogLevel::info)
CORVANDEL_LOG_FORWARD(notice, LogLevel::notice)
CORVANDEL_LOG_FORWARD(error, LogLevel::error)
CORVANDEL_LOG_FORWARD(fault, LogLevel::fault)
#undef CORVANDEL_LOG_FORWARD

const Logger& Log::capture()
{
    static const Logger logger("capture");
    return logger;
}

const Logger& Log::upload()
{
    static const Logger logger("upload");
    return logger;
}

void Log::setObserver(Observer newObserver)
{
    std::lock_guard lock(observerMutex);
    observer = std::move(newObserver);
}

}  // namespace corvandel
