// Serves the test host's counter segments as the stand-in statistics library's instance.
#ifndef TESTING_ZELTROPAPI_HOST_SOURCE_H
#define TESTING_ZELTROPAPI_HOST_SOURCE_H

#include <string>

namespace zt::testing {

// Makes the test host's live counter segments the instance living in `workdir` (the
// current directory when empty). A counter is named "<segment>.<suffix>.<name>" (an
// empty segment name or suffix left out with its dot); its semantics is its description's "type" (counter 'c',
// gauge 'g', bitmap 'b', else '?'); it is raw when its description says "raw": true.
void ServeHostCounters(const std::string &workdir = "");
// No instance any more.
void StopServingCounters();

}  // namespace zt::testing

#endif
