// In GoogleTest's binaries, a bound of the recording platform that a test
// passes fails that test by an assertion, and the run goes on.
#include <gtest/gtest.h>

#include <string>

#include "tests/fake_platform.h"

namespace {

const bool failsTheTest = [] {
    FakePlatform::boundPassed = [](const std::string& what) { ADD_FAILURE() << "FakePlatform: " << what; };
    return true;
}();

}  // namespace
