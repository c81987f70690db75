// Small shell scripts planted as programs below the stand-in root: one
// writes its arguments, then the values of the environment variables it is
// told to report, each ended by a zero byte, into a file beside itself;
// another never ends by itself. And what a started program may leave in
// this process: threads and children.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace rixtest {

// Plants the script at the Windows path (its folders made) and returns the
// host path of the file it will write ("argv.bin" beside it).
std::string PlantArgvRecorder(const std::wstring &windowsPath,
                              const std::vector<std::string> &reportVariables = {});

// The zero-ended strings of a file the script wrote (empty when none).
std::vector<std::string> ReadRecordedStrings(const std::string &hostPath);

// Plants a program that does not end by itself: it writes its process id
// (ended by a zero byte) into "pid" beside itself and sleeps, its standard
// streams on /dev/null so that no reader of this process's output waits for
// it. Returns the host path of the pid file.
std::string PlantHangingProgram(const std::wstring &windowsPath);
// The id the pid file names once the program wrote it (waits up to 20 s),
// or 0.
pid_t PlantedProgramPid(const std::string &pidFile);

// The number of threads of this process.
size_t ThreadCount();
// True when this process has a child, running or a zombie.
bool HasChildProcess();

}  // namespace rixtest
