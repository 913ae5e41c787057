#include "service/ServiceServer.h"

#include "service/ServiceText.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace corvandel::service {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

class Connection;

// Bodies and answers are read and written in pieces of this size at most.
constexpr std::size_t kPieceBytes = 256 * 1024;

// A request line this long has a target beyond ServiceServer::targetLimitBytes, whatever its method.
constexpr std::size_t kRequestLineLimitBytes = ServiceServer::targetLimitBytes + 256;

// What a connection holds its place for when it could give it up to a newcomer, in the order they
// give it up (ServiceServer.h).
enum class Hold { lingering, pipelined, idle, answer, head, strangerBody };
constexpr std::size_t kHoldKinds = 6;
// Answers being written looked at for one that waits on its reader, for each newcomer at most.
constexpr int kAnswersLookedAt = 16;

// Runs on a worker thread: serves the connection's request and hands the answer back to the loop.
void serveOnWorker(std::shared_ptr<Connection> connection);

// The worker threads and the requests they are to serve. Requests a client sent behind an answer it
// had not had yet (pipelined) wait in a line of their own, served only when no other waits, and
// each may be withdrawn until a worker begins it: a crowd that pipelines has many requests waiting
// at any moment, and must not keep others' requests waiting behind them nor hold every place.
class Workers {
public:
    explicit Workers(std::size_t threads)
    {
        for (std::size_t i = 0; i < threads; ++i)
            threads_.emplace_back([this] { run(); });
    }
    ~Workers() { join(); }
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    void post(std::shared_ptr<Connection> connection, bool pipelined)
    {
        {
            const std::lock_guard lock(mutex_);
            if (pipelined) {
                Connection* key = connection.get();
                pipelinedPlaces_.emplace(key, pipelined_.insert(pipelined_.end(), std::move(connection)));
            } else {
                due_.push_back(std::move(connection));
            }
        }
        wake_.notify_one();
    }

    // Takes a pipelined request back that no worker has begun; empty when one has.
    std::shared_ptr<Connection> withdraw(Connection* connection)
    {
        const std::lock_guard lock(mutex_);
        const auto found = pipelinedPlaces_.find(connection);
        if (found == pipelinedPlaces_.end())
            return nullptr;
        std::shared_ptr<Connection> taken = std::move(*found->second);
        pipelined_.erase(found->second);
        pipelinedPlaces_.erase(found);
        return taken;
    }

    // Serves what waits, then ends the threads.
    void join()
    {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) {
            if (thread.joinable())
                thread.join();
        }
    }

private:
    void run()
    {
        for (;;) {
            std::shared_ptr<Connection> connection;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !due_.empty() || !pipelined_.empty(); });
                if (!due_.empty()) {
                    connection = std::move(due_.front());
                    due_.pop_front();
                } else if (!pipelined_.empty()) {
                    connection = std::move(pipelined_.front());
                    pipelinedPlaces_.erase(connection.get());
                    pipelined_.pop_front();
                } else {
                    return;
                }
            }
            serveOnWorker(std::move(connection));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Connection>> due_;
    std::list<std::shared_ptr<Connection>> pipelined_;
    std::unordered_map<Connection*, std::list<std::shared_ptr<Connection>>::iterator> pipelinedPlaces_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

std::string reasonPhrase(int status)
{
    const http::status known = http::int_to_status(static_cast<unsigned>(status));
    return known == http::status::unknown ? "Unknown" : std::string(http::obsolete_reason(known));
}

}  // namespace

struct ServiceServer::Impl {
    Impl(Limits limits, Admit admit, Serve serve)
        : limits(limits)
        , admit(std::move(admit))
        , serve(std::move(serve))
    { }

    void accept();
    // Ends the connection that has held its place longest without need; false when there is none.
    bool makeRoom();
    // Counts a body of `length` in its owner's budget; false when it has no room for it.
    bool holdBody(const std::string& owner, std::uint64_t length);
    void releaseBody(const std::string& owner, std::uint64_t length);
    // Read and written on the event loop's thread only.
    Clock::time_point rateDeadline(Clock::time_point start, std::uint64_t bytes) const
    {
        const std::size_t rate = std::max<std::size_t>(limits.minimumBytesPerSecond, 1);
        return start + limits.headTimeout + std::chrono::milliseconds(bytes * 1000 / rate);
    }

    const Limits limits;
    const Admit admit;
    const Serve serve;
    // The event loop's thread only:
    std::unordered_set<Connection*> connections;  // those not ended, each holding a place
    std::uint64_t acceptTurn = 0;                 // counts the turns that accept waiting connections
    std::size_t places = 0;                       // set at start
    // Connections that could give up their places, by Hold, each list in the order they came to it.
    std::array<std::list<Connection*>, kHoldKinds> holders;
    // Content-Lengths of admitted bodies not yet served, by owner (ServiceServer.h).
    struct Share {
        std::uint64_t bytes = 0;
        std::size_t bodies = 0;
    };
    std::uint64_t accountBodyBytes = 0;
    std::unordered_map<std::string, Share> accountShares;
    std::size_t accountPlaces = 1;  // set at start
    std::uint64_t strangerBodyBytes = 0;
    // What lingering connections read and throw away. One for all: the loop's thread reads into it,
    // one read at a time.
    std::array<char, 64 * 1024> discarded{};
    bool stopping = false;
    bool started = false;  // the starting thread's
    // Declared after what connections use: destroying it destroys the connections it still holds.
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptRetry{io};
    Workers workers{std::max<std::size_t>(limits.workerThreads, 1)};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread loop;
};

namespace {

// One accepted connection: reads a request's head, asks the server whether it is admitted, reads
// its body when it is, has it served on a worker thread and writes the answer, then the next.
// Threads: the event loop's, but for request_, which the worker serving it has meanwhile.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(ServiceServer::Impl& server, tcp::socket socket)
        : server_(server)
        , socket_(std::move(socket))
        , deadline_(server.io)
        , sendWait_(server.io)
        , acceptTurn_(server.acceptTurn)
    { }
    ~Connection()
    {
        releaseBody();
        hold(std::nullopt);
        server_.connections.erase(this);
    }

    void start()
    {
        server_.connections.insert(this);
        error_code ignored;
        // Answers go out as written: Nagle on a kept-alive connection would hold each one for a delayed ACK.
        socket_.set_option(tcp::no_delay(true), ignored);
        localPort_ = socket_.local_endpoint(ignored).port();
        readHead();
    }

    // Ends the connection now; what it waits for completes with an error. An abortive end (a reset)
    // drops what the client has not taken of the answer: a close would leave the system sending it
    // to a reader that takes it too slowly, and the client would see no end before it has read it all.
    enum class Ending { close, reset };
    void end(Ending ending = Ending::close)
    {
        if (ended_)
            return;
        ended_ = true;
        releaseBody();
        hold(std::nullopt);
        server_.connections.erase(this);
        error_code ignored;
        deadline_.cancel();
        sendWait_.cancel();
        if (ending == Ending::reset)
            socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        else
            socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // Whether it holds its place for `kind`, whether the client has sent what is not read yet, and
    // whether the system holds bytes of the answer that the client has not made room for.
    bool holds(Hold kind) const { return hold_ == kind; }
    bool acceptedThisTurn() const { return acceptTurn_ == server_.acceptTurn; }
    bool hasInputWaiting()
    {
        error_code error;
        return socket_.available(error) > 0 && !error;
    }
    bool hasOutputWaiting()
    {
        int unsent = 0;
        return ::ioctl(socket_.native_handle(), SIOCOUTQNSD, &unsent) == 0 && unsent > 0;
    }
    // What the connection now holds its place for (nothing: a need); it goes to the end of that line.
    void hold(std::optional<Hold> kind)
    {
        if (hold_)
            server_.holders[static_cast<std::size_t>(*hold_)].erase(holdPlace_);
        hold_ = kind;
        if (kind) {
            auto& line = server_.holders[static_cast<std::size_t>(*kind)];
            holdPlace_ = line.insert(line.end(), this);
        }
    }

    // A worker's: serves the request and hands the answer back to the loop.
    void serveRequest(std::shared_ptr<Connection> self)
    {
        HttpResponse response;
        try {
            server_.serve(request_, response);
        } catch (const std::exception&) {
            response = HttpResponse{};
            response.status = 500;
        }
        request_ = HttpRequest{};
        asio::io_context& io = server_.io;
        // The last reference goes back with the answer: the connection ends on the loop's thread.
        asio::post(io,
            [self = std::move(self), response = std::move(response)]() mutable { self->answer(std::move(response)); });
    }

private:
    const ServiceServer::Limits& limits() const { return server_.limits; }

    // Cancels what the socket waits for at `when`; timedOut_ then tells that from other errors.
    void armDeadline(Clock::time_point when)
    {
        timedOut_ = false;
        deadline_.expires_at(when);
        deadline_.async_wait([weak = weak_from_this()](const error_code& error) {
            const auto self = weak.lock();
            // Re-armed meanwhile: a later operation has a deadline of its own.
            if (error || !self || self->deadline_.expiry() > Clock::now())
                return;
            self->timedOut_ = true;
            error_code ignored;
            self->socket_.cancel(ignored);
        });
    }

    void readHead()
    {
        parser_.emplace();
        // The head's limit is kept here, on the whole head: the parser's applies to what it has not
        // taken yet, and it takes the request line before the rest of the head has come.
        parser_->header_limit(static_cast<std::uint32_t>(2 * ServiceServer::headLimitBytes));
        // Beast refuses a Content-Length above its limit as it parses; admission decides instead.
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        request_ = HttpRequest{};
        headStarted_ = buffer_.size() > 0;
        headDeadline_ = Clock::now() + limits().headTimeout;
        headBytesParsed_ = 0;
        requestLineEnded_ = false;
        requestLineScanned_ = 0;
        unreadInput_ = false;
        pipelinedGet_ = false;
        // Kept alive between requests it is idle; a new connection's request is due, as a head is.
        hold(requestsServed_ > 0 && !headStarted_ ? Hold::idle : Hold::head);
        parseHead();
    }

    // Whether the head so far shows a request line too long for a target within the limit. The
    // parser takes the request line only once it is whole, so until then the buffer begins with it.
    bool requestLineTooLong()
    {
        if (requestLineEnded_)
            return false;
        const std::size_t scan = std::min(buffer_.size(), kRequestLineLimitBytes);
        const char* data = static_cast<const char*>(buffer_.data().data());
        if (scan > requestLineScanned_ &&
            std::memchr(data + requestLineScanned_, '\n', scan - requestLineScanned_) != nullptr) {
            requestLineEnded_ = true;
            return false;
        }
        requestLineScanned_ = scan;
        return buffer_.size() > kRequestLineLimitBytes;
    }

    void parseHead()
    {
        if (buffer_.size() > 0) {
            if (requestLineTooLong()) {
                unreadInput_ = true;
                return refuse(414, "The address is too long.");
            }
            error_code error;
            const std::size_t parsed = parser_->put(buffer_.data(), error);
            buffer_.consume(parsed);
            headBytesParsed_ += parsed;
            const bool whole = !error && parser_->is_header_done();
            if (headBytesParsed_ + (whole ? 0 : buffer_.size()) > ServiceServer::headLimitBytes ||
                error == http::error::header_limit) {
                unreadInput_ = true;
                return refuse(431, "The request's head is too large.");
            }
            if (whole)
                return admitHead();
            if (error && error != http::error::need_more)
                return refuse(400, "The request is malformed.");
        }
        // One byte past the limit tells a head that is too large from one that just fills it.
        const std::size_t room = ServiceServer::headLimitBytes + 1 - headBytesParsed_ - buffer_.size();
        const auto silence = requestsServed_ > 0 ? limits().keepAliveTimeout : limits().idleTimeout;
        armDeadline(headStarted_ ? headDeadline_ : Clock::now() + silence);
        const std::size_t want = std::min(room, std::max<std::size_t>(512, buffer_.capacity() - buffer_.size()));
        socket_.async_read_some(
            buffer_.prepare(want), [self = shared_from_this()](const error_code& error, std::size_t bytes) {
                self->buffer_.commit(bytes);
                if (error) {
                    // A head that began but did not end in time is answered; a silent connection just ends.
                    if (self->timedOut_ && self->headStarted_ && !self->ended_)
                        return self->refuse(400, "The request came too slowly.");
                    return self->end();
                }
                if (!self->headStarted_) {
                    self->headStarted_ = true;
                    self->headDeadline_ = Clock::now() + self->limits().headTimeout;
                    if (self->holds(Hold::idle))
                        self->hold(Hold::head);
                }
                self->parseHead();
            });
    }

    void admitHead()
    {
        hold(std::nullopt);
        const auto& head = parser_->get();
        request_.method = std::string(head.method_string());
        request_.target = std::string(head.target());
        const std::string_view target(head.target().data(), head.target().size());
        const std::size_t question = target.find('?');
        request_.path = percentDecode(target.substr(0, question), false);
        if (question != std::string_view::npos)
            addQueryMembers(target.substr(question + 1), request_.params);
        request_.version = static_cast<int>(head.version());
        for (const auto& field : head)
            request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        if (request_.has_header("Range"))
            request_.rangesMalformed = !parseRanges(request_.get_header_value("Range"), request_.ranges);
        request_.localPort = localPort_;
        headOnly_ = request_.method == "HEAD";
        http10_ = request_.version == 10;
        closeAfterAnswer_ = !head.keep_alive();
        const bool chunked = parser_->chunked();
        const bool lengthStated = parser_->content_length().has_value();
        const std::uint64_t length = parser_->content_length().value_or(0);
        parser_.reset();
        // Until it is read, a body stands where the next request would begin.
        unreadInput_ = chunked || length > 0 || request_.has_header("Transfer-Encoding");
        if (request_.target.size() > ServiceServer::targetLimitBytes)
            return refuse(414, "The address is too long.");

        HttpResponse answer;
        ServiceServer::Admission admission = ServiceServer::Admission::answered;
        std::string bodyOwner;
        try {
            admission = server_.admit(request_, answer, bodyOwner);
        } catch (const std::exception&) {
            return refuse(500, "The request could not be judged.");
        }
        switch (admission) {
        case ServiceServer::Admission::answered:
            closeAfterAnswer_ = true;
            return this->answer(std::move(answer));
        case ServiceServer::Admission::withoutBody:
            // What was sent as its body is not read, and must not be taken for the next request.
            if (unreadInput_)
                closeAfterAnswer_ = true;
            return dispatch();
        case ServiceServer::Admission::withBody:
            break;
        }
        if (chunked || !lengthStated)
            return refuse(411, "Send the body with a Content-Length.");
        if (!server_.holdBody(bodyOwner, length))
            return refuse(503, "The service is receiving too much at once; try again later.");
        bodyHeld_ = true;
        heldBodyBytes_ = length;
        bodyOwner_ = std::move(bodyOwner);
        if (bodyOwner_.empty())
            hold(Hold::strangerBody);
        if (length > 0 && asciiLowerCase(request_.get_header_value("Expect")) == "100-continue") {
            static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
            armDeadline(Clock::now() + limits().headTimeout);
            return asio::async_write(socket_, asio::buffer(goOn.data(), goOn.size()),
                [self = shared_from_this()](const error_code& error, std::size_t) {
                    if (error)
                        return self->end();
                    self->readBody();
                });
        }
        readBody();
    }

    void readBody()
    {
        bodyStart_ = Clock::now();
        // The Content-Length was checked against the route's cap; pages are taken only as they fill.
        request_.body.reserve(heldBodyBytes_);
        const std::size_t buffered = std::min<std::uint64_t>(buffer_.size(), heldBodyBytes_);
        request_.body.append(static_cast<const char*>(buffer_.data().data()), buffered);
        buffer_.consume(buffered);
        continueBody();
    }

    void continueBody()
    {
        const std::size_t have = request_.body.size();
        if (have == heldBodyBytes_) {
            unreadInput_ = false;
            // A form's fields are parameters, as the query's are.
            if (request_.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
                addQueryMembers(request_.body, request_.params);
            return dispatch();
        }
        const std::size_t piece = std::min<std::uint64_t>(heldBodyBytes_ - have, kPieceBytes);
        request_.body.resize(have + piece);
        armDeadline(server_.rateDeadline(bodyStart_, have));
        socket_.async_read_some(asio::buffer(request_.body.data() + have, piece),
            [self = shared_from_this(), have](const error_code& error, std::size_t bytes) {
                self->request_.body.resize(have + bytes);
                if (error) {
                    if (self->timedOut_ && !self->ended_)
                        return self->refuse(400, "The body came too slowly.");
                    return self->end();
                }
                self->continueBody();
            });
    }

    void dispatch()
    {
        hold(std::nullopt);
        if (server_.stopping)
            return end();
        // Whatever of the next request has come already was sent before this answer: pipelined.
        const bool pipelined = pipelined_;
        pipelined_ = buffer_.size() > 0 || hasInputWaiting();
        // Only a request that may safely be asked again gives its place up, until its answer is out.
        pipelinedGet_ =
            pipelined && !unreadInput_ && !bodyHeld_ && (request_.method == "GET" || request_.method == "HEAD");
        server_.workers.post(shared_from_this(), pipelinedGet_);
        if (pipelinedGet_)
            hold(Hold::pipelined);
    }

    // The server's own answers; the connection ends after them.
    void refuse(int status, const std::string& message)
    {
        HttpResponse response;
        response.status = status;
        response.set_content("{\"error\":\"" + message + "\"}", "application/json");
        response.closeConnection = true;
        answer(std::move(response));
    }

    void answer(HttpResponse response)
    {
        releaseBody();
        hold(std::nullopt);
        if (ended_ || server_.stopping || response.dropConnection)
            return end();
        closeAfterAnswer_ = closeAfterAnswer_ || response.closeConnection;
        response_ = std::move(response);
        const int status = response_.status < 0 ? 200 : response_.status;
        const std::uint64_t length = response_.provider ? response_.providedBytes : response_.body.size();
        answerHead_ = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
        for (const auto& [name, value] : response_.headers)
            answerHead_ += name + ": " + value + "\r\n";
        answerHead_ += "Content-Length: " + std::to_string(length) + "\r\n";
        if (closeAfterAnswer_)
            answerHead_ += "Connection: close\r\n";
        else if (http10_)
            answerHead_ += "Connection: keep-alive\r\n";  // HTTP/1.0 closes unless told otherwise
        answerHead_ += "\r\n";
        if (headOnly_) {
            response_.body.clear();
            response_.provider = nullptr;
        }
        answerStart_ = Clock::now();
        answerBytesWritten_ = 0;
        providedBytes_ = 0;
        writeAnswer();
    }

    void writeAnswer()
    {
        std::array<asio::const_buffer, 2> buffers{asio::buffer(answerHead_), asio::buffer(response_.body)};
        if (response_.provider && providedBytes_ < response_.providedBytes) {
            const std::size_t piece = std::min<std::uint64_t>(response_.providedBytes - providedBytes_, kPieceBytes);
            if (!response_.provider(providedBytes_, piece, piece_) || piece_.size() != piece)
                return end();
            providedBytes_ += piece;
            buffers[1] = asio::buffer(piece_);
        }
        const std::size_t bytes = asio::buffer_size(buffers);
        if (bytes == 0)
            return answered();
        // Should the reader not take it, it waits on its reader.
        hold(pipelinedGet_ ? Hold::pipelined : Hold::answer);
        armDeadline(server_.rateDeadline(answerStart_, answerBytesWritten_ + bytes));
        asio::async_write(socket_, buffers, [self = shared_from_this()](const error_code& error, std::size_t written) {
            self->answerBytesWritten_ += written;
            if (error)
                return self->end(self->timedOut_ ? Ending::reset : Ending::close);
            self->answerHead_.clear();
            self->response_.body.clear();
            self->writeAnswer();
        });
    }

    void answered()
    {
        response_ = HttpResponse{};
        piece_ = std::string();
        if (closeAfterAnswer_ || server_.stopping || ++requestsServed_ >= limits().maxRequestsPerConnection)
            return unreadInput_ && !server_.stopping ? linger() : end();
        // A large head made the buffer large; the next requests (pipelined ones in it too) may be
        // small, and a crowd of connections would each keep the room of its largest head.
        if (buffer_.capacity() > 4096 && buffer_.size() < buffer_.capacity() / 2)
            buffer_.shrink_to_fit();
        hold(pipelinedGet_ ? Hold::pipelined : Hold::answer);
        awaitAnswerSent();
    }

    // The next request is read only once the system has sent all of the last answer: the system
    // would take many answers to requests a client pipelined, and keep them for it however slowly
    // it reads, so a client has one answer outstanding at most. It must take it in time.
    void awaitAnswerSent()
    {
        int unsent = 0;
        if (::ioctl(socket_.native_handle(), SIOCOUTQNSD, &unsent) != 0 || unsent <= 0)
            return readHead();
        const Clock::time_point due = server_.rateDeadline(answerStart_, answerBytesWritten_);
        if (Clock::now() >= due)
            return end(Ending::reset);
        sendWait_.expires_at(std::min(due, Clock::now() + std::chrono::milliseconds(100)));
        sendWait_.async_wait([self = shared_from_this()](const error_code& error) {
            if (!error && !self->ended_)
                self->awaitAnswerSent();
        });
    }

    // The answer is out: no more is written, and what the client still sends is read and thrown
    // away for a moment, so that the system does not reset the connection under the answer.
    void linger()
    {
        hold(Hold::lingering);
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        lingerDeadline_ = Clock::now() + ServiceServer::lingerTime;
        discard(0);
    }

    void discard(std::size_t discardedBytes)
    {
        armDeadline(lingerDeadline_);
        socket_.async_read_some(asio::buffer(server_.discarded),
            [self = shared_from_this(), discardedBytes](const error_code& error, std::size_t bytes) {
                if (error || discardedBytes + bytes >= ServiceServer::lingerBytes)
                    return self->end();
                self->discard(discardedBytes + bytes);
            });
    }

    void releaseBody()
    {
        if (std::exchange(bodyHeld_, false))
            server_.releaseBody(bodyOwner_, heldBodyBytes_);
        heldBodyBytes_ = 0;
    }

    ServiceServer::Impl& server_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    asio::steady_timer sendWait_;  // polls for the last answer to be sent
    const std::uint64_t acceptTurn_;
    bool timedOut_ = false;
    bool ended_ = false;
    int localPort_ = 0;
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    bool headStarted_ = false;
    Clock::time_point headDeadline_{};
    std::size_t headBytesParsed_ = 0;  // of this request's head, taken by the parser
    bool requestLineEnded_ = false;
    std::size_t requestLineScanned_ = 0;  // bytes of the buffer looked through for its end
    HttpRequest request_;
    bool unreadInput_ = false;         // the request's body (or the rest of its head) is not read
    bool pipelined_ = false;           // the request came before the answer to the last one was made
    bool pipelinedGet_ = false;        // ... and is a GET or HEAD: it gives way to a newcomer
    bool bodyHeld_ = false;            // counted in its owner's budget
    std::uint64_t heldBodyBytes_ = 0;  // the admitted body's length
    std::string bodyOwner_;
    Clock::time_point bodyStart_{};
    Clock::time_point lingerDeadline_{};
    std::optional<Hold> hold_;
    std::list<Connection*>::iterator holdPlace_;
    bool headOnly_ = false;  // HEAD: the answer's head only
    bool http10_ = false;
    bool closeAfterAnswer_ = false;
    std::size_t requestsServed_ = 0;
    HttpResponse response_;
    std::string answerHead_;
    std::string piece_;
    std::uint64_t providedBytes_ = 0;
    std::uint64_t answerBytesWritten_ = 0;
    Clock::time_point answerStart_{};
};

void serveOnWorker(std::shared_ptr<Connection> connection)
{
    Connection& served = *connection;
    served.serveRequest(std::move(connection));
}

}  // namespace

void ServiceServer::Impl::accept()
{
    if (stopping)
        return;
    acceptor.async_wait(tcp::acceptor::wait_read, [this](const error_code& waited) {
        if (stopping || waited == asio::error::operation_aborted)
            return;
        // Every connection waiting is taken at once: taken one a turn of the loop, a crowd that
        // keeps coming back would keep a newcomer waiting behind it.
        ++acceptTurn;
        for (int taken = 0; taken < 1024; ++taken) {
            error_code error;
            tcp::socket socket = acceptor.accept(error);
            if (error == asio::error::would_block || error == asio::error::try_again)
                break;
            if (error == asio::error::connection_aborted)
                continue;
            if (error) {
                // Out of file descriptors and the like: tried again shortly instead of at once and for ever.
                acceptRetry.expires_after(std::chrono::milliseconds(100));
                acceptRetry.async_wait([this](const error_code& retried) {
                    if (!retried)
                        accept();
                });
                return;
            }
            // Accepting never waits for a place: a crowd that holds them all would keep everyone out.
            // When none can be had, the newcomer is closed.
            if (connections.size() < places || makeRoom())
                std::make_shared<Connection>(*this, std::move(socket))->start();
        }
        accept();
    });
}

bool ServiceServer::Impl::makeRoom()
{
    for (std::size_t kind = 0; kind < kHoldKinds; ++kind) {
        auto& line = holders[kind];
        int looked = 0;
        while (!line.empty()) {
            Connection* longest = line.front();
            // Its request has begun to come: it waits for a head now, and goes to the end of that line.
            if (longest->holds(Hold::idle) && longest->hasInputWaiting()) {
                longest->hold(Hold::head);
                continue;
            }
            if (kind == static_cast<std::size_t>(Hold::pipelined)) {
                // Its answer is not sent; one that no worker has begun is not made at all.
                const std::shared_ptr<Connection> withdrawn = workers.withdraw(longest);
                longest->end();
                return true;
            }
            if (kind == static_cast<std::size_t>(Hold::answer)) {
                // A reader that takes its answer as it comes keeps its place, at the end of the line.
                if (!longest->hasOutputWaiting()) {
                    if (++looked >= kAnswersLookedAt || line.size() == 1)
                        break;
                    longest->hold(Hold::answer);
                    continue;
                }
                // What its reader has not taken is dropped, not sent on after the end.
                longest->end(Connection::Ending::reset);
                return true;
            }
            // One that came in this same turn has had no time to send its head; those behind it neither.
            if (longest->acceptedThisTurn())
                break;
            longest->end();
            return true;
        }
    }
    return false;
}

bool ServiceServer::Impl::holdBody(const std::string& owner, std::uint64_t length)
{
    const bool small = length <= smallBodyBytes;
    if (owner.empty()) {
        if (small)
            return true;
        if (length > limits.strangerBodyLimitBytes - strangerBodyBytes)
            return false;
        strangerBodyBytes += length;
        return true;
    }
    const auto found = accountShares.find(owner);
    const Share held = found == accountShares.end() ? Share{} : found->second;
    if (held.bodies >= accountPlaces)
        return false;
    if (!small &&
        (length > limits.heldBodyLimitBytes - accountBodyBytes || length > limits.accountShareBytes - held.bytes)) {
        return false;
    }
    Share& share = accountShares[owner];
    ++share.bodies;
    if (!small) {
        share.bytes += length;
        accountBodyBytes += length;
    }
    return true;
}

void ServiceServer::Impl::releaseBody(const std::string& owner, std::uint64_t length)
{
    const bool small = length <= smallBodyBytes;
    if (owner.empty()) {
        if (!small)
            strangerBodyBytes -= length;
        return;
    }
    const auto share = accountShares.find(owner);
    if (!small) {
        accountBodyBytes -= length;
        share->second.bytes -= length;
    }
    if (--share->second.bodies == 0)
        accountShares.erase(share);
}

ServiceServer::ServiceServer(Limits limits, Admit admit, Serve serve)
    : impl_(std::make_unique<Impl>(limits, std::move(admit), std::move(serve)))
{ }

ServiceServer::~ServiceServer()
{
    stop();
}

int ServiceServer::bindLoopback(int port)
{
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("cannot listen on " + address + ": " + std::strerror(errno));
    // Only so that a restart is not refused while the last run's connections linger in TIME_WAIT;
    // a port that something listens on stays refused.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EADDRINUSE)
            throw std::runtime_error(address + " is in use: another program listens on that port");
        throw std::runtime_error("cannot listen on " + address + ": " + std::strerror(error));
    }
    impl_->acceptor.assign(tcp::v4(), fd);
    impl_->acceptor.non_blocking(true);
    return ntohs(local.sin_port);
}

void ServiceServer::start()
{
    Impl& impl = *impl_;
    if (impl.started)
        return;
    impl.started = true;
    // Each connection is an open file: places stay below the limit, with room for the files that
    // requests open, so that accepting does not fail for want of one.
    impl.places = std::max<std::size_t>(impl.limits.maxConnections, 1);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const rlim_t reserve = 64 + 4 * static_cast<rlim_t>(impl.limits.workerThreads);
        impl.places = std::min<std::size_t>(impl.places, files.rlim_cur > reserve + 1 ? files.rlim_cur - reserve : 1);
    }
    impl.accountPlaces = std::max<std::size_t>(impl.places / 4, 1);
    impl.work.emplace(asio::make_work_guard(impl.io));
    impl.accept();
    impl.loop = std::thread([&impl] {
        for (;;) {
            try {
                impl.io.run();
                return;
            } catch (const std::exception&) {
                // A handler failed (memory, most likely): its connection is gone, the others go on.
            }
        }
    });
}

void ServiceServer::stop()
{
    Impl& impl = *impl_;
    if (!impl.started)
        return;
    impl.started = false;
    // Ended on the loop's thread, which owns them; no request goes to a worker after this.
    std::promise<void> ended;
    asio::post(impl.io, [&impl, &ended] {
        impl.stopping = true;
        error_code ignored;
        impl.acceptor.close(ignored);
        impl.acceptRetry.cancel();
        for (Connection* connection : std::vector<Connection*>(impl.connections.begin(), impl.connections.end()))
            connection->end();
        ended.set_value();
    });
    ended.get_future().wait();
    impl.workers.join();
    // The loop ends once the answers that workers handed back have found their connections ended.
    impl.work.reset();
    impl.loop.join();
}

}  // namespace corvandel::service
