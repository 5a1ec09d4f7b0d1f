#pragma once
// The graph driver of korvo-split (the default): a source filter over the recording, the Korvo
// Splitter created by class identifier (or loaded from its module file), and a sink filter over
// the container sink, run through the splitter's host protocol.

#include <string>

#include "host/jobs/split_job.h"

namespace korvo::host {

struct GraphOptions {
    std::string modulePath;      // --module: the splitter module to load when not registered
    std::string executablePath;  // argv[0], for messages
};

// Runs the graph over `source` into `output`; fills `stats` with the output pass's counts.
JobResult RunGraph(korvo::input::SuperFrameSource& source, const JobSettings& settings,
                   const GraphOptions& graph, OutputSession& output, SplitStats& stats,
                   std::string& error);

}  // namespace korvo::host
