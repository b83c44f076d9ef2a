// Child processes for tests that span processes.
#pragma once

#include "common/unique_resource.h"
#include "tests/support/named_objects.h"

#include <windows.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarntest {

class ChildProcess {
public:
    // Starts program (a base name such as "quarn_test_helper" is looked up
    // beside the running program) with args. Its standard output and error are
    // collected; input, when given, is its whole standard input. A child that
    // is still running when the object goes is killed.
    static std::unique_ptr<ChildProcess> Start(const std::string& program, const std::vector<std::string>& args,
                                               const std::optional<std::string>& input = std::nullopt);
    // Starts program the same way with this process's standard handles and
    // no handle inherited: nothing is collected, and no thread reads for it
    // (the benchmark's children, which must not share its handles).
    static std::unique_ptr<ChildProcess> StartInheriting(const std::string& program,
                                                         const std::vector<std::string>& args);
    ~ChildProcess();

    // The exit code, or empty when the child has not ended within timeoutMs.
    std::optional<DWORD> Wait(DWORD timeoutMs);
    void Kill();
    HANDLE Handle() const { return process_.Get(); }
    DWORD Id() const { return id_; }
    // What the child wrote; complete once Wait has returned an exit code
    // (empty for a child started by StartInheriting).
    std::string Output();

private:
    ChildProcess() = default;

    // What the reader thread shares with the child object; the reader keeps
    // it alive should it outlive the object.
    struct Reading {
        std::mutex lock;
        std::string output;                // under lock
        quarn::UniqueHandle thread;        // the reader's own, for cancelling its read
        quarn::UniqueHandle done;          // set when the reader has stopped reading
    };

    // Joins the reader once the pipe has ended, or, when some other process
    // still holds its write end, once its read has been cancelled.
    void FinishReading();

    quarn::UniqueHandle process_;
    DWORD id_ = 0;
    std::thread reader_;
    std::shared_ptr<Reading> reading_;
};

struct RunResult {
    std::optional<DWORD> exitCode;  // empty: did not end in time (and was killed)
    std::string output;
};

// Starts program, waits for its end and returns its exit code and output.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, DWORD timeoutMs = 30000,
              const std::optional<std::string>& input = std::nullopt);

}  // namespace quarntest
