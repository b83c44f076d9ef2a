// What a program outside quarnpanel may rely on to find and drive its
// window: the window class, the control ids, the custom controls' classes
// and their messages. The tests drive the panel through these alone, so
// each value here is part of the panel's interface and keeps its number.
#pragma once

// The main window's class; its caption is "quarnpanel".
#define QP_MAIN_CLASS L"QuarnPanel"

// Status strip (static text controls; WM_GETTEXT reads them).
#define IDC_ST_DRIVER 100    // "Driver: reachable" / "Driver: not reachable" / "Driver: not probed ..."
#define IDC_ST_RING 101      // "Ring: a process writes it" / "Ring: no process writes it"
#define IDC_ST_RECEIVED 102  // "Received: N bytes"
#define IDC_ST_RATE 103      // "Rate: N B/s"
#define IDC_ST_LOSSES 104    // "Losses: none" / "Losses: ..."
#define IDC_ST_CALL 105      // "Device: idle" / "Device: waiting N s for the lock (...)" / "... error box ..."
#define IDC_ST_FAILURE 106   // "Last failure: none" / "Last failure: HH:MM:SS what: cause"

// Ports pane. Port n (1 to 3) has IDC_PORT_HEX + n - 1 and so on.
#define IDC_GRP_PORTS 200
#define IDC_PORT_HEX 201      // 201..203 "0x12"
#define IDC_PORT_DEC 211      // 211..213 "18"
#define IDC_PORT_LAMPS 221    // 221..223 lamps, class QP_LAMPS_CLASS
#define IDC_POLL_RATE 231     // edit: polls a second, 1 to 50
#define IDC_POLL_SPIN 232     // its up-down control
#define IDC_PORTS_INFO 233    // "read 10 times a second" / "read failed: ..."

// EEPROM pane.
#define IDC_GRP_EEPROM 300
#define IDC_EE_FROM 301       // edit: first address (decimal or 0x hex)
#define IDC_EE_TO 302         // edit: last address; empty = to the end of the EEPROM
#define IDC_EE_READ 303       // button: read the range
#define IDC_EE_CANCEL 304     // button: cancel the running EEPROM work
#define IDC_EE_FILE 305       // edit: the file's path
#define IDC_EE_BROWSE 306     // button: pick the file
#define IDC_EE_COMPARE 307    // button: show how the file differs from the device, from the first address
#define IDC_EE_WRITE 308      // button: write the differing bytes of the compared file into the device
#define IDC_EE_SAVE 309       // button: save the range into the file
#define IDC_EE_VERIFY 310     // check box: read back what was written or saved
#define IDC_EE_PROGRESS 311   // progress bar
#define IDC_EE_RESULT 312     // static: what the last EEPROM work did, with its counts
#define IDC_EE_GRID 313       // the hex grid, class QP_GRID_CLASS
#define IDC_EE_CELL 314       // static: the cell under the cursor
#define IDC_EE_FROM_LABEL 315
#define IDC_EE_TO_LABEL 316
#define IDC_EE_FILE_LABEL 317

// Serial pane.
#define IDC_GRP_SERIAL 400
#define IDC_SER_HEX 401       // check box: hex instead of text
#define IDC_SER_PAUSE 402     // push-like check box: pause the view
#define IDC_SER_CLEAR 403     // button
#define IDC_SER_SAVE 404      // button: save the kept bytes (a file dialog)
#define IDC_SER_VIEW 405      // read-only multiline edit: the terminal
#define IDC_SER_PLOT 406      // bytes per second over 60 s, class QP_PLOT_CLASS
#define IDC_SER_INFO 407      // static: "paused: N bytes waiting" and the like

#define IDC_GRP_STATUS 500    // the status strip's frame

// Commands of the accelerators (WM_COMMAND).
#define IDM_REFRESH 600       // F5: probe, read the ports and read the EEPROM range again
#define IDM_SAVE 601          // Ctrl+S: save the pane that has the keyboard (EEPROM or serial)

// Bit lamps: the window text is the eight bits, most significant first
// ("00010010"). LAMPS_GETCHANGED returns the bits shown as just changed.
#define QP_LAMPS_CLASS L"QuarnLamps"
#define LAMPS_GETCHANGED (0x0400 + 1)

// The rate plot: the window text says "now N B/s, peak M B/s".
// PLOT_GETSECOND(wParam = seconds back, 0 the last complete second, up to
// 59) returns the bytes that arrived in that second, or -1.
#define QP_PLOT_CLASS L"QuarnRatePlot"
#define PLOT_GETSECOND (0x0400 + 1)
#define PLOT_SECONDS 60

// The hex grid: 16 bytes a row, addresses 0 to 0xFFFF.
// GRID_GETCELL(wParam = address) returns the cell as
//   bits 0-7 the device's byte (as last read or written), bits 8-15 its
//   state (below), bits 16-23 the file's byte when the state is
//   GRID_DIFFERS; -1 for an address beyond the grid.
// GRID_SETCURSOR(wParam = address) moves the cursor there (and scrolls).
// GRID_GETCURSOR returns the cursor's address.
// Typing two hex digits on the grid writes that byte at the cursor (read
// back and marked); Escape drops a first digit.
#define QP_GRID_CLASS L"QuarnHexGrid"
#define GRID_GETCELL (0x0400 + 1)
#define GRID_SETCURSOR (0x0400 + 2)
#define GRID_GETCURSOR (0x0400 + 3)

#define GRID_UNKNOWN 0    // never read
#define GRID_READ 1       // read from the device
#define GRID_WRITING 2    // a write is under way
#define GRID_WRITTEN 3    // written and read back equal
#define GRID_FAILED 4     // the write failed, or read back another byte
#define GRID_DIFFERS 5    // the compared file holds another byte here
#define GRID_UNREAD 6     // the device refused or failed the read
#define GRID_SENT 7       // written without a read back (verify off)
#define GRID_STALE 8      // a byte from an earlier read or write that is no longer current: a later read
                          // of its range failed before it, or the device was taken away; greyed until
                          // it is read again
