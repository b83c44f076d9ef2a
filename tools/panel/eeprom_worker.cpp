/*
 * Runs EEPROM jobs one after another on a worker thread and reports to a window by posted
 * messages. The public calls only queue a job and set an event; Run takes the jobs in order, and
 * each one ends in Finish, which publishes its result line. Reading, comparing and saving share
 * ReadPass, and both kinds of writing share WriteOne; these two call the device and mark the
 * grid's cells as they go. The queue and the progress have a mutex each, while the compared file
 * is touched by jobs alone and needs none. A compare must leave differences or unread bytes before
 * WriteCompared has anything to write.
 */
#include "tools/panel/eeprom_worker.h"

#include "tools/panel/worker_thread.h"

#include "quarn.h"

#include <cwchar>

namespace qp {

namespace {

constexpr ULONGLONG kProgressPostMs = 30;  // progress messages at most this often
constexpr ULONGLONG kCellsPostMs = 50;     // grid repaints at most this often

// Adds an s for every number but one: "0 bytes", "1 byte", "2 bytes".
std::wstring Count(unsigned n, const wchar_t* what)
{
    return std::to_wstring(n) + L" " + what + (n == 1 ? L"" : L"s");
}

std::wstring FileName(const std::wstring& path)
{
    const std::size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::wstring HexAddress(unsigned address)
{
    wchar_t text[16];
    std::swprintf(text, 16, L"0x%04X", address);
    return text;
}

std::optional<std::vector<std::uint8_t>> ReadWholeFile(const std::wstring& path, std::size_t maxBytes, DWORD* error)
{
    // Sharing for reading only means that nobody can open the file for writing while it is read,
    // so the size taken below stays true.
    quarn::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) {
        *error = GetLastError();
        return std::nullopt;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.Get(), &size)) {
        *error = GetLastError();
        return std::nullopt;
    }
    // Checked before the buffer is allocated, so that a huge file costs no memory. A file of
    // exactly maxBytes is accepted.
    if (static_cast<ULONGLONG>(size.QuadPart) > maxBytes) {
        *error = ERROR_FILE_TOO_LARGE;
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size.QuadPart));
    DWORD got = 0;
    // An empty file skips the read and gives an empty vector, which is a success and differs from
    // the empty optional. Fewer bytes than the size count as a failure.
    if (!bytes.empty() && (!ReadFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) ||
                           got != bytes.size())) {
        *error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_HANDLE_EOF;
        return std::nullopt;
    }
    return bytes;
}

bool WriteWholeFile(const std::wstring& path, const std::vector<std::uint8_t>& bytes, DWORD* error)
{
    // CREATE_ALWAYS empties an existing file on opening, so its old contents are gone before the
    // first new byte is written. Share mode 0 keeps others out until the handle closes.
    quarn::UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD wrote = 0;
    if (!file || (!bytes.empty() && (!WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote,
                                                nullptr) ||
                                     wrote != bytes.size()))) {
        *error = GetLastError();
        return false;
    }
    return true;
}

EepromWorker::EepromWorker(HWND notify, UINT message, GridModel& grid, FailureLog& failures)
    : notify_(notify), message_(message), grid_(grid), failures_(failures)
{
    // An auto-reset event, not set at first. A signal given while the worker is busy or not yet
    // started stays until its next wait, so it is not lost.
    work_.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
}

// Waits without limit, because the thread uses this object's members until Run returns.
EepromWorker::~EepromWorker() { Stop(); }

void EepromWorker::Start() { thread_.Reset(StartWorker(this)); }

bool EepromWorker::Stop(DWORD timeoutMs)
{
    // Set before the event, so that a worker woken by it finds the flag and leaves instead of
    // waiting again.
    stopping_.store(true);
    cancel_.store(true);
    SetEvent(work_.Get());
    // True at once when the thread was never started. After a timeout Stop can be called again, as
    // the destructor does, because the handle is kept.
    return !thread_ || WaitForSingleObject(thread_.Get(), timeoutMs) == WAIT_OBJECT_0;
}

void EepromWorker::Queue(std::function<void()> job)
{
    {
        std::lock_guard guard(queueLock_);
        queue_.push_back(std::move(job));
    }
    {
        // Busy from the moment it is asked, so the window's buttons follow
        // at once.
        std::lock_guard guard(progressLock_);
        progress_.busy = true;
        progress_.done = 0;
        progress_.total = 0;
        progress_.activity = L"Starting";
    }
    SetEvent(work_.Get());
}

void EepromWorker::ReadRange(unsigned first, std::optional<unsigned> last)
{
    // Captures copies of the arguments, as the job runs later on another thread, when the caller's
    // own variables may be gone. The other jobs do the same with their paths.
    Queue([=, this] { DoRead(first, last); });
}

void EepromWorker::WriteByte(unsigned address, std::uint8_t value)
{
    Queue([=, this] { DoWriteByte(address, value); });
}

void EepromWorker::Compare(const std::wstring& path, unsigned first)
{
    Queue([=, this] { DoCompare(path, first); });
}

void EepromWorker::WriteCompared(bool verify)
{
    Queue([=, this] { DoWriteCompared(verify); });
}

void EepromWorker::Save(const std::wstring& path, unsigned first, std::optional<unsigned> last, bool verify)
{
    Queue([=, this] { DoSave(path, first, last, verify); });
}

EepromProgress EepromWorker::Progress() const
{
    std::lock_guard guard(progressLock_);
    return progress_;
}

void EepromWorker::Run()
{
    for (;;) {
        // Several signals before a wait merge into one, so one wake must empty the whole queue. A
        // signal whose job was already taken only leads to one look at an empty queue.
        WaitForSingleObject(work_.Get(), INFINITE);
        for (;;) {
            // Looked at before each job, so jobs still queued when the worker is stopped are
            // dropped.
            if (stopping_.load())
                return;
            std::function<void()> job;
            {
                // Held only while the job is taken out. Finish locks the same mutex from inside
                // the job, which would deadlock if it were still held, and Queue would block the
                // window for a job's whole length.
                std::lock_guard guard(queueLock_);
                if (queue_.empty())
                    break;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            // A cancel asked before this job began is for the one before.
            cancel_.store(false);
            job();
        }
    }
}

void EepromWorker::Begin(const wchar_t* activity, unsigned total)
{
    {
        // The previous job's result is left in place; it stays readable until Finish replaces it.
        std::lock_guard guard(progressLock_);
        progress_.busy = true;
        progress_.done = 0;
        progress_.total = total;
        progress_.activity = activity;
    }
    lastPostMs_ = GetTickCount64();
    PostMessageW(notify_, message_, kEepromProgress, 0);
}

void EepromWorker::Step(unsigned done)
{
    {
        std::lock_guard guard(progressLock_);
        progress_.done = done;
    }
    // The count above is updated for every byte and only the message is held back. At 3 ms a byte
    // about one in ten posts, and a reader of Progress still gets the newest count.
    const ULONGLONG now = GetTickCount64();
    if (now - lastPostMs_ >= kProgressPostMs) {
        lastPostMs_ = now;
        PostMessageW(notify_, message_, kEepromProgress, 0);
    }
    CellsChanged();
}

void EepromWorker::CellsChanged(bool force)
{
    const ULONGLONG now = GetTickCount64();
    if (force || now - lastCellsMs_ >= kCellsPostMs) {
        lastCellsMs_ = now;
        PostMessageW(notify_, message_, kEepromCells, 0);
    }
}

void EepromWorker::Finish(const std::wstring& result)
{
    bool more;
    {
        // The running job has already left the queue, so anything found here is a further job, and
        // busy stays true across the gap between the two.
        std::lock_guard guard(queueLock_);
        more = !queue_.empty();
    }
    {
        std::lock_guard guard(progressLock_);
        progress_.busy = more;
        progress_.result = result;
        // Reads compared_ as it is now, so a job must set or clear it before it calls Finish.
        progress_.canWrite = compared_.has_value();
    }
    // Forced, since the last cells may have changed within the 50 ms in which Step posts no
    // repaint.
    CellsChanged(true);
    PostMessageW(notify_, message_, kEepromFinished, 0);
}

EepromWorker::Pass EepromWorker::ReadPass(unsigned first, std::optional<unsigned> last, const wchar_t* activity,
                                          bool markCells)
{
    Pass pass;
    // One past the last address: 0x0000 to 0x000F gives end 16 and a total of 16. Without a last
    // address the pass may run to the end of the address space, and the total is 0 for unknown.
    const unsigned end = last ? *last + 1 : kAddressCount;
    Begin(activity, last ? end - first : 0);
    for (unsigned address = first; address < end; ++address) {
        // A cancel takes effect between two bytes; a call already inside the library is waited
        // for.
        if (cancel_.load()) {
            pass.cancelled = true;
            break;
        }
        std::uint8_t value = 0;
        const CallResult call = CallEepromRead(slot_, address, &value);
        if (call.result != QUARN_SUCCESS) {
            if (markCells) {
                // The refused cell keeps its old value but is marked unread. If a range of 16 from
                // 0 fails at 10, the 5 cells from 11 on become stale.
                grid_.Set(address, Cell{grid_.Get(address).value, GRID_UNREAD, 0});
                // What the range showed beyond it is from an earlier read.
                grid_.MarkStale(address + 1, end - address - 1);
            }
            pass.failed = true;
            pass.failure = call;
            break;
        }
        // Bytes are added without gaps, so index i belongs to first + i, and first + bytes.size()
        // is the address where a pass stopped. The callers build their messages on this.
        pass.bytes.push_back(value);
        if (markCells)
            grid_.Set(address, Cell{value, GRID_READ, 0});
        Step(address - first + 1);
    }
    return pass;
}

void EepromWorker::DoRead(unsigned first, std::optional<unsigned> last)
{
    grid_.ClearDifferences(first, last ? *last - first + 1 : kAddressCount - first);
    const Pass pass = ReadPass(first, last, L"Reading", true);
    const unsigned got = static_cast<unsigned>(pass.bytes.size());
    // With nothing read, got - 1 would wrap, hence the separate word.
    const std::wstring range = got > 0 ? HexAddress(first) + L" to " + HexAddress(first + got - 1) : L"nothing";
    std::wstring result;
    // Open-ended reads treat a refusal after at least one byte as the normal end and do not log
    // it: a refusal at 0x0800 reports 2048 bytes, 0x0000 to 0x07FF. A refusal at the very first
    // address, or inside a range with a given end, is a failure and is logged.
    if (pass.cancelled) {
        result = L"Cancelled: read " + std::to_wstring(got) + (last ? L" of " + std::to_wstring(*last - first + 1) : L"") +
                 L" bytes (" + range + L").";
    } else if (pass.failed && !last && got > 0) {
        // Read to the end: the first address the device refuses ends it.
        result = L"Read " + Count(got, L"byte") + L", " + range + L"; the device refused " + HexAddress(first + got) +
                 L" (the end of its EEPROM).";
    } else if (pass.failed) {
        const std::wstring where = HexAddress(first + got);
        result = L"Read stopped at " + where + L": " + CauseOf(pass.failure) + L". Read " + std::to_wstring(got) +
                 (last ? L" of " + std::to_wstring(*last - first + 1) : L"") + L" bytes.";
        failures_.Record(L"reading EEPROM " + where, pass.failure);
    } else {
        result = L"Read " + std::to_wstring(got) + L" of " + std::to_wstring(got) + L" bytes, " + range + L".";
    }
    Finish(result);
}

bool EepromWorker::WriteOne(unsigned address, std::uint8_t value, bool verify, bool* readBackEqual,
                            CallResult* failure)
{
    // Kept because the cell must show its old byte again if the write fails.
    const Cell before = grid_.Get(address);
    grid_.Set(address, Cell{before.value, GRID_WRITING, before.file});
    // Forced, so that the cell can be seen as being written while the call below waits for the
    // device.
    CellsChanged(true);
    const CallResult wrote = CallEepromWrite(slot_, address, value);
    if (wrote.result != QUARN_SUCCESS) {
        // The device did not accept the byte, so the cell shows the old one, marked as failed.
        grid_.Set(address, Cell{before.value, GRID_FAILED, 0});
        *failure = wrote;
        return false;
    }
    *readBackEqual = true;
    // Without verify readBackEqual stays true, so callers count no mismatch, and the cell is
    // marked as sent rather than written.
    if (!verify) {
        grid_.Set(address, Cell{value, GRID_SENT, 0});
        return true;
    }
    std::uint8_t back = 0;
    const CallResult read = CallEepromRead(slot_, address, &back);
    if (read.result != QUARN_SUCCESS) {
        // The write was accepted but could not be checked. The result is still true, with
        // readBackEqual false and failure filled; the cell shows the byte sent, as none came back.
        grid_.Set(address, Cell{value, GRID_FAILED, 0});
        *readBackEqual = false;
        *failure = read;
        return true;
    }
    *readBackEqual = back == value;
    // Shows the byte the device gave back, which on a mismatch is not the one written.
    grid_.Set(address, Cell{back, static_cast<std::uint8_t>(*readBackEqual ? GRID_WRITTEN : GRID_FAILED), 0});
    return true;
}

void EepromWorker::DoWriteByte(unsigned address, std::uint8_t value)
{
    Begin(L"Writing", 1);
    wchar_t byte[8];
    std::swprintf(byte, 8, L"0x%02X", value);
    bool equal = false;
    CallResult failure;
    std::wstring result;
    const std::wstring where = HexAddress(address);
    if (!WriteOne(address, value, true, &equal, &failure)) {
        result = where + L": the write of " + byte + L" failed: " + CauseOf(failure) + L".";
        failures_.Record(L"writing EEPROM " + where, failure);
    } else if (!equal) {
        // WriteOne returns only flags, so the byte that came back is taken from the cell it has
        // just set.
        const Cell cell = grid_.Get(address);
        wchar_t back[8];
        std::swprintf(back, 8, L"0x%02X", cell.value);
        result = failure.result != QUARN_SUCCESS
                     ? where + L": wrote " + byte + L", but the read back failed: " + CauseOf(failure) + L"."
                     : where + L": wrote " + byte + L", but read back " + back + L".";
        failures_.RecordText(L"writing EEPROM " + where, L"read back " + std::wstring(back) + L" after writing " + byte);
    } else {
        result = where + L": wrote " + byte + L" and read it back.";
    }
    Step(1);
    Finish(result);
}

void EepromWorker::DoCompare(const std::wstring& path, unsigned first)
{
    // The earlier compare is dropped first, so that an early return below cannot leave it to be
    // written.
    compared_.reset();
    DWORD error = 0;
    // The file must fit between first and the end of the address space: with first at 0x100 it may
    // hold kAddressCount - 256 bytes.
    const auto file = ReadWholeFile(path, kAddressCount - first, &error);
    if (!file) {
        Finish(L"Cannot read " + path + L": " + ErrorText(error) + L".");
        return;
    }
    // Must come before the pass, where first + size - 1 would name the address before first, or
    // wrap at 0.
    if (file->empty()) {
        Finish(L"The file " + FileName(path) + L" is empty: nothing to compare.");
        return;
    }
    const unsigned size = static_cast<unsigned>(file->size());
    grid_.ClearDifferences(first, size);
    const Pass pass = ReadPass(first, first + size - 1, L"Comparing", true);
    const unsigned got = static_cast<unsigned>(pass.bytes.size());
    Compared compared{path, first, *file, got, {}};
    // Only the bytes the device gave are compared. The pass has marked them all as read; those
    // that differ are marked again, with the file's byte beside the device's.
    for (unsigned i = 0; i < got; ++i)
        if (pass.bytes[i] != (*file)[i]) {
            compared.differing.push_back(first + i);
            grid_.Set(first + i, Cell{pass.bytes[i], GRID_DIFFERS, (*file)[i]});
        }
    std::wstring result;
    // Returns without keeping the compare, so a cancelled one cannot be written.
    if (pass.cancelled) {
        Finish(L"Cancelled: compared " + std::to_wstring(got) + L" of " + std::to_wstring(size) + L" bytes; " +
               Count(static_cast<unsigned>(compared.differing.size()), L"byte") + L" differ so far.");
        return;
    }
    const unsigned differ = static_cast<unsigned>(compared.differing.size());
    result = L"Compared " + std::to_wstring(got) + L" of " + std::to_wstring(size) + L" bytes of " + FileName(path) +
             L" from " + HexAddress(first) + L": " + std::to_wstring(differ) + L" differ" +
             (differ > 0 ? L", first at " + HexAddress(compared.differing.front()) : L"") + L".";
    if (pass.failed) {
        result += L" The device refused " + HexAddress(first + got) + L": " + CauseOf(pass.failure) + L"; " +
                  Count(size - got, L"byte") + L" could not be compared.";
    }
    // Bytes the device could not read are written too, since they may differ. With 100 bytes in
    // the file, 90 read and 3 of those differing, 3 + 10 = 13 are to be written.
    const unsigned toWrite = differ + (size - got);
    if (toWrite > 0) {
        result += L" Write to device writes " + Count(toWrite, L"byte") + L".";
        // Moved only after the text above has used it, and before Finish, which derives canWrite
        // from it.
        compared_ = std::move(compared);
    }
    Finish(result);
}

void EepromWorker::DoWriteCompared(bool verify)
{
    if (!compared_) {
        Finish(L"Nothing to write: compare a file first.");
        return;
    }
    // Taken out at once, so a compare serves for one write. After a cancel or a failure part-way
    // the file has to be compared again.
    Compared compared = std::move(*compared_);
    compared_.reset();
    DWORD error = 0;
    const auto file = ReadWholeFile(compared.path, kAddressCount - compared.first, &error);
    // The list of differing addresses holds only for the bytes that were compared, so the file is
    // read again and must match them exactly, length included.
    if (!file || *file != compared.file) {
        Finish(L"The file " + FileName(compared.path) + L" changed since it was compared: compare it again.");
        return;
    }
    // The bytes that differ, then those the device could not read.
    std::vector<unsigned> addresses = compared.differing;
    // With first 0x0100, 90 bytes compared and a file of 100, this adds 0x015A to 0x0163.
    for (unsigned i = compared.compared; i < compared.file.size(); ++i)
        addresses.push_back(compared.first + i);
    const unsigned total = static_cast<unsigned>(addresses.size());
    Begin(L"Writing", total);
    unsigned written = 0;
    unsigned mismatched = 0;
    unsigned firstMismatch = 0;
    std::wstring stopped;
    for (unsigned address : addresses) {
        if (cancel_.load()) {
            stopped = L" Cancelled before " + HexAddress(address) + L".";
            break;
        }
        bool equal = false;
        CallResult failure;
        // Addresses are the device's, so first is taken off to index the file. A failed write ends
        // the loop, while a byte that reads back differently does not.
        if (!WriteOne(address, compared.file[address - compared.first], verify, &equal, &failure)) {
            stopped = L" Stopped at " + HexAddress(address) + L": the write failed: " + CauseOf(failure) + L".";
            failures_.Record(L"writing EEPROM " + HexAddress(address), failure);
            break;
        }
        ++written;
        // The count goes up only for a mismatch, and the address is kept only when the count was
        // still 0, so it stays that of the first one.
        if (!equal && mismatched++ == 0)
            firstMismatch = address;
        Step(written);
    }
    std::wstring result = L"Wrote " + std::to_wstring(written) + L" of " + Count(total, L"byte") + L" of " +
                          FileName(compared.path) + L" from " + HexAddress(compared.first) + L".";
    if (verify && mismatched == 0)
        result += L" Each read back equal.";
    if (mismatched > 0) {
        result += L" " + Count(mismatched, L"byte") + L" read back differently, first at " + HexAddress(firstMismatch) +
                  L".";
        // One entry stands for all mismatches of the job, so a bad run raises the failure count by
        // one only.
        failures_.RecordText(L"verifying EEPROM " + HexAddress(firstMismatch), L"read back another byte than written");
    }
    if (!verify)
        result += L" Not read back (verify is off).";
    Finish(result + stopped);
}

void EepromWorker::DoSave(const std::wstring& path, unsigned first, std::optional<unsigned> last, bool verify)
{
    const Pass pass = ReadPass(first, last, L"Reading", true);
    const unsigned got = static_cast<unsigned>(pass.bytes.size());
    const unsigned wanted = last ? *last - first + 1 : 0;
    if (pass.cancelled) {
        Finish(L"Cancelled after reading " + std::to_wstring(got) + L" bytes: nothing saved.");
        return;
    }
    // With cancelling ruled out, no bytes means that the first read failed, so pass.failure is
    // filled. The target file has not been touched yet.
    if (got == 0) {
        Finish(L"Nothing saved: the device refused " + HexAddress(first) + L": " + CauseOf(pass.failure) + L".");
        return;
    }
    DWORD error = 0;
    // Whatever came before a refusal is saved, also when the range was not completed; the text
    // below then says how much is there.
    if (!WriteWholeFile(path, pass.bytes, &error)) {
        Finish(L"Cannot write " + path + L": " + ErrorText(error) + L".");
        return;
    }
    std::wstring result = L"Saved " + Count(got, L"byte") + L", " + HexAddress(first) + L" to " +
                          HexAddress(first + got - 1) + L", into " + FileName(path) + L".";
    // Only a range with a given end can stop part-way; without one the refusal marks the end of
    // the data and is not mentioned.
    if (pass.failed && last) {
        result += L" Stopped part-way: " + std::to_wstring(got) + L" of " + std::to_wstring(wanted) +
                  L" bytes; the device refused " + HexAddress(first + got) + L": " + CauseOf(pass.failure) + L".";
        failures_.Record(L"reading EEPROM " + HexAddress(first + got), pass.failure);
    }
    if (verify) {
        const auto back = ReadWholeFile(path, kAddressCount, &error);
        // Reads again just the addresses that were saved, and leaves the grid's cells alone. The
        // comparison covers the length too, so a second pass that breaks off early counts as
        // having given other bytes.
        const Pass again = ReadPass(first, first + got - 1, L"Verifying", false);
        if (again.cancelled)
            result += L" Verify cancelled.";
        else if (!back || *back != pass.bytes)
            result += L" Verify failed: the file does not hold what was read.";
        else if (again.bytes != pass.bytes)
            result += L" Verify failed: a second read of the device gave other bytes.";
        else
            result += L" Verified: the file and a second read of the device agree.";
    }
    Finish(result);
}

}  // namespace qp
