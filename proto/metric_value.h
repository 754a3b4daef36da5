// The one sample type of the agent. A sample is made once by its producer and then moved, never
// copied field by field: collector list -> receive queue -> batch -> request (AddAllocated).
#pragma once

#include <memory>
#include <vector>

#include "proto/orbis3.pb.h"

using MetricValue = orbis3::TransferRequest::MetricValue;
using MetricValuePtr = std::unique_ptr<MetricValue>;
using MetricValueList = std::vector<MetricValuePtr>;
