#pragma once
// Whole-file writes that either put the complete file in place or change nothing.
// Threads: callable from any thread; concurrent writers of one path each leave a complete file.

#include <filesystem>
#include <string_view>

namespace corvandel::service {

// Writes to a temporary file beside `path`, then renames it over `path`; the file is private to
// the user (0600), and so are the folders made for it (0700). False on any failure.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Makes `folder` and its missing parents, each private to the user (0700). False on failure.
bool makePrivateFolders(const std::filesystem::path& folder);

}  // namespace corvandel::service
