#include "apps/korvo-split/graph_job.h"

JobResult RunGraph(korvo::input::SuperFrameSource&, const JobSettings&, const GraphOptions&,
                   OutputSession&, SplitStats&, std::string& error) {
    error = "this build has no filter graph yet; run with --fast";
    return JobResult::kFailed;
}
