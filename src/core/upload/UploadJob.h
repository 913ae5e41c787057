#pragma once
// The values the whole upload path exchanges: one unit of upload work (UploadJob), what a request
// uploads (UploadBody) and the three ways a request fails (UploadFailure).
//
// Threads: plain values; safe to copy and read from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvandel {

using Bytes = std::vector<std::uint8_t>;
// Payloads are shared, never copied, between the queue, its spool writer and a running send.
using SharedBytes = std::shared_ptr<const Bytes>;

class UploadJob {
public:
    struct Create {
        std::string recordingId;
        std::string title;
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::string codecs;
        std::optional<std::int64_t> fps;
        bool operator==(const Create&) const = default;
    };
    struct InitSegment {
        std::string recordingId;
        bool operator==(const InitSegment&) const = default;
    };
    struct Segment {
        std::string recordingId;
        std::int64_t seq = 0;
        double durationSeconds = 0;
        bool operator==(const Segment&) const = default;
    };
    struct Finish {
        std::string recordingId;
        std::int64_t segmentCount = 0;
        bool operator==(const Finish&) const = default;
    };
    // The job that removes a recording ("delete" is a keyword in C++).
    struct Delete {
        std::string recordingId;
        bool operator==(const Delete&) const = default;
    };
    using Value = std::variant<Create, InitSegment, Segment, Finish, Delete>;

    UploadJob(Create job)
        : value_(std::move(job))
    { }
    UploadJob(InitSegment job)
        : value_(std::move(job))
    { }
    UploadJob(Segment job)
        : value_(std::move(job))
    { }
    UploadJob(Finish job)
        : value_(std::move(job))
    { }
    UploadJob(Delete job)
        : value_(std::move(job))
    { }

    const Value& value() const { return value_; }
    template <class Case> const Case* as() const { return std::get_if<Case>(&value_); }
    template <class Case> bool is() const { return std::holds_alternative<Case>(value_); }

    const std::string& recordingId() const;
    // "create", "init", "segment 12", "finish", "delete": for log lines and refusal texts.
    std::string label() const;
    // create, finish and delete order all later work of their recording.
    bool isBarrier() const;

    // The spool's JSON form: one member named after the case holding the case's fields.
    nlohmann::json toJson() const;
    // Throws JobDecodeError when the object does not hold exactly one job.
    static UploadJob fromJson(const nlohmann::json& json);

    bool operator==(const UploadJob&) const = default;

private:
    Value value_;
};

class JobDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one request uploads besides its own JSON body.
struct UploadBody {
    struct None { };
    using Value = std::variant<None, SharedBytes, std::filesystem::path>;
    Value value;

    static UploadBody none() { return {None{}}; }
    static UploadBody data(SharedBytes bytes) { return {std::move(bytes)}; }
    static UploadBody file(std::filesystem::path location) { return {std::move(location)}; }
};

class UploadFailure : public std::exception {
public:
    enum class Kind { transient, permanent, planLimit };

    UploadFailure(Kind kind, std::string text)
        : kind_(kind)
        , text_(std::move(text))
    { }
    static UploadFailure transient(std::string text) { return {Kind::transient, std::move(text)}; }
    static UploadFailure permanent(std::string text) { return {Kind::permanent, std::move(text)}; }
    static UploadFailure planLimit(std::string text) { return {Kind::planLimit, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The text shown to the person and written to logs, unchanged for every kind.
    const std::string& description() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }
    // The service's own words for its refusal (its answer's "error"); empty when it gave none.
    const std::string& serviceReason() const { return serviceReason_; }
    UploadFailure withServiceReason(std::string reason) const
    {
        UploadFailure failure = *this;
        failure.serviceReason_ = std::move(reason);
        return failure;
    }

    bool operator==(const UploadFailure& other) const
    {
        return kind_ == other.kind_ && text_ == other.text_ && serviceReason_ == other.serviceReason_;
    }

private:
    Kind kind_;
    std::string text_;
    std::string serviceReason_;
};

}  // namespace corvandel
