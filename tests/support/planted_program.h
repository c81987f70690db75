// A small shell script planted as a program below the stand-in root: it
// writes its arguments, then the values of the environment variables it is
// told to report, each ended by a zero byte, into a file beside itself.
#pragma once
#include <string>
#include <vector>

namespace rixtest {

// Plants the script at the Windows path (its folders made) and returns the
// host path of the file it will write ("argv.bin" beside it).
std::string PlantArgvRecorder(const std::wstring &windowsPath,
                              const std::vector<std::string> &reportVariables = {});

// The zero-ended strings of a file the script wrote (empty when none).
std::vector<std::string> ReadRecordedStrings(const std::string &hostPath);

}  // namespace rixtest
