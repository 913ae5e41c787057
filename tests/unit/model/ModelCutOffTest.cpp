// What an earlier run's end lost reaches the person at the next start: the model shows a card for
// every recording that run cut off and that lost something, one at a time, until it is closed.

#include "ModelFixture.h"
#include "core/upload/SpoolFiles.h"

namespace corvandel::testing {
namespace {

void writeText(const std::filesystem::path& file, const std::string& text)
{
    std::ofstream(file, std::ios::binary) << text;
}

void writeSpooledSegment(const std::filesystem::path& spool, std::int64_t id, const std::string& recordingId, int seq)
{
    const nlohmann::json record = {{"id", id}, {"job", UploadJob(UploadJob::Segment{recordingId, seq, 4.0}).toJson()},
        {"hasPayload", true}, {"baseURL", "http://127.0.0.1:9"}};
    writeText(spool / spool::recordName(id), record.dump());
    writeText(spool / spool::payloadName(id), "segment bytes");
}

TEST_F(ModelTest, ACutOffRecordingThatLostSegmentsIsShownOnACard)
{
    const std::filesystem::path spool = folder_.path() / "spool";
    std::filesystem::create_directories(spool);
    const std::string lossy = "rec_LLLLLLLLLLLLLLLLLLLL";
    const std::string older = "rec_OOOOOOOOOOOOOOOOOOOO";
    const std::string whole = "rec_WWWWWWWWWWWWWWWWWWWW";
    // Seven segments made, two sent, three saved: two went with the process.
    writeText(spool / spool::openMarkName(lossy),
        R"({"recordingId":")" + lossy +
            R"(","title":"Demo","segmentCount":7,"segmentsDone":2,"initMade":true,"initDone":true})");
    for (int seq = 2; seq < 5; ++seq)
        writeSpooledSegment(spool, seq, lossy, seq);
    // Its start went with the process too: nothing of it can be played.
    writeText(spool / spool::openMarkName(older),
        R"({"recordingId":")" + older + R"(","title":"","segmentCount":0,"segmentsDone":0,"initMade":true})");
    // Everything sent or saved: finished at this start, and nothing to tell the person.
    writeText(spool / spool::openMarkName(whole),
        R"({"recordingId":")" + whole +
            R"(","title":"Whole","segmentCount":2,"segmentsDone":1,"initMade":true,"initDone":true})");
    writeSpooledSegment(spool, 9, whole, 1);

    AppModel& model = signedInModel();
    clock_->runReady();
    ASSERT_EQ(model.cutOffs(), (std::vector<CutOffRecording>{{lossy, "Demo", 7, 2, false}, {older, "", 0, 0, true}}));
    const QVariantMap shown = model.property("cutOff").toMap();
    EXPECT_EQ(shown.value("id").toString().toStdString(), lossy);
    EXPECT_EQ(shown.value("title").toString(), "Demo");
    EXPECT_EQ(shown.value("segments").toLongLong(), 7);
    EXPECT_EQ(shown.value("lostSegments").toLongLong(), 2);
    EXPECT_EQ(shown.value("initLost").toBool(), false);

    // Its cross shows the next one; the last one's leaves no card.
    model.dismissCutOff();
    EXPECT_EQ(model.property("cutOff").toMap().value("id").toString().toStdString(), older);
    model.dismissCutOff();
    EXPECT_TRUE(model.property("cutOff").toMap().isEmpty());
    model.dismissCutOff();
    EXPECT_TRUE(model.cutOffs().empty());

    // The saved segments and the finishes go up all the same.
    for (int round = 0; round < 3; ++round) {
        while (sender_.openCount() > 0)
            sender_.answerFirst();
        clock_->runReady();
    }
    EXPECT_EQ(jobsOf(lossy), (std::vector<std::string>{"segment 2", "segment 3", "segment 4", "finish"}));
    EXPECT_EQ(jobsOf(older), std::vector<std::string>{"finish"});
    EXPECT_EQ(jobsOf(whole), (std::vector<std::string>{"segment 1", "finish"}));
}

}  // namespace
}  // namespace corvandel::testing
