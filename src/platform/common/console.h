// The console: the controlling terminal, not standard output, so that the
// running clock and the update monitor's spinner show even when standard
// output goes to a file.  Shared by both backends.
//
// While the console is open the terminal delivers each key at once and
// without echo; its own settings come back on every way out: console_close,
// and SIGINT, SIGTERM, SIGHUP and SIGQUIT, which then end the process as
// they would have.  SIGTSTP (Ctrl-Z) gives the shell its settings back for
// as long as the process stays stopped; after any stop, SIGSTOP's too, the
// console takes its settings again when the process is continued in the
// foreground.  Ctrl-C and the other signal keys keep their meaning; every
// other key, Ctrl-S and Ctrl-Q included, is a key.
#pragma once

// Opens /dev/tty.  False when it cannot, with the errno in `*error` when
// `error` is given: ENXIO when the process has no controlling terminal
// (under cron, in CI, after setsid).  Opening it again while it is open
// changes nothing.
bool console_open(int* error = nullptr);
// Puts the terminal's settings back as console_open found them and closes
// it; nothing when it is not open.
void console_close();

// Whether a key is waiting; never waits.  Waiting for a key is the clock
// wait's (clock_wait.h), which watches console_wait_descriptor.
//
// A terminal that hangs up reads as one last key, so that whoever waits for
// a key stops waiting: console_key_waiting is true, and console_drain_key
// takes the hang-up, returns false, and no key is waiting from then on.
bool console_key_waiting();
// The descriptor that becomes readable when a key comes, or -1 when none
// can come: the console is not open, or its hang-up has been taken.
int console_wait_descriptor();
// Reads and discards one key with every byte that belongs to it: the escape
// sequences of arrows and function keys, the bytes of a UTF-8 character.
// False when what it took was the hang-up.
bool console_drain_key();
// Reads and discards every key waiting, whole, and stops at a hang-up.
void console_drain_keys();

// Writes text to the console as it is; "\r" and "\b" act as on a terminal.
void console_write(const char* text);
// Cursor one row down, same column; the screen scrolls at the bottom.
void console_line_feed();
// Cursor to the first column of the row above.
void console_cursor_up_to_column_one();
