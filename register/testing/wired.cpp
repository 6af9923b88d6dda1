// The register's parts connected as MAIN connects them, before any test of a test program starts.
#include "register/startup/wiring.h"

namespace {

const bool kWired = (reg::wire_register(), true);

}  // namespace
