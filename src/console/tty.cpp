// SPDX-License-Identifier: MIT
// Terminal modes, giving the terminal back, signals, size and the key wait.
//
// Escape sequences sent from here:
//   ESC [ ? 25 h    show the cursor again, when the program ends or stops while
//                   frames have it hidden
//   ESC [ ? 2004 h  bracketed paste on (full-screen use on a terminal), so the
//                   terminal marks pasted text and the key decoder can drop it;
//                   again after every continue in the foreground
//   ESC [ ? 2004 l  bracketed paste off again, at every end and stop
//   ESC [ r H / CR LF  the cursor to column 1 below the last frame's cursor row,
//                   at every end and stop, so the shell's prompt starts on a
//                   line of its own (the move is made by screen.cpp)
//
// Raw mode switches off line editing, echo, flow control and CR mapping but
// keeps ISIG, so Ctrl+C and Ctrl+\ stay signals. VMIN 1 and VTIME 0 make a
// read wait for one byte, and the wait itself happens in poll, never in a loop.
// The modes found at start are saved once and put back by one restore routine
// that uses only tcsetattr, tcflush and write, so a signal handler may call
// it: at the normal end, from atexit, and from the handlers of every signal
// whose default action ends the process (common/ending.h), which then put
// back the default action and raise the signal again, so the shell sees the
// real cause of the end. A signal ignored at start stays ignored. In key-only
// use every end but the program's own (con_close) first throws away the keys
// typed ahead, which the shell would otherwise read as a command. Ended in the background, the
// program leaves the terminal, which is the shell's then, as it is.
//
// Ctrl+Z: SIGTSTP gives the terminal back and then stops the program the
// default way; SIGCONT (after fg, also after a kill -STOP that could not be
// caught) takes raw mode and bracketed paste again and asks for a whole new
// frame, since the shell and other programs have drawn over the screen. A
// program continued in the background stops again (SIGTTIN) until fg.
// A resize (SIGWINCH) also asks for a whole frame. Both handlers only set a
// flag and write a byte into a pipe that the key wait polls, so the wait wakes
// and the program redraws outside any handler.
//
// The key wait: between keys it blocks until a byte comes. While the start of
// a key is held (an ESC, an unfinished sequence) it waits one short pause for
// the rest; after that one pause it blocks again, so a sequence that never
// ends cannot wake the program on a timer. The one other bounded wait is the
// viewer's while a slow line still carries its frames: for the time the line
// needs (at most a second at a time), after which the frame goes out and the
// wait blocks again.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "common/streams.h"
#include "common/ending.h"
#include "con_internal.h"

volatile sig_atomic_t con_redraw_all = 1;
volatile sig_atomic_t con_cursor_hidden = 0;

namespace {

// ---- Process-wide state of the terminal layer ----------------------------
int tty_fd = -1;                       // the terminal whose modes we changed
struct termios saved_modes;            // its modes as found at start
volatile sig_atomic_t have_saved = 0;  // saved_modes is valid
volatile sig_atomic_t raw_on = 0;      // raw mode is in force now
volatile sig_atomic_t holding = 0;     // the terminal is ours from open to close
int output_is_tty = 0;                 // frames go to a terminal
int wake_pipe[2] = {-1, -1};           // written by the handlers, polled by the key wait
int handlers_set = 0;
int keep_output_processing = 0;        // key-only use: printed lines keep ONLCR
KeyState key_state;                    // decoder state of the open mode
int paste_wanted = 0;                  // full-screen use on a terminal: paste marked
volatile sig_atomic_t paste_on = 0;    // bracketed paste is on in the terminal now
// The cursor move that leaves the last frame for the shell, set by screen.cpp
// after every frame; written (once) when the terminal is given back.
char exit_move[24];
volatile sig_atomic_t exit_move_len = 0;
int paused = 0;                        // the one pause for a held key is over
int watch_output = 0;                  // key-only use into a pipe: notice its reader going
// Key-only use: keys typed ahead are thrown away when the terminal is given
// back, unless the program ends by the user's own key (con_close): on any
// other end (a signal, the reader gone) they would reach the shell as a
// command line.
volatile sig_atomic_t discard_at_end = 0;

// Bytes read but not yet decoded, and decoded key bytes not yet returned.
unsigned char in_buf[256];
int in_len = 0, in_pos = 0;
unsigned char pend[2];
int pend_len = 0, pend_pos = 0;
int input_ended = 0;

void put(const char *s, size_t n) {
  ssize_t ignored = write(1, s, n);
  (void)ignored;
}

// Puts the terminal back as it was; only async-signal-safe calls. What it
// writes goes out before the modes change back (TCSADRAIN waits for it).
void restore(void) {
  int saved_errno = errno;
  // Ended while in the background, the terminal is the shell's, with its own
  // modes and its own screen: nothing is written or set (setting modes from
  // the background would only stop the program once more).
  pid_t fg = tty_fd >= 0 ? tcgetpgrp(tty_fd) : -1;
  if (fg > 0 && fg != getpgrp()) {
    con_cursor_hidden = 0;
    exit_move_len = 0;
    paste_on = 0;
    raw_on = 0;
    errno = saved_errno;
    return;
  }
  if (con_cursor_hidden) {
    put("\x1b[?25h", 6);
    con_cursor_hidden = 0;
  }
  if (exit_move_len > 0) {
    put(exit_move, static_cast<size_t>(exit_move_len));
    exit_move_len = 0;
  }
  if (paste_on) {
    put("\x1b[?2004l", 8);
    paste_on = 0;
  }
  if (raw_on && have_saved) {
    // TCSAFLUSH also drops what comes between the flush and the change.
    if (discard_at_end) tcflush(tty_fd, TCIFLUSH);
    tcsetattr(tty_fd, discard_at_end ? TCSAFLUSH : TCSADRAIN, &saved_modes);
    raw_on = 0;
  }
  errno = saved_errno;
}

void paste_marks_on(void) {
  if (paste_wanted && !paste_on) {
    put("\x1b[?2004h", 8);
    paste_on = 1;
  }
}

// Raw mode derived from the saved modes; called at start and after SIGCONT.
int enter_raw(void) {
  struct termios raw = saved_modes;
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
  raw.c_lflag |= ISIG;
  if (!keep_output_processing) raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(tty_fd, TCSADRAIN, &raw) != 0) return 0;
  raw_on = 1;
  return 1;
}

void wake(void) {
  if (wake_pipe[1] >= 0) {
    int saved_errno = errno;
    ssize_t ignored = write(wake_pipe[1], "w", 1);
    (void)ignored;
    errno = saved_errno;
  }
}

void set_handler(int sig, void (*fn)(int));

// A terminal that is not the controlling one (keys from another terminal)
// has no foreground to wait for.
bool in_foreground(void) {
  pid_t fg = tcgetpgrp(tty_fd);
  return fg < 0 || fg == getpgrp();
}

// Raw mode and paste marks again after a stop of any kind: whatever stopped
// the program (Ctrl+Z, kill -STOP), the shell has had the terminal since and
// put its own modes back. Only in the foreground, though: continued in the
// background (bg), the program stops again at once as a background job that
// reads its terminal does (SIGTTIN), so it neither puts the shell's terminal
// into raw mode nor draws over the shell's screen; fg continues it here.
void take_back(void) {
  if (holding) {
    if (!in_foreground()) raise(SIGTTIN);
    if (in_foreground() && enter_raw()) {
      paste_on = 0;  // the shell may have turned the marks off
      paste_marks_on();
    }
  }
  con_redraw_all = 1;
  wake();
}

// Ctrl+Z: give the terminal back, stop right here with the default action,
// and carry on from here once continued. Stopping inside the handler (the
// signal unblocked and raised again) also copes with a group the kernel will
// not stop (an orphaned one): raise then simply returns.
void on_stop(int sig) {
  int saved_errno = errno;
  restore();
  kit_raise_default(sig);
  // Blocked again until the handler returns, as the handler found it.
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, sig);
  sigprocmask(SIG_BLOCK, &just, nullptr);
  set_handler(sig, on_stop);
  take_back();
  errno = saved_errno;
}

// SIGCONT after a stop of any kind (also kill -STOP): the screen may have
// been drawn over, so the next frame is a whole one.
void on_continue(int) {
  int saved_errno = errno;
  take_back();
  errno = saved_errno;
}

void on_resize(int) {
  con_redraw_all = 1;
  wake();
}

// SA_RESTART: a stop, a continue or a resize in the middle of a write (a
// line into a full pipe) or a read goes on with it afterwards instead of
// failing it. poll is never restarted, so the key wait still wakes.
void set_handler(int sig, void (*fn)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

// A signal ignored at start (nohup, a shell without job control) stays ignored.
bool ignored_at_start(int sig) {
  struct sigaction old;
  return sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

void install_handlers(int with_resize) {
  if (handlers_set) return;
  handlers_set = 1;
  // Non-blocking both ways: a handler never waits on a full pipe, the drain
  // never on an empty one.
  if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
    wake_pipe[0] = wake_pipe[1] = -1;
  // Every signal whose default ends the process, the faults included: SIGPIPE
  // too, since frames into a pipe that closed must not leave the keyboard raw.
  // The kit's one handler for them gives the terminal back, then acts.
  kit_on_end(restore);
  if (!ignored_at_start(SIGTSTP)) set_handler(SIGTSTP, on_stop);
  set_handler(SIGCONT, on_continue);
  if (with_resize) set_handler(SIGWINCH, on_resize);
  atexit(con_close);
}

// Takes the terminal on fd into raw mode, saving its modes first.
int take_terminal(int fd) {
  if (tcgetattr(fd, &saved_modes) != 0) return 0;
  tty_fd = fd;
  have_saved = 1;
  if (!enter_raw()) return 0;
  holding = 1;
  return 1;
}

void reset_input(int mode) {
  keys_init(&key_state, mode);
  in_len = in_pos = 0;
  pend_len = pend_pos = 0;
  input_ended = 0;
  paused = 0;
}

// Waits for input on fd, up to timeout_ms (-1: no limit). 1 input, 0 time
// out, 2 woken by a handler, 3 standard output's reader has gone, -1 the wait
// failed. Standard output is polled for nothing but its error and hang-up,
// which a pipe or socket reports once nobody reads it any more.
int wait_input(int fd, int timeout_ms) {
  struct pollfd p[3];
  int count = 0;
  p[count++] = {fd, POLLIN, 0};
  int wake_at = wake_pipe[0] >= 0 ? count++ : -1;
  if (wake_at >= 0) p[wake_at] = {wake_pipe[0], POLLIN, 0};
  int out_at = watch_output ? count++ : -1;
  if (out_at >= 0) p[out_at] = {1, 0, 0};
  int n = poll(p, static_cast<nfds_t>(count), timeout_ms);
  if (n < 0) return errno == EINTR ? 2 : -1;
  if (n == 0) return 0;
  if (out_at >= 0 && (p[out_at].revents & (POLLERR | POLLHUP))) return 3;
  if (wake_at >= 0 && (p[wake_at].revents & POLLIN)) {
    char drain[16];
    while (read(wake_pipe[0], drain, sizeof drain) > 0) {
    }
    return 2;
  }
  return 1;  // readable, or hung up / error: the read tells which
}

}  // namespace

// ---- Shared with screen.cpp ----------------------------------------------

void tty_set_exit_move(const char *seq, size_t n) {
  if (n > sizeof exit_move) n = 0;
  exit_move_len = 0;  // a signal in between writes nothing rather than half
  memcpy(exit_move, seq, n);
  exit_move_len = static_cast<sig_atomic_t>(n);
}

int tty_in_background(void) {
  if (!output_is_tty) return 0;
  pid_t fg = tcgetpgrp(1);
  return fg > 0 && fg != getpgrp();
}

void tty_size(int *cols, int *rows) {
  *cols = CON_COLS;
  *rows = CON_ROWS;
  struct winsize ws;
  if (output_is_tty && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    *cols = ws.ws_col;
    *rows = ws.ws_row;
  }
}

// ---- How busy the line to the terminal is --------------------------------
// A line slower than the frames (a serial console, a modem, a pty that says
// 9600 baud) queues them: keys held down would keep the screen moving long
// after they were let go, frame after queued frame. So no frame is sent
// while the line still carries earlier ones; keys are taken meanwhile, and
// the frame that follows shows them all. Two measures, the larger counts:
// the driver's own output queue (TIOCOUTQ, which a serial line reports; a
// pty always says 0), and, where the line's speed is set below 38400 baud
// (the speed every pty and console says by default, which tells nothing),
// the time the frames sent so far take at that speed.
namespace {

double link_free_at = 0;  // when the line has carried every frame sent, by its speed

double mono_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Bytes a second at the output speed of the terminal on standard output (10
// bits a byte), 0 when it says none.
double line_bytes_per_s(void) {
  static const struct {
    speed_t code;
    long baud;
  } speeds[] = {{B50, 50},       {B75, 75},       {B110, 110},     {B134, 134},     {B150, 150},
                {B200, 200},     {B300, 300},     {B600, 600},     {B1200, 1200},   {B1800, 1800},
                {B2400, 2400},   {B4800, 4800},   {B9600, 9600},   {B19200, 19200}, {B38400, 38400},
                {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
  struct termios t;
  if (tcgetattr(1, &t) != 0) return 0;
  const speed_t code = cfgetospeed(&t);
  for (const auto &s : speeds)
    if (s.code == code) return double(s.baud) / 10;
  return 0;
}

// The speed, where it is below 38400 baud and so was set on purpose.
double set_bytes_per_s(void) {
  double rate = line_bytes_per_s();
  return rate < 3840 ? rate : 0;
}

}  // namespace

int tty_write_all(const char *p, size_t n) {
  const double start = output_is_tty ? mono_s() : 0;
  if (!kit_write_all(1, p, n)) return 0;
  const double rate = output_is_tty ? set_bytes_per_s() : 0;
  if (rate > 0) link_free_at = (link_free_at > start ? link_free_at : start) + double(n) / rate;
  return 1;
}

int tty_link_busy_ms(void) {
  if (!output_is_tty) return 0;
  double busy_s = link_free_at - mono_s();
  int queued = 0;
  if (ioctl(1, TIOCOUTQ, &queued) == 0 && queued > 0) {
    const double rate = line_bytes_per_s();
    const double queue_s = rate > 0 ? queued / rate : 0.01;  // no speed: look again soon
    if (queue_s > busy_s) busy_s = queue_s;
  }
  // Within a couple of milliseconds the line is free: the frame may go.
  if (busy_s <= 0.002) return 0;
  return busy_s >= 1 ? 1000 : static_cast<int>(busy_s * 1000) + 1;
}

int tty_line_feed_plain(void) {
  struct termios t;
  if (!output_is_tty || tcgetattr(1, &t) != 0) return 0;
  return !(t.c_oflag & OPOST) || !(t.c_oflag & ONLCR);
}

namespace {

// The key wait, up to limit_ms (-1: for as long as it takes); -3 when no
// key came in that time. A held start of a key always gets its whole pause.
int next_key(int fd, int limit_ms) {
  KeyState *ks = &key_state;
  for (;;) {
    if (pend_pos < pend_len) return pend[pend_pos++];
    pend_len = pend_pos = 0;
    if (in_pos < in_len) {
      pend_len = keys_feed(ks, in_buf[in_pos++], pend);
      continue;
    }
    if (input_ended) {
      pend_len = keys_pause(ks, pend);
      if (pend_len > 0) continue;
      return -1;
    }
    // An ESC (or an unfinished sequence) is held: wait only the short pause
    // for the rest of it, once; otherwise wait for as long as it takes.
    int held = paused ? 0 : keys_waiting(ks);
    int r = wait_input(fd, limit_ms == 0 ? 0 : held == 2 ? KEYS_PASTE_MS : held ? KEYS_PAUSE_MS : limit_ms);
    if (r == 2) return -2;
    if (r == 3) return -4;
    if (r == 0 && (limit_ms == 0 || !held)) return -3;
    if (r == 0) {
      pend_len = keys_pause(ks, pend);
      paused = 1;
      continue;
    }
    if (r < 0) {
      input_ended = 1;
      continue;
    }
    ssize_t n = read(fd, in_buf, sizeof in_buf);
    if (n > 0) {
      in_len = static_cast<int>(n);
      in_pos = 0;
      paused = 0;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      input_ended = 1;
    }
  }
}

}  // namespace

int tty_next_key(int fd) { return next_key(fd, -1); }
int tty_next_key_now(int fd) { return next_key(fd, 0); }
int tty_next_key_within(int fd, int ms) { return next_key(fd, ms); }

// ---- Public --------------------------------------------------------------

int con_std_fds(void) { return kit_std_fds_open(); }

void con_size(int *cols, int *rows) { tty_size(cols, rows); }

int con_open(void) {
  glyphs_by_locale();
  output_is_tty = isatty(1);
  int caps = screen_read_caps();
  if (caps == SCREEN_CAPS_NO_CURSOR) return CON_OPEN_NO_CURSOR;
  if (caps == SCREEN_CAPS_NOT_ANSI) return CON_OPEN_NOT_ANSI;
  reset_input(KEYS_VIEWER);
  keep_output_processing = 0;
  if (isatty(0) && !raw_on) {
    if (!take_terminal(0)) return 0;
  }
  install_handlers(1);
  // Pasted text is marked only where keys come from the terminal that the
  // frames go to; the handlers are in place first, so it is always undone.
  paste_wanted = raw_on && output_is_tty;
  paste_marks_on();
  con_redraw_all = 1;
  return 1;
}

int con_open_keys(void) {
  reset_input(KEYS_CONVERTER);
  keep_output_processing = 1;
  int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (!take_terminal(fd)) {
    close(fd);
    return 0;
  }
  install_handlers(0);
  discard_at_end = 1;
  // Lines into a pipe: its reader quitting must end the wait for a key. A
  // terminal's own hang-up is the key side's to notice.
  watch_output = !isatty(1);
  return 1;
}

void con_close(void) {
  discard_at_end = 0;
  holding = 0;
  restore();
  paste_wanted = 0;
}

void con_close_discarding_keys(void) {
  discard_at_end = raw_on;
  holding = 0;
  restore();
  paste_wanted = 0;
}

int con_readkey(void) {
  if (tty_fd < 0) return -1;
  for (;;) {
    int k = tty_next_key(tty_fd);
    if (k == -4) return -2;
    if (k != -2) return k;
  }
}
