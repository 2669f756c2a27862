// Test support for the server-control tests (and the messaging tests that
// drive them): DBG_Log's lines captured on the logging core's test clock, the
// platform's one capture helper under the name these tests use.
#pragma once

#include "platform/test_log_capture.h"

using ServLogCapture = DbgLogCaptureOnTestClock;
