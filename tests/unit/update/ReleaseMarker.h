#pragma once
// The marker that `cmake --install` writes (cmake/FolderMarker.cmake), for release folders and
// archives that tests make by hand: the first line, the top-level names, then every file with its
// size, every link and every folder.

#include "core/update/UpdateFolder.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace corvandel::testing {

struct MarkedPath {
    enum class Kind { file, folder, link };
    Kind kind = Kind::file;
    std::string path;  // relative, "/" between the parts
    std::uint64_t sizeBytes = 0;
};

inline std::string releaseMarkerText(const std::vector<MarkedPath>& paths)
{
    std::set<std::string> names, records;
    for (const auto& marked : paths) {
        if (marked.path == kUpdateFolderMarker)
            continue;
        names.insert(marked.path.substr(0, marked.path.find('/')));
        switch (marked.kind) {
        case MarkedPath::Kind::file:
            records.insert("file " + std::to_string(marked.sizeBytes) + " " + marked.path);
            break;
        case MarkedPath::Kind::folder:
            records.insert("folder " + marked.path);
            break;
        case MarkedPath::Kind::link:
            records.insert("link " + marked.path);
            break;
        }
    }
    std::string text = "corvandel-folder 2\n";
    for (const auto& name : names)
        text += name + "\n";
    for (const auto& record : records)
        text += record + "\n";
    return text;
}

// Writes the marker of everything below `folder` as it is now.
inline void writeReleaseMarker(const std::filesystem::path& folder)
{
    namespace fs = std::filesystem;
    std::vector<MarkedPath> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string path = entry.path().lexically_relative(folder).generic_string();
        if (entry.is_symlink())
            paths.push_back({MarkedPath::Kind::link, path});
        else if (entry.is_directory())
            paths.push_back({MarkedPath::Kind::folder, path});
        else
            paths.push_back({MarkedPath::Kind::file, path, entry.file_size()});
    }
    std::ofstream(folder / kUpdateFolderMarker, std::ios::binary | std::ios::trunc) << releaseMarkerText(paths);
}

}  // namespace corvandel::testing
