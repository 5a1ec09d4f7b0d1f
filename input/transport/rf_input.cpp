#include "input/transport/rf_input.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace korvo::input {
namespace {

std::mutex currentMutex;
std::weak_ptr<rf::Receiver> currentReceiver;
std::optional<rf::RfStats> closedStats;  // of the latest receiver, once it is gone

// When a live source's wait gives up: a stop request, or the deadline of the reader's wait.
struct GiveUpState {
    std::atomic<std::int64_t> deadlineNs{0};  // steady clock; 0: none

    void Set(std::optional<TransportClock::time_point> deadline) {
        deadlineNs.store(deadline ? std::max<std::int64_t>(
                                        1, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               deadline->time_since_epoch())
                                               .count())
                                  : 0);
    }
    bool Now() const {
        if (TransportWaitsInterrupted()) {
            return true;
        }
        const std::int64_t deadline = deadlineNs.load();
        return deadline != 0 && std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    TransportClock::now().time_since_epoch())
                                        .count() >= deadline;
    }
};

// The receiver's ETI-NI frames as bytes; a deadline or a stop request ends a wait on a live
// source (checked by the source every 100 ms) without ending the input.
class RfTransport final : public ByteTransport {
  public:
    RfTransport(std::shared_ptr<rf::Receiver> receiver, std::shared_ptr<GiveUpState> giveUp)
        : receiver_(std::move(receiver)), giveUp_(std::move(giveUp)) {}
    ~RfTransport() override {
        std::lock_guard lock(currentMutex);
        if (currentReceiver.lock() == receiver_) {
            closedStats = receiver_->Stats();
        }
    }
    RfTransport(const RfTransport&) = delete;
    RfTransport& operator=(const RfTransport&) = delete;

    TransportRead Read(std::span<std::uint8_t> into) override {
        giveUp_->Set(deadline_);
        if (TransportWaitsInterrupted()) {
            return {TransportStatus::kInterrupted, 0};
        }
        if (DeadlinePassed()) {
            return {TransportStatus::kTimeout, 0};
        }
        std::size_t got = 0;
        switch (receiver_->ReadBytes(into, &got)) {
            case rf::ReceiverStatus::kFrame:
                return {TransportStatus::kData, got};
            case rf::ReceiverStatus::kEnd:
                return {TransportStatus::kEnd, 0};
            case rf::ReceiverStatus::kStopped:
                return {TransportWaitsInterrupted() ? TransportStatus::kInterrupted
                                                    : TransportStatus::kTimeout,
                        0};
            case rf::ReceiverStatus::kNoSignal:
                // After frames came, a source that ends is the end of the input.
                return {TransportStatus::kEnd, 0};
            case rf::ReceiverStatus::kError:
                break;
        }
        error_ = receiver_->Error();
        return {TransportStatus::kError, 0};
    }

  private:
    std::shared_ptr<rf::Receiver> receiver_;
    std::shared_ptr<GiveUpState> giveUp_;
};

}  // namespace

bool IsIqInput(const std::string& path, InputFormat format) {
    return format == InputFormat::kIq || rf::IsSampleSourceAddress(path) ||
           rf::IqFormatFromFileName(path).has_value();
}

OpenError OpenIqInput(const std::string& path, const rf::SampleSourceOptions& options, double wait,
                      std::unique_ptr<ByteReader>* reader, std::string* message) {
    reader->reset();
    if (path != "-" && !rf::IsSampleSourceAddress(path)) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            const bool missing = errno == ENOENT || errno == ENOTDIR;
            *message = path + (missing ? std::string(": no such file")
                                       : ": " + std::string(std::strerror(errno)));
            return missing ? OpenError::kMissingInput : OpenError::kUnreadableInput;
        }
        if (S_ISDIR(st.st_mode)) {
            *message = path + ": is a directory";
            return OpenError::kUnreadableInput;
        }
    }
    const double seconds = wait < 0 ? kDefaultLiveWaitSeconds : wait;
    rf::SampleSourceOptions sourceOptions = options;
    // A live source's waits end for a stop request, and while opening for the wait's end too.
    auto giveUp = std::make_shared<GiveUpState>();
    giveUp->Set(TransportClock::now() + std::chrono::duration_cast<TransportClock::duration>(
                                            std::chrono::duration<double>(seconds)));
    sourceOptions.tuner.giveUp = [giveUp] { return giveUp->Now(); };
    auto source = rf::OpenSampleSource(path, sourceOptions, message);
    if (source == nullptr) {
        return OpenError::kUnreadableInput;
    }
    rf::ReceiverOptions receiverOptions;
    receiverOptions.noSignalSeconds = seconds;
    auto receiver = std::make_shared<rf::Receiver>(std::move(source), path, receiverOptions);
    // The first frame, so that an input without a signal is refused here with its own words.
    switch (receiver->WaitForFrame()) {
        case rf::ReceiverStatus::kFrame:
            break;
        case rf::ReceiverStatus::kError:
            *message = receiver->Error();
            return OpenError::kUnreadableInput;
        case rf::ReceiverStatus::kStopped:
            if (TransportWaitsInterrupted()) {
                *message = path + ": interrupted";
                return OpenError::kUnreadableInput;
            }
            [[fallthrough]];  // the wait ended first
        case rf::ReceiverStatus::kEnd:
        case rf::ReceiverStatus::kNoSignal:
            *message = receiver->NoSignalMessage();
            return OpenError::kNotInTime;
    }
    {
        std::lock_guard lock(currentMutex);
        currentReceiver = receiver;
        closedStats.reset();
    }
    giveUp->Set(std::nullopt);
    *reader = std::make_unique<ByteReader>(
        std::make_unique<RfTransport>(std::move(receiver), std::move(giveUp)));
    return OpenError::kOk;
}

std::optional<rf::RfStats> LatestRfStats() {
    std::lock_guard lock(currentMutex);
    if (const auto receiver = currentReceiver.lock()) {
        return receiver->Stats();
    }
    return closedStats;
}

}  // namespace korvo::input
