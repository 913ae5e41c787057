#pragma once
// An update engine for driver tests: it records what the driver asks of it, and the test calls
// the driver's sixteen callbacks in its place.

#include "core/update/UpdateFramework.h"

#include <optional>
#include <string>

namespace corvandel::testing {

class ScriptedFramework final : public UpdateFramework {
public:
    struct Record {
        int starts = 0;
        std::optional<bool> automaticDownloads;
        bool automaticChecks = true;
        bool canCheck = true;
        int userChecks = 0;
        int backgroundChecks = 0;
        std::optional<std::string> startError;
    };

    explicit ScriptedFramework(Record& record)
        : record_(record)
    { }

    std::optional<std::string> start() override
    {
        ++record_.starts;
        return record_.startError;
    }
    void setAutomaticallyDownloadsUpdates(bool on) override { record_.automaticDownloads = on; }
    bool automaticallyChecksForUpdates() const override { return record_.automaticChecks; }
    void setAutomaticallyChecksForUpdates(bool on) override { record_.automaticChecks = on; }
    bool canCheckForUpdates() const override { return record_.canCheck; }
    void checkForUpdates() override { ++record_.userChecks; }
    void checkForUpdatesInBackground() override { ++record_.backgroundChecks; }

private:
    Record& record_;
};

}  // namespace corvandel::testing
