// corvandel-update-sign: signs an update archive, or an information-only version, with an Ed25519
// private key and prints its entry for the update feed (see the README), or the public key to
// build into the program.
//
//   corvandel-update-sign --key-file FILE ARCHIVE --version TEXT --build N [--url ADDRESS]
//                         [--information ADDRESS]
//   corvandel-update-sign --key-file FILE --information-only --version TEXT --build N
//                         --information ADDRESS
//   corvandel-update-sign --key-file FILE --public-key
//
// FILE "-" reads the key from standard input. The key is a PEM private key (openssl genpkey
// -algorithm ed25519) or the Base64 of its 32-byte seed. It is never taken from the command line,
// where every user of the computer could read it in the process list. An archive is unpacked and
// checked exactly as the program does before it installs one; what no copy would install is not
// signed.
// Exit status 0 on success, 1 when signing fails, 2 for a wrong command line.

#include "core/update/UpdateArchive.h"
#include "core/update/UpdateFetch.h"
#include "core/update/UpdateFolder.h"
#include "core/update/UpdateManifest.h"
#include "core/update/UpdateSignature.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace {

void usage()
{
    std::fprintf(stderr,
        "usage: corvandel-update-sign --key-file FILE ARCHIVE --version TEXT --build N "
        "[--url ADDRESS] [--information ADDRESS]\n"
        "       corvandel-update-sign --key-file FILE --information-only --version TEXT --build N "
        "--information ADDRESS\n"
        "       corvandel-update-sign --key-file FILE --public-key\n"
        "FILE - reads the key from standard input.\n");
}

std::optional<std::string> readAll(std::istream& in)
{
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return std::move(text).str();
}

}  // namespace

int main(int argc, char** argv)
{
    std::string keyFile, archive, version, build, url, information;
    bool printPublicKey = false;
    bool informationOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--key-file" && hasValue) {
            keyFile = argv[++i];
        } else if (argument == "--key") {
            std::fprintf(stderr,
                "corvandel-update-sign: --key is gone: a key on the command line shows in the process list; "
                "use --key-file FILE, or --key-file - to read it from standard input\n");
            return 2;
        } else if (argument == "--version" && hasValue) {
            version = argv[++i];
        } else if (argument == "--build" && hasValue) {
            build = argv[++i];
        } else if (argument == "--url" && hasValue) {
            url = argv[++i];
        } else if (argument == "--information" && hasValue) {
            information = argv[++i];
        } else if (argument == "--public-key") {
            printPublicKey = true;
        } else if (argument == "--information-only") {
            informationOnly = true;
        } else if (!argument.empty() && argument[0] != '-' && archive.empty()) {
            archive = argument;
        } else {
            usage();
            return 2;
        }
    }
    corvandel::UpdateManifest manifest;
    manifest.version = version;
    manifest.informationOnly = informationOnly;
    manifest.information = information;
    const auto [buildEnd, buildFault] = std::from_chars(build.data(), build.data() + build.size(), manifest.build);
    const bool buildValid = !build.empty() && buildFault == std::errc() && buildEnd == build.data() + build.size();
    // An information-only version has a page and no archive; any other has an archive.
    const bool shapeValid = informationOnly ? archive.empty() && url.empty() && !information.empty() : !archive.empty();
    if (keyFile.empty() || (!printPublicKey && (!shapeValid || version.empty() || !buildValid))) {
        usage();
        return 2;
    }
    if (!printPublicKey && manifest.text().empty()) {
        std::fprintf(stderr, "corvandel-update-sign: the version and the page must be one line each\n");
        return 2;
    }
    // The page is signed as given and opened as signed: the program opens no other.
    if (auto why = corvandel::whyNotUpdateTransport(information); why && !printPublicKey && !information.empty()) {
        std::fprintf(stderr, "corvandel-update-sign: the page %s\n", why->c_str());
        return 2;
    }

    std::optional<std::string> key;
    if (keyFile == "-") {
        key = readAll(std::cin);
    } else if (std::ifstream in(keyFile); in) {
        key = readAll(in);
    }
    if (!key) {
        std::fprintf(stderr, "corvandel-update-sign: cannot read the key from %s\n",
            keyFile == "-" ? "standard input" : keyFile.c_str());
        return 1;
    }
    std::string error;
    if (printPublicKey) {
        auto publicKey = corvandel::publicKeyOf(*key, error);
        if (!publicKey) {
            std::fprintf(stderr, "corvandel-update-sign: %s\n", error.c_str());
            return 1;
        }
        std::printf("%s\n", publicKey->c_str());
        return 0;
    }

    if (informationOnly) {
        const std::string signedText = manifest.text();
        auto manifestSignature = corvandel::signMessage(signedText, *key, error);
        if (!manifestSignature) {
            std::fprintf(stderr, "corvandel-update-sign: %s\n", error.c_str());
            return 1;
        }
        nlohmann::json entry = {
            {"version", version},
            {"build", manifest.build},
            {"informationOnly", true},
            {"information", information},
            {"manifest", signedText},
            {"manifestEd25519", *manifestSignature},
        };
        std::cout << entry.dump(2) << '\n';
        return 0;
    }

    // The archive is read once, so that its length, checksum and both signatures are of the same
    // bytes; one too large is refused before it is read.
    std::error_code sizeError;
    manifest.length = std::filesystem::file_size(archive, sizeError);
    if (!sizeError && (manifest.length == 0 || manifest.length > corvandel::kUpdateArchiveLimitBytes)) {
        std::fprintf(stderr, "corvandel-update-sign: %s has %llu bytes; an update has 1 to %llu\n", archive.c_str(),
            static_cast<unsigned long long>(manifest.length),
            static_cast<unsigned long long>(corvandel::kUpdateArchiveLimitBytes));
        return 1;
    }
    std::optional<std::string> content;
    if (std::ifstream in(archive, std::ios::binary); in && !sizeError)
        content = readAll(in);
    auto sha256 = content ? corvandel::sha256Of(*content) : std::nullopt;
    if (!sha256 || content->size() != manifest.length) {
        std::fprintf(stderr, "corvandel-update-sign: cannot read %s\n", archive.c_str());
        return 1;
    }
    manifest.sha256 = *sha256;
    // Unpacked below the temporary folder exactly as a copy unpacks an update before it installs it.
    std::error_code noTemporary;
    std::filesystem::path scratch = std::filesystem::temp_directory_path(noTemporary);
    if (noTemporary)
        scratch = "/tmp";
    if (auto why = corvandel::whyArchiveNotInstallable(archive, corvandel::kUpdateProgram, scratch)) {
        std::fprintf(stderr, "corvandel-update-sign: no copy of Corvandel would install %s: %s\n", archive.c_str(),
            why->c_str());
        return 1;
    }
    const std::string signedText = manifest.text();
    auto manifestSignature = corvandel::signMessage(signedText, *key, error);
    // Copies from before the signed details check a signature of the whole archive instead.
    auto archiveSignature = manifestSignature ? corvandel::signMessage(*content, *key, error) : std::nullopt;
    if (!archiveSignature) {
        std::fprintf(stderr, "corvandel-update-sign: %s\n", error.c_str());
        return 1;
    }
    nlohmann::json entry = {
        {"version", version},
        {"build", manifest.build},
        {"archive", url.empty() ? std::filesystem::path(archive).filename().string() : url},
        {"length", manifest.length},
        {"ed25519", *archiveSignature},
        {"manifest", signedText},
        {"manifestEd25519", *manifestSignature},
    };
    if (!information.empty())
        entry["information"] = information;
    std::cout << entry.dump(2) << '\n';
    return 0;
}
