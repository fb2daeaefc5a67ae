// The console: the controlling terminal, not standard output, so that the
// running clock and the update monitor's spinner show even when standard
// output goes to a file.  Shared by both backends (terminal.cpp).
#pragma once

// Opens /dev/tty in non-canonical, no-echo mode and arranges for its settings
// to be restored on every way out (normal return, SIGINT, SIGTERM, SIGHUP).
// False when the process has no controlling terminal.
bool console_open();
// Restores the terminal's settings; safe to call more than once.
void console_close();

// True when a key is waiting; waits at most `timeout_ms` for one (0 = test).
bool console_key_waiting(int timeout_ms);
// Reads and discards one key, with every byte that came with it (arrows and
// function keys send several).
void console_drain_key();

// Writes text to the console as it is; "\r" and "\b" act as on a terminal.
void console_write(const char* text);
// Cursor one row down, same column; the screen scrolls at the bottom.
void console_line_feed();
// Cursor to the first column of the row above.
void console_cursor_up_to_column_one();
