#include "rf/source/open_sample_source.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "rf/source/iq_file_source.h"
#include "rf/source/resampling_source.h"
#include "rf/source/rtl_tcp_source.h"
#include "rf/source/soapy_source.h"

namespace korvo::rf {
namespace {

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

bool IsSampleSourceAddress(const std::string& text) {
    return StartsWithIgnoringCase(text, kRtlTcpScheme) ||
           StartsWithIgnoringCase(text, kSoapyScheme);
}

std::unique_ptr<SampleSource> OpenSampleSource(const std::string& text,
                                               const SampleSourceOptions& options,
                                               std::string* error) {
    std::unique_ptr<SampleSource> source;
    if (StartsWithIgnoringCase(text, kRtlTcpScheme)) {
        source = RtlTcpSource::Open(text, options.tuner, error);
    } else if (StartsWithIgnoringCase(text, kSoapyScheme)) {
        source = SoapySource::Open(text, options.tuner, error);
    } else {
        const IqFormat format =
            options.format.value_or(IqFormatFromFileName(text).value_or(IqFormat::kU8));
        source = IqFileSource::Open(text, format, options.tuner.sampleRate, error);
    }
    if (source == nullptr) {
        return nullptr;
    }
    if (std::abs(source->SampleRate() - options.outputRate) < 0.5) {
        return source;
    }
    auto resampled = ResamplingSource::Wrap(std::move(source), options.outputRate, error);
    if (resampled == nullptr) {
        return nullptr;
    }
    return resampled;
}

}  // namespace korvo::rf
