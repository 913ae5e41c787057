// A real fragmented MP4 (made by ffmpeg as an init segment and media segments) uploaded out of
// order comes back from the recording page's video address as one file that ffprobe reads whole.

#include "HttpFetch.h"
#include "Process.h"
#include "service/LocalService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace corvandel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::httpFetch;
using testing::runProcess;

// Binary mode keeps the segment bytes unchanged. A file that can't be opened gives an empty
// string, not an error.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(AssembledRecording, playsAsOneFileInSegmentOrder)
{
    std::string pattern = (fs::temp_directory_path() / "corvandel-assembled-test.XXXXXX").string();
    // mkdtemp writes the unique name over the X's in place, so the pattern must be a mutable
    // string and folder may be taken from it only afterwards.
    ASSERT_TRUE(mkdtemp(pattern.data()));
    const fs::path folder = pattern;
    // Six seconds at 30 frames a second with a keyframe every 30 frames lets the muxer cut exactly
    // every 2 seconds: seg0 to seg2, 60 frames each.
    auto made = runProcess({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
        "testsrc=duration=6:size=320x240:rate=30", "-c:v", "libx264", "-g", "30", "-f", "hls", "-hls_segment_type",
        "fmp4", "-hls_time", "2", "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename",
        (folder / "seg%d.m4s").string(), (folder / "list.m3u8").string()});
    ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    ASSERT_TRUE(fs::exists(folder / "seg2.m4s"));

    LocalService service({});
    service.start();
    const std::string token = service.createAccount("ada@example.com", "Ada");
    const std::string id = "rec_0123456789abcdefghij";
    const std::string api = service.baseUrl() + "/api/recordings";
    // Every request built with this carries the 2-second segment duration, matching -hls_time
    // above, whatever its content type.
    auto headers = [&](const std::string& type) {
        return std::map<std::string, std::string>{
            {"authorization", "Bearer " + token}, {"content-type", type}, {"x-segment-duration", "2.000000"}};
    };
    ASSERT_EQ(httpFetch("POST", api, headers("application/json"),
                  json{{"id", id}, {"title", "t"}, {"width", 320}, {"height", 240}, {"codecs", "avc1.64000d"}}.dump())
                  .status,
        201);
    // The number in the address gives a segment its place, not its arrival. The init segment
    // follows last of all, yet has to come first in the assembled file for the fragments to be
    // decodable.
    for (int seq : {2, 0, 1}) {
        ASSERT_EQ(httpFetch("PUT", api + "/" + id + "/segments/" + std::to_string(seq), headers("video/iso.segment"),
                      readFile(folder / ("seg" + std::to_string(seq) + ".m4s")))
                      .status,
            200);
    }
    ASSERT_EQ(
        httpFetch("PUT", api + "/" + id + "/init", headers("video/mp4"), readFile(folder / "init.mp4")).status, 200);
    ASSERT_EQ(
        httpFetch("POST", api + "/" + id + "/finish", headers("application/json"), R"({"segmentCount":3})").status,
        200);

    auto page = httpFetch("GET", service.baseUrl() + "/r/" + id);
    const std::string source = testing::htmlAttribute(page.body, "<video", "src");
    ASSERT_FALSE(source.empty());
    // The src is joined straight onto host and port, so it has to be a path starting with a slash.
    auto video = httpFetch("GET", "http://127.0.0.1:" + std::to_string(service.port()) + source);
    ASSERT_EQ(video.status, 200);
    // The unnamed stream closes at the end of this statement, so the file is fully written before
    // ffprobe opens it.
    std::ofstream(folder / "fetched.mp4", std::ios::binary) << video.body;

    // -count_frames makes ffprobe decode the stream and count what it really reads, so a missing
    // or damaged segment shows up in nb_read_frames.
    auto probe = runProcess({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
        "stream=codec_name,width,height,nb_read_frames:format=duration", "-of", "json",
        (folder / "fetched.mp4").string()});
    ASSERT_EQ(probe.exitStatus, 0) << probe.standardError;
    json info = json::parse(probe.standardOutput);
    ASSERT_EQ(info["streams"].size(), 1u);
    EXPECT_EQ(info["streams"][0]["codec_name"], "h264");
    EXPECT_EQ(info["streams"][0]["width"], 320);
    // ffprobe writes this count as a JSON string, unlike width. 6 s at 30 frames a second is 180.
    EXPECT_EQ(info["streams"][0]["nb_read_frames"], "180");
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 6.0, 0.1);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace corvandel
