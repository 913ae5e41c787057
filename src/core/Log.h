#pragma once
// The program's log: journald under the subsystem "com.pavix.brimwell", one category per logger,
// mirrored to stderr when CORVANDEL_LOG=stderr or stderr is a terminal. stdout is never used.
//
// Threads: every function may be called from any thread.

#include <functional>
#include <string>
#include <string_view>

namespace corvandel {

enum class LogLevel { debug, info, notice, error, fault };

class Logger {
public:
    explicit Logger(std::string category);

    const std::string& category() const { return category_; }

    void debug(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // The unified log's "default" level: retries, take ends.
    void notice(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void fault(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    void write(LogLevel level, std::string_view message) const;

private:
    std::string category_;
};

struct Log {
    static constexpr const char* subsystem = "com.pavix.brimwell";
    static const Logger& capture();
    static const Logger& upload();

    // Every message also goes to this observer while one is set (tests read what was logged).
    using Observer = std::function<void(const std::string& category, LogLevel, const std::string& message)>;
    static void setObserver(Observer observer);
};

}  // namespace corvandel
