// SPDX-License-Identifier: MIT
// How many bytes and how much time datlens spends per frame: the first frame,
// and one frame per arrow key, on a 4294967295-byte sparse file, a 1 MiB file
// of zeros, a 1 MiB file of random bytes (fixed seed) and /bin/ls from its
// first byte; on the random file also Down, Down, Up in turn (DDU), so that
// rows move both ways, and bursts of 30 Downs in one write (30xD, counted
// per burst).
//
// Usage: datlens_frames_bench [DATLENS] [--keys N] [--dir DIR] [--term TERM]
//                             [--slow-link [--runs N]]
//   DATLENS      the viewer (default: datlens beside this program)
//   --keys N     arrow keys per run (default 300)
//   --dir DIR    where the scratch files go (default $TMPDIR or /tmp); removed at the end
//   --term T     the TERM the viewer gets (default xterm)
//   --slow-link  instead: how soon the screen settles after Down held for 3 s
//                on a 9600-baud line (see run_slow), N runs per file (default 3)
//
// The viewer runs on a pseudo-terminal of 80x25 of its own, as in a terminal
// window. Keys go one at a time (a burst as one write), each once the output
// of the one before has been quiet for QUIET_MS, so the bytes of a key are
// what it sent until then, and the wall time per key is the time from the key
// to the last byte of its frame. CPU per redraw is the viewer's own CPU time
// (wait4) of a run with N keys less that of a run with none, over N. Peak RSS
// is the viewer's VmHWM just before it is ended (Escape).
// A small terminal model replays the frames on an 80x25 grid, so that each
// frame's bytes can be set beside the UTF-8 bytes of the characters it
// changed, and beside a plain full redraw of the same screen (home, then
// every row addressed and all 80 glyphs written).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <pty.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

// Output quiet for this long ends the frame of a key.
const int QUIET_MS = 12;
std::string term_name = "xterm";

double now_s() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double cpu_s(const struct rusage &ru) {
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// ---- A terminal just large enough for what the viewer sends -------------------

struct Term {
  std::string cell[25][80];
  int row = 1, col = 1;
  Term() { clear(); }
  void clear() {
    for (auto &r : cell)
      for (auto &c : r) c = " ";
  }
};

// Applies bytes to the grid: cursor addressing and relative moves, CR, erase,
// cells deleted and inserted, colours and cursor visibility (ignored), and
// UTF-8 glyphs of one cell each.
void feed(Term &t, const std::string &s) {
  size_t k = 0;
  while (k < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (c == 0x1b && k + 1 < s.size() && s[k + 1] == '[') {
      size_t j = k + 2;
      std::string params;
      while (j < s.size() && (static_cast<unsigned char>(s[j]) < 0x40)) params += s[j++];
      char fin = j < s.size() ? s[j] : 0;
      k = j + 1;
      int a = 0, b = 0;
      bool second = false;
      for (char p : params) {
        if (p == ';') second = true;
        else if (p >= '0' && p <= '9') (second ? b : a) = (second ? b : a) * 10 + (p - '0');
      }
      int n = a ? a : 1;
      switch (fin) {
        case 'H': t.row = a ? a : 1; t.col = b ? b : 1; break;
        case 'C': t.col += n; break;
        case 'D': t.col -= n; break;
        case 'A': t.row -= n; break;
        case 'B': t.row += n; break;
        case 'J': if (a == 2) t.clear(); break;
        case 'P':  // cells deleted at the cursor: the rest of the row moves left
        case '@':  // blanks inserted at the cursor: the rest moves right
          if (t.row >= 1 && t.row <= 25 && t.col >= 1 && t.col <= 80) {
            std::string *r = t.cell[t.row - 1];
            int at = t.col - 1, k = std::min(n, 80 - at);
            if (fin == 'P') {
              std::copy(r + at + k, r + 80, r + at);
              std::fill(r + 80 - k, r + 80, " ");
            } else {
              std::copy_backward(r + at, r + 80 - k, r + 80);
              std::fill(r + at, r + at + k, " ");
            }
          }
          break;
        default: break;  // colours, cursor shown or hidden
      }
      continue;
    }
    if (c == '\r' || c == '\n') {  // output processing is off: LF goes down, CR to column 1
      if (c == '\r') t.col = 1;
      else t.row++;
      k++;
      continue;
    }
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (t.row >= 1 && t.row <= 25 && t.col >= 1 && t.col <= 80)
      t.cell[t.row - 1][t.col - 1] = s.substr(k, len);
    t.col++;
    k += len;
  }
}

// The least any cell-by-cell diff could send to turn `a` into `b`: the glyphs
// of the changed cells, each run of unchanged cells between two changed ones
// rewritten or skipped by a move, whichever is shorter, and one shortest
// move (3 bytes) into every row that changes.
size_t least_diff_bytes(const Term &a, const Term &b) {
  size_t n = 0;
  char mv[16];
  for (int r = 0; r < 25; r++) {
    int last = -1;
    for (int c = 0; c < 80; c++) {
      if (a.cell[r][c] == b.cell[r][c]) continue;
      if (last < 0) {
        n += 3;
      } else if (c > last + 1) {
        size_t again = 0;
        for (int g = last + 1; g < c; g++) again += b.cell[r][g].size();
        size_t skip = c - last - 1 == 1 ? 3 : size_t(snprintf(mv, sizeof mv, "\x1b[%dC", c - last - 1));
        n += std::min(again, skip);
      }
      n += b.cell[r][c].size();
      last = c;
    }
  }
  return n;
}

size_t full_redraw_bytes(const Term &t) {
  size_t n = strlen("\x1b[H");
  char mv[16];
  for (int r = 0; r < 25; r++) {
    n += size_t(snprintf(mv, sizeof mv, "\x1b[%dH", r + 1));
    for (const auto &c : t.cell[r]) n += c.size();
  }
  return n;
}

// ---- Running the viewer ---------------------------------------------------------

struct Run {
  bool ok = false;
  double first_frame_s = 0;       // start to the end of the first frame
  std::string first_frame;
  std::vector<std::string> frames;  // one per key
  std::vector<double> key_s;        // key written to its frame's end
  double cpu = 0, cpu_user = 0;  // the viewer's CPU time, and the part of it in the program itself
  long maxrss_kb = 0;
};

// Reads from fd into out until nothing came for QUIET_MS once something did
// (or first_ms pass with nothing: a key that changes nothing; or 5 s pass;
// or the terminal ends); *last is when the last byte came.
bool read_frame(int fd, std::string &out, double *last, int first_ms) {
  char buf[65536];
  const double start = now_s(), deadline = start + 5;
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, QUIET_MS);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (!out.empty() || now_s() > start + first_ms / 1e3) return true;
      continue;
    }
    if (r < 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !out.empty();
    out.append(buf, size_t(n));
    if (last) *last = now_s();
    if (now_s() > deadline) return false;
  }
}

long peak_rss_kb(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE *fp = fopen(path.c_str(), "r");
  if (fp == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof line, fp))
    if (strncmp(line, "VmHWM:", 6) == 0) kb = atol(line + 6);
  fclose(fp);
  return kb;
}

// The keys go in turn: keys[0], keys[1], ..., keys[0] again.
Run run_viewer(const std::string &bin, const std::string &file, const std::vector<std::string> &keys,
               int nkeys) {
  Run run;
  struct winsize ws = {25, 80, 0, 0};
  int master = -1;
  double t0 = now_s();
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return run;
  if (pid == 0) {
    setenv("TERM", term_name.c_str(), 1);
    setenv("LC_ALL", "C.UTF-8", 1);  // the glyphs in UTF-8, whatever the caller's locale
    execl(bin.c_str(), bin.c_str(), file.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  double last = t0;
  bool good = read_frame(master, run.first_frame, &last, 5000) && run.first_frame.find("ps:") != std::string::npos;
  run.first_frame_s = last - t0;
  for (int k = 0; good && k < nkeys; k++) {
    std::string frame;
    double t = now_s();
    last = t;
    const std::string &key = keys[size_t(k) % keys.size()];
    good = write(master, key.data(), key.size()) == ssize_t(key.size()) && read_frame(master, frame, &last, 500);
    run.key_s.push_back(last - t);
    run.frames.push_back(frame);
  }
  // The viewer's own peak, read while it waits for the next key: wait4's
  // ru_maxrss would also count the pages of this program it was forked from.
  run.maxrss_kb = peak_rss_kb(pid);
  // Escape twice: the first ends the viewer at once, without its pause.
  if (write(master, "\x1b\x1b", 2) != 2) good = false;
  char sink[4096];
  while (read(master, sink, sizeof sink) > 0) {
  }
  close(master);
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) return run;
  run.cpu = cpu_s(ru);
  run.cpu_user = double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) / 1e6;
  run.ok = good && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
}

bool make_file(const std::string &path, off_t size, int kind) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  if (kind == 0) {
    ok = ftruncate(fd, size) == 0;  // sparse: zeros without disk blocks
  } else {
    std::mt19937 rng(20261222);
    std::string bytes(size_t(size), '\0');
    for (auto &c : bytes) c = char(rng() & 0xFF);
    ok = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  }
  return close(fd) == 0 && ok;
}

long worst_rss = 0;

// FNV-1a over the cells of a screen, folded into h: the screens that the
// frames leave behind, so that two builds can be shown to draw the same.
uint32_t digest(uint32_t h, const Term &t) {
  for (const auto &r : t.cell)
    for (const auto &c : r)
      for (char b : c + "|") h = (h ^ uint8_t(b)) * 16777619u;
  return h;
}

void scenario(const std::string &bin, const std::string &file, const char *fname,
              const char *kname, const std::vector<std::string> &key, int nkeys) {
  // Start-up alone, several times: time and bytes of the first frame, CPU.
  std::vector<double> first_t, base_cpu, base_user;
  size_t first_bytes = 0, first_full = 0;
  for (int k = 0; k < 5; k++) {
    Run r = run_viewer(bin, file, key, 0);
    if (!r.ok) {
      printf("%s: the viewer failed\n", fname);
      return;
    }
    first_t.push_back(r.first_frame_s);
    base_cpu.push_back(r.cpu);
    base_user.push_back(r.cpu_user);
    first_bytes = r.first_frame.size();
    Term t;
    feed(t, r.first_frame);
    first_full = full_redraw_bytes(t);
    worst_rss = std::max(worst_rss, r.maxrss_kb);
  }
  std::vector<double> cpu_per, user_per, key_t;
  Run last;
  for (int k = 0; k < 3; k++) {
    Run r = run_viewer(bin, file, key, nkeys);
    if (!r.ok) {
      printf("%s %s: the viewer failed\n", fname, kname);
      return;
    }
    cpu_per.push_back((r.cpu - median(base_cpu)) / nkeys);
    user_per.push_back((r.cpu_user - median(base_user)) / nkeys);
    key_t.insert(key_t.end(), r.key_s.begin(), r.key_s.end());
    worst_rss = std::max(worst_rss, r.maxrss_kb);
    last = r;
  }
  // Replay the frames of the last run: bytes sent, UTF-8 bytes of the cells
  // that changed, bytes of a full redraw of the same screen.
  Term t;
  feed(t, last.first_frame);
  size_t sent = 0, changed = 0, least = 0, full = 0, max_sent = 0;
  double worst_ratio = 0;
  std::vector<double> sizes;
  uint32_t screens = digest(2166136261u, t);
  for (const std::string &frame : last.frames) {
    Term before = t;
    feed(t, frame);
    screens = digest(screens, t);
    sizes.push_back(double(frame.size()));
    size_t ch = 0;
    for (int r = 0; r < 25; r++)
      for (int c = 0; c < 80; c++)
        if (t.cell[r][c] != before.cell[r][c]) ch += t.cell[r][c].size();
    sent += frame.size();
    changed += ch;
    least += least_diff_bytes(before, t);
    full += full_redraw_bytes(t);
    max_sent = std::max(max_sent, frame.size());
    if (ch) worst_ratio = std::max(worst_ratio, double(frame.size()) / double(ch));
  }
  double n = double(last.frames.size());
  printf("%-9s %-5s %5zu %5zu %5.2f | %6.1f %6.0f %4zu %6.1f %6.1f %6.3f %6.3f %6.3f | %6.4f %6.4f %6.3f %6.3f | %08x\n",
         fname, kname, first_bytes, first_full, median(first_t) * 1e3, double(sent) / n, median(sizes),
         max_sent, double(full) / n, double(changed) / n, changed ? double(sent) / double(changed) : 0,
         worst_ratio, least ? double(sent) / double(least) : 0, median(cpu_per) * 1e3, median(user_per) * 1e3,
         median(key_t) * 1e3, pct(key_t, 0.99) * 1e3, screens);
}

// ---- A slow link -----------------------------------------------------------------

// The viewer on a pty whose line speed says 9600 baud and whose other end
// takes 960 bytes a second, as a 9600-baud serial line or modem does; Down
// is held for hold_s at a key repeat of 30 a second. Measured: the time from
// the last key to the last byte that changed the screen, and the bytes sent
// from the last key on.
const double LINK_BYTES_PER_S = 960;

struct SlowRun {
  bool ok = false;
  double settle_s = 0;       // last key to the last change of the screen
  size_t bytes_after = 0;    // bytes that came after the last key
  size_t bytes_during = 0;   // bytes that came while the key was held
  std::string info;          // the info line the screen ends with
};

SlowRun run_slow(const std::string &bin, const std::string &file, double hold_s) {
  SlowRun run;
  struct winsize ws = {25, 80, 0, 0};
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return run;
  if (pid == 0) {
    struct termios t;
    if (tcgetattr(0, &t) == 0) {
      cfsetospeed(&t, B9600);
      cfsetispeed(&t, B9600);
      tcsetattr(0, TCSANOW, &t);
    }
    setenv("TERM", term_name.c_str(), 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    execl(bin.c_str(), bin.c_str(), file.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  Term t;
  const double start = now_s();
  double taken = 0;  // bytes read so far, against the link's budget
  double last_change = start, last_byte = start, keys_from = 0, last_key = 0;
  const int nkeys = int(hold_s * 30);
  int sent = 0;
  bool first_done = false;
  std::string pending;  // bytes not yet fed: an escape sequence may be cut
  char buf[4096];
  for (;;) {
    const double now = now_s();
    if (!first_done && t.cell[22][0] == "p" && now - last_byte > 0.3) {
      first_done = true;  // the first frame is there and the line is quiet
      keys_from = now;
    }
    if (first_done && sent < nkeys && now >= keys_from + sent / 30.0) {
      if (write(master, "\x1b[B", 3) != 3) break;
      sent++;
      last_key = now_s();
    }
    if (sent == nkeys && now - last_byte > 5 && now - last_key > 5) break;  // settled
    if (now - start > 120) break;
    // What the link has carried by now, less what was read already.
    size_t budget = size_t(std::max(0.0, (now - start) * LINK_BYTES_PER_S - taken));
    if (budget > 0) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) {
        // An idle line saves nothing up: what comes next takes its time.
        taken = std::max(taken, (now - start) * LINK_BYTES_PER_S - 1);
      } else {
        ssize_t n = read(master, buf, std::min(sizeof buf, budget));
        if (n <= 0) break;
        taken += double(n);
        last_byte = now_s();
        if (sent == nkeys) run.bytes_after += size_t(n);
        else if (first_done) run.bytes_during += size_t(n);
        pending.append(buf, size_t(n));
        // Feed up to the last ASCII byte, so no glyph is cut, and before a
        // last escape sequence, which may be unfinished.
        size_t cut = pending.size();
        while (cut > 0 && static_cast<unsigned char>(pending[cut - 1]) >= 0x80) cut--;
        size_t esc = pending.rfind('\x1b', cut == 0 ? 0 : cut - 1);
        if (esc != std::string::npos && cut - esc <= 12) cut = esc;
        uint32_t before = digest(2166136261u, t);
        feed(t, pending.substr(0, cut));
        pending.erase(0, cut);
        if (digest(2166136261u, t) != before) last_change = last_byte;
      }
    }
    usleep(2000);
  }
  feed(t, pending);
  for (const auto &c : t.cell[22]) run.info += c;
  run.info.erase(run.info.find_last_not_of(' ') + 1);
  if (write(master, "\x1b\x1b", 2) != 2) {
  }
  char sink[4096];
  struct pollfd p = {master, POLLIN, 0};
  while (poll(&p, 1, 2000) > 0 && read(master, sink, sizeof sink) > 0) {
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.settle_s = last_change - last_key;
  run.ok = sent == nkeys && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

void slow_scenario(const std::string &bin, const std::string &file, const char *fname, int runs) {
  // One frame's bytes on this file: the median of single Downs at full speed.
  Run quick = run_viewer(bin, file, {"\x1b[B"}, 20);
  std::vector<double> sizes;
  for (const std::string &f : quick.frames) sizes.push_back(double(f.size()));
  const double frame_s = median(sizes) / LINK_BYTES_PER_S;
  for (int k = 0; k < runs; k++) {
    SlowRun r = run_slow(bin, file, 3.0);
    printf("%-9s %6.0f %7.3f | %8.3f %6.2f | %7zu %6zu | %s%s\n", fname, median(sizes), frame_s,
           r.settle_s, frame_s > 0 ? r.settle_s / frame_s : 0, r.bytes_during, r.bytes_after,
           r.info.c_str(), r.ok ? "" : "  (the run failed)");
    fflush(stdout);
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::string bin, dir;
  int nkeys = 300, runs = 3;
  bool slow = false;
  for (int k = 1; k < argc; k++) {
    std::string a = argv[k];
    if (a == "--keys" && k + 1 < argc) nkeys = atoi(argv[++k]);
    else if (a == "--dir" && k + 1 < argc) dir = argv[++k];
    else if (a == "--term" && k + 1 < argc) term_name = argv[++k];
    else if (a == "--slow-link") slow = true;
    else if (a == "--runs" && k + 1 < argc) runs = atoi(argv[++k]);
    else bin = a;
  }
  if (bin.empty()) {
    std::string self = argv[0];
    size_t slash = self.rfind('/');
    bin = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/datlens";
  }
  if (dir.empty()) dir = getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  std::string scratch = dir + "/datlens-frames-XXXXXX";
  if (mkdtemp(&scratch[0]) == nullptr || nkeys < 1) {
    printf("cannot make a scratch directory in %s\n", dir.c_str());
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string sparse = scratch + "/sparse.bin", zero = scratch + "/zero.bin",
                    rnd = scratch + "/random.bin";
  if (!make_file(sparse, off_t(4294967295LL), 0) || !make_file(zero, 1 << 20, 0) ||
      !make_file(rnd, 1 << 20, 1)) {
    printf("cannot make the files in %s\n", scratch.c_str());
    return 1;
  }
  if (slow) {
    printf("datlens %s on an 80x25 pty at 9600 baud read at %.0f bytes/s, TERM=%s;\n"
           "Down held for 3 s at 30 keys/s (90 keys), %d runs per file\n",
           bin.c_str(), LINK_BYTES_PER_S, term_name.c_str(), runs);
    printf("          frame  frame  | settle   in    | bytes   bytes  |\n"
           "file      bytes  s      | s        frames| held    after  | info line at the end\n");
    slow_scenario(bin, zero, "zero 1M", runs);
    slow_scenario(bin, "/bin/ls", "/bin/ls", runs);
    slow_scenario(bin, rnd, "random 1M", runs);
    for (const std::string &p : {sparse, zero, rnd}) unlink(p.c_str());
    rmdir(scratch.c_str());
    return 0;
  }
  printf("datlens %s, %d keys per run, arrows as CSI sequences, TERM=%s on an 80x25 pty\n", bin.c_str(),
         nkeys, term_name.c_str());
  printf("                first frame     | bytes per key: sent (mean, median, max), full redraw, changed glyphs,\n"
         "                                | ratios sent/changed (mean, worst) and sent/least cell diff | CPU ms\n"
         "                                | (all, and in user mode: the viewer's own work, not the pty's),\n"
         "                                | key->frame ms | digest of the screens the frames leave\n");
  printf("file      key   bytes  full    ms |   sent    med  max   full   chgd   s/ch  worst  s/lst |"
         "    cpu    usr median    p99 | screens\n");
  std::string thirty;
  for (int k = 0; k < 30; k++) thirty += "\x1b[B";
  const std::vector<std::string> down = {"\x1b[B"}, right = {"\x1b[C"},
                                 down_up = {"\x1b[B", "\x1b[B", "\x1b[A"}, burst = {thirty};
  scenario(bin, sparse, "4GiB-1", "Down", down, nkeys);
  scenario(bin, zero, "zero 1M", "Down", down, nkeys);
  scenario(bin, zero, "zero 1M", "Right", right, nkeys);
  scenario(bin, rnd, "random 1M", "Down", down, nkeys);
  scenario(bin, rnd, "random 1M", "Right", right, nkeys);
  scenario(bin, rnd, "random 1M", "DDU", down_up, nkeys);
  scenario(bin, rnd, "random 1M", "30xD", burst, nkeys / 30 > 0 ? nkeys / 30 : 1);
  scenario(bin, "/bin/ls", "/bin/ls", "Down", down, nkeys);
  printf("peak RSS of the viewer over all runs: %ld KiB\n", worst_rss);
  for (const std::string &p : {sparse, zero, rnd}) unlink(p.c_str());
  rmdir(scratch.c_str());
  return 0;
}
