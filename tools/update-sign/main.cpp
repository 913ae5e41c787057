// corvandel-update-sign: signs an update archive with an Ed25519 private key and prints the
// archive's entry for the update feed (see the README), or the public key to build into the program.
//
//   corvandel-update-sign (--key-file FILE | --key BASE64) ARCHIVE --version TEXT --build N
//                         [--url ADDRESS] [--information ADDRESS]
//   corvandel-update-sign (--key-file FILE | --key BASE64) --public-key
//
// The key is a PEM private key (openssl genpkey -algorithm ed25519) or the Base64 of its 32-byte
// seed; a key given with --key stays visible in the process list, so prefer --key-file.
// Exit status 0 on success, 1 when signing fails, 2 for a wrong command line.

#include "core/update/UpdateSignature.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

namespace {

void usage()
{
    std::fprintf(stderr,
        "usage: corvandel-update-sign (--key-file FILE | --key BASE64) ARCHIVE --version TEXT --build N "
        "[--url ADDRESS] [--information ADDRESS]\n"
        "       corvandel-update-sign (--key-file FILE | --key BASE64) --public-key\n");
}

}  // namespace

int main(int argc, char** argv)
{
    std::string key, archive, version, build, url, information;
    bool printPublicKey = false;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--key-file" && hasValue) {
            std::ifstream in(argv[++i]);
            if (!in) {
                std::fprintf(stderr, "corvandel-update-sign: cannot read %s\n", argv[i]);
                return 1;
            }
            std::ostringstream text;
            text << in.rdbuf();
            key = text.str();
        } else if (argument == "--key" && hasValue) {
            key = argv[++i];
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
        } else if (!argument.empty() && argument[0] != '-' && archive.empty()) {
            archive = argument;
        } else {
            usage();
            return 2;
        }
    }
    if (key.empty()) {
        usage();
        return 2;
    }
    std::string error;
    if (printPublicKey) {
        auto publicKey = corvandel::publicKeyOf(key, error);
        if (!publicKey) {
            std::fprintf(stderr, "corvandel-update-sign: %s\n", error.c_str());
            return 1;
        }
        std::printf("%s\n", publicKey->c_str());
        return 0;
    }
    char* end = nullptr;
    const long long buildNumber = build.empty() ? 0 : std::strtoll(build.c_str(), &end, 10);
    if (archive.empty() || version.empty() || build.empty() || *end != '\0') {
        usage();
        return 2;
    }
    auto signature = corvandel::signFile(archive, key, error);
    if (!signature) {
        std::fprintf(stderr, "corvandel-update-sign: %s\n", error.c_str());
        return 1;
    }
    nlohmann::json entry = {
        {"version", version},
        {"build", buildNumber},
        {"archive", url.empty() ? std::filesystem::path(archive).filename().string() : url},
        {"length", std::filesystem::file_size(archive)},
        {"ed25519", *signature},
    };
    if (!information.empty())
        entry["information"] = information;
    std::cout << entry.dump(2) << '\n';
    return 0;
}
