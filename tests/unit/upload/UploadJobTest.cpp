/*
 * Checks the job type that the queue sends and spools: its label, its barrier flag, and its JSON
 * form in both directions. The JSON form is an object with one key naming the case and an inner
 * object holding that case's values. Encoding is compared with written-out JSON and then decoded
 * again from text; decoding is also fed foreign and broken input. A last test covers the text and
 * kind of a failure value.
 */
#include "core/upload/UploadJob.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace corvandel {
namespace {

using nlohmann::json;

const std::string id = "rec_abcdefghij0123456789";

TEST(UploadJob, LabelsBarriersAndRecordingIds)
{
    struct Case {
        UploadJob job;
        std::string label;
        bool barrier;
    };
    // Create, finish and delete are barriers, while init and the segments are not. The queue
    // relies on this to run a recording's media in parallel but its create and finish alone. A
    // segment's label carries its number, without padding.
    const std::vector<Case> cases = {
        {UploadJob::Create{id, "T", 1, 2, "c", std::nullopt}, "create", true},
        {UploadJob::InitSegment{id}, "init", false},
        {UploadJob::Segment{id, 0, 4.0}, "segment 0", false},
        {UploadJob::Segment{id, 12, 4.0}, "segment 12", false},
        {UploadJob::Finish{id, 3}, "finish", true},
        {UploadJob::Delete{id}, "delete", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.job.label(), c.label);
        EXPECT_EQ(c.job.isBarrier(), c.barrier) << c.label;
        EXPECT_EQ(c.job.recordingId(), id) << c.label;
    }
}

TEST(UploadJob, JsonFormRoundTripsEveryCase)
{
    struct Case {
        UploadJob job;
        json expected;
    };
    // The two create rows differ in fps: when it is absent the member is left out altogether and
    // not written as null.
    const std::vector<Case> cases = {
        {UploadJob::Create{id, "Recording 1", 1920, 1080, "avc1.640028,mp4a.40.2", std::nullopt},
            {{"create",
                {{"recordingId", id}, {"title", "Recording 1"}, {"width", 1920}, {"height", 1080},
                    {"codecs", "avc1.640028,mp4a.40.2"}}}}},
        {UploadJob::Create{id, "R", 640, 480, "hvc1", 30},
            {{"create",
                {{"recordingId", id}, {"title", "R"}, {"width", 640}, {"height", 480}, {"codecs", "hvc1"},
                    {"fps", 30}}}}},
        {UploadJob::InitSegment{id}, {{"initSegment", {{"recordingId", id}}}}},
        {UploadJob::Segment{id, 7, 3.2}, {{"segment", {{"recordingId", id}, {"seq", 7}, {"duration", 3.2}}}}},
        {UploadJob::Finish{id, 9}, {{"finish", {{"recordingId", id}, {"segmentCount", 9}}}}},
        {UploadJob::Delete{id}, {{"delete", {{"recordingId", id}}}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.job.toJson(), c.expected) << c.job.label();
        // Goes through dump and parse, so the numbers pass through text as they would in a file;
        // the duration 3.2 has to come back as the same double.
        EXPECT_EQ(UploadJob::fromJson(json::parse(c.job.toJson().dump())), c.job) << c.job.label();
    }
}

TEST(UploadJob, DecodingAcceptsOtherEncodersNumbersAndExtraMembers)
{
    // Another encoder may write 4.0 as 4 and 30 as 30.0; unknown members are ignored.
    EXPECT_EQ(UploadJob::fromJson(json::parse(R"({"segment":{"recordingId":"r","seq":2.0,"duration":4,"x":1}})")),
        UploadJob(UploadJob::Segment{"r", 2, 4.0}));
    // The extra key stands beside the case and not inside it, so only known case names count
    // towards the one key that is expected.
    EXPECT_EQ(UploadJob::fromJson(json::parse(R"({"delete":{"recordingId":"r"},"other":{}})")),
        UploadJob(UploadJob::Delete{"r"}));
    // A missing fps decodes to std::nullopt, which matches how the encoder leaves it out.
    EXPECT_EQ(UploadJob::fromJson(
                  json::parse(R"({"create":{"recordingId":"r","title":"t","width":1,"height":2,"codecs":"c"}})")),
        UploadJob(UploadJob::Create{"r", "t", 1, 2, "c", std::nullopt}));
}

TEST(UploadJob, DecodingFailures)
{
    struct Case {
        const char* text;
        const char* message;  // nullptr: any message
    };
    // No case and two cases give the same message. In the second row the empty create would be
    // invalid too, but the message shows that the keys are counted before a case is decoded. A seq
    // of 1.5 is refused although 2.0 is taken above, since only whole values fit, and the string
    // "1" is not converted.
    const std::vector<Case> cases = {
        {"{}", "Invalid number of keys found, expected one."},
        {R"({"create":{},"delete":{"recordingId":"r"}})", "Invalid number of keys found, expected one."},
        {R"({"initSegment":{}})", nullptr},
        {R"({"segment":{"recordingId":"r","seq":"1","duration":4}})", nullptr},
        {R"({"segment":{"recordingId":"r","seq":1.5,"duration":4}})", nullptr},
        {R"({"finish":{"recordingId":5,"segmentCount":1}})", nullptr},
        {R"({"delete":"rec"})", nullptr},
        {R"([1,2])", nullptr},
    };
    for (const Case& c : cases) {
        try {
            UploadJob::fromJson(json::parse(c.text));
            // Reached only when decoding did not throw. An exception of another type is not caught
            // below and fails the test as well.
            ADD_FAILURE() << c.text << " decoded";
        } catch (const JobDecodeError& error) {
            if (c.message) {
                EXPECT_STREQ(error.what(), c.message) << c.text;
            }
        }
    }
}

TEST(UploadFailure, DescribesItselfWithItsText)
{
    const UploadFailure failure = UploadFailure::planLimit("This plan does not have room for more recording.");
    EXPECT_EQ(failure.description(), "This plan does not have room for more recording.");
    EXPECT_EQ(failure.kind(), UploadFailure::Kind::planLimit);
}

}  // namespace
}  // namespace corvandel
