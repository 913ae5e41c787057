#pragma once
// Every file that appears in a folder while the watch lives, also one that goes again at once
// (an atomic write's temporary file, a payload removed right after it was written): the kernel's
// inotify reports each creation and each rename into the folder, whatever happens to it later.
//
// Threads: one thread at a time.

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvandel::testing {

class FolderWatch {
public:
    // The folder must exist.
    explicit FolderWatch(const std::filesystem::path& folder)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0)
            throw std::runtime_error("cannot watch " + folder.string() + ": " + std::strerror(errno));
    }
    ~FolderWatch() { ::close(fd_); }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // The names that appeared since the watch began, in order, each as often as it appeared.
    const std::vector<std::string>& appeared()
    {
        alignas(inotify_event) char buffer[16 * 1024];
        for (;;) {
            const ssize_t length = ::read(fd_, buffer, sizeof buffer);
            if (length <= 0)
                break;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0)
                    names_.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return names_;
    }

    // Those of the names that are payloads: "%012d.bin", or an atomic write's temporary file of one.
    std::vector<std::string> payloads()
    {
        std::vector<std::string> found;
        for (const std::string& name : appeared())
            if (name.size() > 4 && (name.ends_with(".bin") || name.find(".bin.tmp-") != std::string::npos))
                found.push_back(name);
        return found;
    }

private:
    int fd_;
    std::vector<std::string> names_;
};

}  // namespace corvandel::testing
