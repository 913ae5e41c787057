#pragma once
// Reading back the program's own small files (spool records and marks, the settings file) where
// anything may stand in their place: opening never blocks (a FIFO, a device), reading never takes
// more than the caller's bound, and what stands there instead of a regular file is said in words.
//
// Threads: free functions with no shared state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvandel::files {

enum class Links {
    follow,  // a link the person made (a settings file kept elsewhere) is read through
    refuse,  // a link is not opened: what it points to is not the program's
};

struct Inspection {
    bool missing = false;         // nothing by that name
    bool tooLong = false;         // a regular file, but longer than the bound
    std::string problem;          // why it cannot be used, as "is a FIFO"; "" for a usable file
    std::uint64_t sizeBytes = 0;  // of a usable file
};

// Opens without blocking and looks at what is there: usable when it is a regular file of at most
// `mostBytes`.
Inspection inspect(const std::filesystem::path& file, Links links, std::uint64_t mostBytes);

struct Reading {
    bool missing = false;
    bool tooLong = false;
    std::string problem;               // as Inspection::problem, or "cannot be read: …"
    std::optional<std::string> bytes;  // the whole content when readable
};

// The whole content of a regular file of at most `mostBytes`.
Reading readSmall(const std::filesystem::path& file, Links links, std::size_t mostBytes);

}  // namespace corvandel::files
