#include "tests/support/child_process.h"

#include "tests/support/windows.h"

namespace quarntest {
namespace {

// Quotes one argument so that the child's command-line parser gives it back
// unchanged.
std::string Quote(const std::string& arg)
{
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
        return arg;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

std::string ProgramPath(const std::string& program)
{
    if (program.find_first_of("\\/") != std::string::npos)
        return program;
    const bool hasSuffix = program.size() > 4 && _stricmp(program.c_str() + program.size() - 4, ".exe") == 0;
    return ExeDirectory() + program + (hasSuffix ? "" : ".exe");
}

std::string CommandLine(const std::string& path, const std::vector<std::string>& args)
{
    std::string commandLine = Quote(path);
    for (const auto& arg : args)
        commandLine += " " + Quote(arg);
    return commandLine;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::StartInheriting(const std::string& program,
                                                            const std::vector<std::string>& args)
{
    const std::string path = ProgramPath(program);
    std::string commandLine = CommandLine(path, args);
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info))
        return nullptr;
    quarn::UniqueHandle thread(info.hThread);
    std::unique_ptr<ChildProcess> child(new ChildProcess);
    child->process_.Reset(info.hProcess);
    child->id_ = info.dwProcessId;
    return child;
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                                                  const std::optional<std::string>& input)
{
    const std::string path = ProgramPath(program);
    std::string commandLine = CommandLine(path, args);

    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return nullptr;
    quarn::UniqueHandle reader(readEnd), writer(writeEnd);
    SetHandleInformation(reader.Get(), HANDLE_FLAG_INHERIT, 0);

    quarn::UniqueHandle inputRead, inputWrite;
    if (input) {
        HANDLE r = nullptr, w = nullptr;
        if (!CreatePipe(&r, &w, &inherit, static_cast<DWORD>(input->size() + 1)))
            return nullptr;
        inputRead.Reset(r);
        inputWrite.Reset(w);
        SetHandleInformation(inputWrite.Get(), HANDLE_FLAG_INHERIT, 0);
        // The pipe was made large enough to take all of it before the child runs.
        DWORD written = 0;
        WriteFile(inputWrite.Get(), input->data(), static_cast<DWORD>(input->size()), &written, nullptr);
        inputWrite.Reset();
    }

    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input ? inputRead.Get() : GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writer.Get();
    startup.hStdError = writer.Get();
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &info))
        return nullptr;
    quarn::UniqueHandle thread(info.hThread);
    writer.Reset();  // the child holds the only write end now
    inputRead.Reset();

    std::unique_ptr<ChildProcess> child(new ChildProcess);
    child->process_.Reset(info.hProcess);
    child->id_ = info.dwProcessId;
    child->reading_ = std::make_shared<Reading>();
    Reading& reading = *child->reading_;
    reading.done.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    quarn::UniqueHandle started(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    child->reader_ = std::thread([pipe = std::move(reader), shared = child->reading_, started = started.Get()]() {
        // Its own handle, for CancelSynchronousIo: a std::thread has none.
        HANDLE self = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        shared->thread.Reset(self);
        SetEvent(started);
        char chunk[4096];
        DWORD got = 0;
        while (ReadFile(pipe.Get(), chunk, sizeof(chunk), &got, nullptr) && got > 0) {
            std::lock_guard<std::mutex> hold(shared->lock);
            shared->output.append(chunk, got);
        }
        SetEvent(shared->done.Get());
    });
    WaitForSingleObject(started.Get(), INFINITE);
    return child;
}

ChildProcess::~ChildProcess()
{
    Kill();
    Wait(10000);
    FinishReading();
}

// Under Wine a process that starts the desktop's explorer.exe (its first
// window in a session) passes its standard output and error on to it, and
// explorer keeps them until it ends: the pipe then never ends although the
// child has. What the child wrote has been read by the time it has ended
// and a moment has passed.
void ChildProcess::FinishReading()
{
    if (!reader_.joinable())
        return;
    constexpr DWORD kPipeEndWait = 2000;
    const HANDLE done = reading_->done.Get();
    for (int i = 0; i < 100 && WaitForSingleObject(done, i == 0 ? kPipeEndWait : 50) == WAIT_TIMEOUT; ++i)
        CancelSynchronousIo(reading_->thread.Get());
    if (WaitForSingleObject(done, 0) == WAIT_OBJECT_0)
        reader_.join();
    else
        reader_.detach();  // the read could not be cancelled: the reader keeps what it shares
}

std::optional<DWORD> ChildProcess::Wait(DWORD timeoutMs)
{
    if (WaitForSingleObject(process_.Get(), timeoutMs) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_.Get(), &code);
    return code;
}

void ChildProcess::Kill()
{
    if (WaitForSingleObject(process_.Get(), 0) == WAIT_TIMEOUT)
        TerminateProcess(process_.Get(), 0xDEAD);
}

std::string ChildProcess::Output()
{
    // The pipe ends when every holder of its write end has gone; a grandchild
    // that inherited it could keep it open, so the wait here is bounded by
    // the caller's Wait on the child itself.
    if (!reading_)
        return {};
    if (WaitForSingleObject(process_.Get(), 0) == WAIT_OBJECT_0)
        FinishReading();
    std::lock_guard<std::mutex> hold(reading_->lock);
    return reading_->output;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args, DWORD timeoutMs,
              const std::optional<std::string>& input)
{
    auto child = ChildProcess::Start(program, args, input);
    if (!child)
        return {std::nullopt, "cannot start " + program};
    RunResult result;
    result.exitCode = child->Wait(timeoutMs);
    if (!result.exitCode)
        child->Kill();
    child->Wait(10000);
    result.output = child->Output();
    return result;
}

}  // namespace quarntest
