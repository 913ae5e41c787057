/*
 * Turns upload jobs into the spool's JSON and back, and answers questions about a job from
 * whichever case it holds. Writing wraps the case's fields in an object with one member; reading
 * finds that member and pulls each field through small typed readers. The readers throw
 * JobDecodeError at the first missing or mistyped field, so a caller gets a complete job or an
 * exception, never a half-filled job.
 */
#include "core/upload/UploadJob.h"

#include <array>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace corvandel {
namespace {

// Merges several lambdas into one callable for std::visit. The using line puts their call
// operators into one overload set; without it a call would be ambiguous between the bases. A job
// case that has no lambda fails to compile.
template <class... Ts> struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

using nlohmann::json;

const json& member(const json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end())
        throw JobDecodeError(std::string("No value associated with key \"") + key + "\".");
    return *it;
}

std::string text(const json& object, const char* key)
{
    const json& value = member(object, key);
    if (!value.is_string())
        throw JobDecodeError(std::string("Expected to decode String for key \"") + key + "\".");
    return value.get<std::string>();
}

// A JSON number with an integral value (written by another encoder as 30 or 30.0).
std::int64_t integer(const json& value, const char* key)
{
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 30.0 gives 30, while 30.5 falls through to the error. The bound stays below 2^63, about
        // 9.22e18, from where on the cast would be undefined.
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.0e18)
            return static_cast<std::int64_t>(number);
    }
    throw JobDecodeError(std::string("Expected to decode Int for key \"") + key + "\".");
}

// The unnamed nullptr_t parameter only tells this overload, which looks the key up, from the one
// above, which takes the value itself.
std::int64_t integer(const json& object, const char* key, std::nullptr_t)
{
    return integer(member(object, key), key);
}

double number(const json& object, const char* key)
{
    const json& value = member(object, key);
    if (!value.is_number())
        throw JobDecodeError(std::string("Expected to decode Double for key \"") + key + "\".");
    return value.get<double>();
}

const json& inner(const json& value, const char* key)
{
    if (!value.is_object())
        throw JobDecodeError(std::string("Expected to decode a keyed container for \"") + key + "\".");
    return value;
}

}  // namespace

const std::string& UploadJob::recordingId() const
{
    // The spelled-out return type keeps this a reference into the stored job; otherwise the lambda
    // would return a copy and the caller a dangling reference.
    return std::visit([](const auto& job) -> const std::string& { return job.recordingId; }, value_);
}

std::string UploadJob::label() const
{
    // std::visit needs the same return type from every lambda, so the literals are returned as
    // std::string explicitly.
    return std::visit(Overloaded{
                          [](const Create&) -> std::string { return "create"; },
                          [](const InitSegment&) -> std::string { return "init"; },
                          [](const Segment& job) { return "segment " + std::to_string(job.seq); },
                          [](const Finish&) -> std::string { return "finish"; },
                          [](const Delete&) -> std::string { return "delete"; },
                      },
        value_);
}

bool UploadJob::isBarrier() const
{
    // A case added to Value but not listed here counts as no barrier.
    return is<Create>() || is<Finish>() || is<Delete>();
}

json UploadJob::toJson() const
{
    return std::visit(
        Overloaded{
            [](const Create& job) {
                json fields = {{"recordingId", job.recordingId}, {"title", job.title}, {"width", job.width},
                    {"height", job.height}, {"codecs", job.codecs}};
                if (job.fps)
                    fields["fps"] = *job.fps;
                return json{{"create", fields}};
            },
            [](const InitSegment& job) {
                return json{{"initSegment", {{"recordingId", job.recordingId}}}};
            },
            [](const Segment& job) {
                return json{{"segment",
                    {{"recordingId", job.recordingId}, {"seq", job.seq}, {"duration", job.durationSeconds}}}};
            },
            [](const Finish& job) {
                return json{{"finish", {{"recordingId", job.recordingId}, {"segmentCount", job.segmentCount}}}};
            },
            [](const Delete& job) {
                return json{{"delete", {{"recordingId", job.recordingId}}}};
            },
        },
        value_);
}

UploadJob UploadJob::fromJson(const json& object)
{
    static constexpr std::array<const char*, 5> cases = {"create", "initSegment", "segment", "finish", "delete"};
    if (!object.is_object())
        throw JobDecodeError("Expected to decode a keyed container for UploadJob.");
    const char* found = nullptr;
    int count = 0;
    for (const char* name : cases) {
        if (object.contains(name)) {
            found = name;
            ++count;
        }
    }
    // Only known names count: an empty object gives 0 and a create beside a finish gives 2, both
    // refused, while an unknown key beside one job is ignored. Past this check `found` is not
    // null.
    if (count != 1)
        throw JobDecodeError("Invalid number of keys found, expected one.");

    const json& fields = inner(object.at(found), found);
    const std::string name = found;
    if (name == "create") {
        Create job;
        job.recordingId = text(fields, "recordingId");
        job.title = text(fields, "title");
        job.width = integer(fields, "width", nullptr);
        job.height = integer(fields, "height", nullptr);
        job.codecs = text(fields, "codecs");
        // A missing fps and a null one both leave the field unset; any other value must be
        // integral.
        if (auto it = fields.find("fps"); it != fields.end() && !it->is_null())
            job.fps = integer(*it, "fps");
        return job;
    }
    if (name == "initSegment")
        return InitSegment{text(fields, "recordingId")};
    if (name == "segment")
        return Segment{text(fields, "recordingId"), integer(fields, "seq", nullptr), number(fields, "duration")};
    if (name == "finish")
        return Finish{text(fields, "recordingId"), integer(fields, "segmentCount", nullptr)};
    // Only "delete" is left here, since `found` comes from `cases`; a name added there needs a
    // branch above.
    return Delete{text(fields, "recordingId")};
}

}  // namespace corvandel
