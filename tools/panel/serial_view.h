// The serial pane's terminal: the bytes as they arrive, as text or as hex
// lines, with a mark where bytes were lost or may have been lost. The
// bytes shown are kept (up to a bound) for saving and for showing them
// again in the other form.
#pragma once

#include "tools/panel/serial_feed.h"

#include <windows.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace qp {

class SerialView {
public:
    // Takes the read-only multiline edit that shows the bytes.
    void Attach(HWND edit);
    void Append(std::vector<SerialItem> items);
    void SetHex(bool hex);
    void Clear();

    unsigned long long KeptBytes() const { return keptBytes_; }
    // The kept bytes without the marks, in arrival order.
    std::vector<std::uint8_t> KeptRaw() const;
    // Whether older bytes were let go to keep within the bound.
    bool Trimmed() const { return trimmed_; }

private:
    std::wstring Render(const SerialItem& item);
    void Rebuild();

    HWND edit_ = nullptr;
    bool hex_ = false;
    std::deque<SerialItem> kept_;
    unsigned long long keptBytes_ = 0;
    bool trimmed_ = false;
    // Where rendering stands: the column of the current line, and the
    // stream offset of the next byte (shown at the start of hex lines).
    unsigned column_ = 0;
    unsigned long long offset_ = 0;
    unsigned long long firstOffset_ = 0;  // the offset of the first kept byte
};

// The mark for a loss, as the view shows it.
std::wstring LossText(const SerialItem& item);

}  // namespace qp
