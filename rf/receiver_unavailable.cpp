// The receiver of a build without the demodulator or the channel decoder: every input is
// refused with one line, so that the programs still build and say why.
#include <mutex>

#include "rf/receiver.h"

namespace korvo::rf {

struct Receiver::State {
    std::unique_ptr<SampleSource> source;
    std::string name;
    ReceiverOptions options;
    std::string error = "this build has no DAB demodulator";
    mutable std::mutex statsMutex;
    RfStats stats;
};

Receiver::Receiver(std::unique_ptr<SampleSource> source, std::string name,
                   const ReceiverOptions& options)
    : state_(std::make_unique<State>()) {
    state_->source = std::move(source);
    state_->name = std::move(name);
    state_->options = options;
}

Receiver::~Receiver() = default;
ReceiverStatus Receiver::NextFrame(EtiFrame*) {
    return ReceiverStatus::kError;
}
ReceiverStatus Receiver::WaitForFrame() {
    return ReceiverStatus::kError;
}
ReceiverStatus Receiver::ReadBytes(std::span<std::uint8_t>, std::size_t* got) {
    *got = 0;
    return ReceiverStatus::kError;
}
RfStats Receiver::Stats() const {
    return {};
}
void Receiver::Stop() {
    state_->source->Stop();
}
bool Receiver::Live() const {
    return state_->source->Live();
}
const std::string& Receiver::Name() const {
    return state_->name;
}
const std::string& Receiver::Error() const {
    return state_->error;
}
std::string Receiver::NoSignalMessage() const {
    return "no DAB signal in " + state_->name;
}
bool ReceiverAvailable() {
    return false;
}

}  // namespace korvo::rf
