#pragma once
// The program's own files (spool records, payloads and marks, the settings file, the update state)
// where anything may stand in their place. Reading: opening never blocks (a FIFO, a device),
// reading never takes more than the caller's bound, and what stands there instead of a regular file
// is said in words. Writing: only ever into a file made for that one write, then renamed into
// place, so that nothing standing by any name is written through or waited on.
//
// Threads: free functions with no shared state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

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

// What stands somewhere, said as "is a folder", "is a FIFO", "is a file" … from its mode.
std::string kindWords(mode_t mode);

// Puts `bytes` in place under `target` completely or not at all: a new file beside it, created
// exclusively under a name of its own (".<target name>.tmp-XXXXXX", never through a link), written,
// fsynced and renamed over the target; the folder is fsynced after the rename. A link at `target`
// is replaced, not written through. False, and `why` says what failed, when nothing changed.
bool writeWhole(const std::filesystem::path& target, std::string_view bytes, std::string* why = nullptr);

// True for a name writeWhole() gives its new file, which a process that dies mid-write leaves
// behind; `target` then holds the name it was written for.
bool isTemporaryName(const std::string& fileName, std::string* target = nullptr);

}  // namespace corvandel::files
