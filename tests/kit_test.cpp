// SPDX-License-Identifier: MIT
// The kit as a user gets it: installed into a prefix, its manual pages, the
// bash completion for snipr, the Debian package, and the demo.
#include <gtest/gtest.h>

#include <ctype.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "helpers.h"
#include "pty_session.h"
#include "run_program.h"

namespace {

const char *const kPrograms[] = {"snipr", "datlens", "hexfloat"};

// Quotes a text for /bin/sh.
std::string q(const std::string &s) {
  std::string r = "'";
  for (char c : s) {
    if (c == '\'') r += "'\\''";
    else r += c;
  }
  return r + "'";
}

RunResult shell(const std::string &cmd, const RunOptions &opt = RunOptions()) {
  return run_program("/bin/sh", {"-c", cmd}, opt);
}

// Installs the build into prefix the way a user does; "" when it worked,
// otherwise what cmake said. Only the files a plain install puts there are
// asked for by name, so that the list of what was installed goes to a file of
// its own, not to the install_manifest.txt that a user's own install into
// ~/.local left in the same build tree for its uninstall.
std::string install_into(const std::string &prefix) {
  RunResult r = shell("cmake --install " + q(BUILD_DIR) + " --component Unspecified --prefix " + q(prefix));
  if (r.exited && r.status == 0) return "";
  return r.out + r.err;
}

std::string project_version() {
  std::smatch m;
  std::string top = read_file(std::string(SOURCE_DIR) + "/CMakeLists.txt");
  std::regex re("project\\(SnipKit VERSION ([0-9.]+)");
  return std::regex_search(top, m, re) ? m[1].str() : "?";
}

const std::string kSniprUsage =
    "SnipKit (by snipkit-dev@example.org)\n"
    "Usage:\n"
    " snipr [filename] grow [size] - adds trash to eof\n"
    " snipr [filename] ins [pos] [size] - adds trash to (pos)\n"
    " snipr [filename] rem [pos] [size] - removes data\n"
    " snipr [filename] get [pos] [size] [filename2] - gets data into file2\n"
    " snipr [filename] chc [ch(number)] - counts occurences of char in file\n"
    " snipr [filename] sef [pos] [filename2] - set data at pos from file\n";
const std::string kDatlensUsage =
    "Usage : datlens infile\n"
    " by snipkit-dev@example.org\n";

// What each program says when started without arguments and without a
// terminal, and its exit status.
struct NoArgsRow {
  const char *program;
  std::string out;
  int status;
};
std::vector<NoArgsRow> no_args_rows() {
  return {{"snipr", kSniprUsage, 1},
          {"datlens", kDatlensUsage, 1},
          {"hexfloat", "hexfloat: no terminal to read keys from\n", 1}};
}

}  // namespace

// ---- cmake --install ----------------------------------------------------

TEST(KitInstall, PutsProgramsManPagesAndCompletionUnderThePrefix) {
  TempDir prefix;
  ASSERT_EQ(install_into(prefix.path), "");
  for (const char *p : kPrograms) {
    SCOPED_TRACE(p);
    EXPECT_EQ(shell("test -x " + q(prefix / "bin/" + p)).status, 0);
    // The page installed is the page in the source tree, compressed.
    RunResult page = shell("gzip -dc " + q(prefix / "share/man/man1/" + p + ".1.gz"));
    EXPECT_EQ(page.status, 0) << page.err;
    EXPECT_EQ(page.out, read_file(std::string(SOURCE_DIR) + "/man/" + p + ".1"));
  }
  EXPECT_EQ(read_file(prefix / "share/bash-completion/completions/snipr"),
            read_file(std::string(SOURCE_DIR) + "/completion/snipr.bash"));
}

// A packager whose tools compress manual pages gets them as they are in the source.
TEST(KitInstall, ManPagesCanGoOutUncompressed) {
  TempDir tmp;
  const std::string build = tmp / "b", prefix = tmp / "p";
  RunResult r = shell("cmake -S " + q(SOURCE_DIR) + " -B " + q(build) +
                   " -DSNIPKIT_TESTS=OFF -DSNIPKIT_MAN_COMPRESS=OFF >/dev/null && cmake --build " +
                   q(build) + " -j 4 >/dev/null && cmake --install " +
                   q(build) + " --prefix " + q(prefix) + " >/dev/null");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A plain install, of a tree of its own: exactly these files. What only the Debian
  // package needs (its changelog, lintian's overrides) stays out.
  EXPECT_EQ(shell("cd " + q(prefix) + " && find . -type f | LC_ALL=C sort").out,
            "./bin/datlens\n./bin/hexfloat\n./bin/snipr\n"
            "./share/bash-completion/completions/snipr\n./share/doc/snipkit/copyright\n"
            "./share/man/man1/datlens.1\n./share/man/man1/hexfloat.1\n"
            "./share/man/man1/snipr.1\n");
  for (const char *p : kPrograms) {
    SCOPED_TRACE(p);
    EXPECT_EQ(read_file(prefix + "/share/man/man1/" + p + ".1"),
              read_file(std::string(SOURCE_DIR) + "/man/" + p + ".1"));
    EXPECT_NE(shell("test -e " + q(prefix + "/share/man/man1/" + p + ".1.gz")).status, 0);
  }
}

TEST(KitInstall, InstalledProgramsStartFromAnywhere) {
  TempDir prefix, elsewhere;
  ASSERT_EQ(install_into(prefix.path), "");
  RunOptions opt;
  opt.cwd = elsewhere.path;
  opt.timeout_seconds = 30;
  for (const NoArgsRow &row : no_args_rows()) {
    SCOPED_TRACE(row.program);
    RunResult r = run_program(prefix / "bin/" + row.program, {}, opt);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
  }
}

// ---- Manual pages -------------------------------------------------------

TEST(ManPages, RenderWithoutWarnings) {
  for (const char *p : kPrograms) {
    SCOPED_TRACE(p);
    std::string page = std::string(SOURCE_DIR) + "/man/" + p + ".1";
    ASSERT_TRUE(file_exists(page));
    RunResult r = shell("groff -man -ww -z " + q(page));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
  }
}

// The usage text printed by each program stands in its page, line by line,
// so the page's synopsis cannot drift from the program.
TEST(ManPages, QuoteTheUsageTextTheProgramsPrint) {
  for (const char *p : kPrograms) {
    SCOPED_TRACE(p);
    RunResult usage = run_program(std::string(BUILD_DIR) + "/" + p, {"--help"});
    RunResult page = shell("groff -man -Tascii -P-cbou " +
                        q(std::string(SOURCE_DIR) + "/man/" + p + ".1"));
    ASSERT_EQ(page.status, 0) << page.err;
    ASSERT_FALSE(usage.out.empty());
    for (const std::string &line : split_lines(usage.out)) {
      std::string text = line.substr(line.find_first_not_of(' '));
      EXPECT_NE(page.out.find(text), std::string::npos) << "missing: " << text;
    }
  }
}

// --help and --version as the first argument: the usage text (the very text
// shown on a wrong call, for the two that have one) or the version, status 0,
// and no terminal needed. A file of that name is still reached as ./--help.
TEST(KitOptions, HelpAndVersionAsFirstArgument) {
  const std::string hexfloat_usage =
      "Usage: hexfloat\n"
      " type hex digits; the last eight are shown as a 32-bit float; Escape ends\n";
  const std::string usages[] = {kSniprUsage, kDatlensUsage, hexfloat_usage};
  for (size_t k = 0; k < 3; k++) {
    SCOPED_TRACE(kPrograms[k]);
    std::string bin = std::string(BUILD_DIR) + "/" + kPrograms[k];
    RunResult help = run_program(bin, {"--help", "ignored"});
    EXPECT_TRUE(help.exited);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usages[k]);
    EXPECT_EQ(help.err, "");
    RunResult version = run_program(bin, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "SnipKit " + project_version() + "\n");
    EXPECT_EQ(version.err, "");
  }
  TempDir dir;
  write_file(dir / "--help", "00");
  RunOptions opt;
  opt.cwd = dir.path;
  RunResult counted = run_program(std::string(BUILD_DIR) + "/snipr", {"./--help", "chc", "48"}, opt);
  EXPECT_EQ(counted.status, 0);
  EXPECT_EQ(counted.out, "Found 2 occurences of char 0x30\nOk\n");
  // Keys from /dev/null end the viewer at once, after one frame of the file.
  RunResult viewed = run_program(std::string(BUILD_DIR) + "/datlens", {"./--help"}, opt);
  EXPECT_EQ(viewed.status, 0);
  EXPECT_NE(viewed.out.find("ps:"), std::string::npos);
}

// Both programs that print a file name show a hostile one the same way on a
// terminal: every kind of control byte, a C1 control in UTF-8 and a line end.
TEST(KitShownNames, SniprAndDatlensShowAHostileNameAlike) {
  const std::string name = "e\x1b]0;x\a\tb\r\x7f\x01\xc2\x9b" "1m\nc\xc3\xa9.bin";
  const std::string want = "e\\033]0;x\\a\\tb\\r\\177\\001\\302\\2331m\r\nc\xc3\xa9.bin";
  TempDir dir;
  struct Row {
    const char *program;
    std::vector<std::string> args;
  } const rows[] = {{"snipr", {name, "chc", "0"}}, {"datlens", {name}}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.program);
    PtySession pty;
    ASSERT_TRUE(pty.start(std::string(BUILD_DIR) + "/" + row.program, row.args, {}, dir.path));
    ASSERT_TRUE(pty.wait_exit());
    std::string out = pty.output() + pty.read_quiet(50, 2);
    size_t open = out.find('['), close = out.rfind(']');
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << out;
    EXPECT_EQ(out.substr(open + 1, close - open - 1), want);
  }
}

namespace {

// The fixed texts of every message a program's source prints: the string
// literals of its printf and fail calls (sf_printf and sf_fail in snipr and its
// file-safety library), C escapes undone, cut apart at each
// conversion (%s, %lu, ...), keeping the pieces that hold a word.
std::vector<std::string> message_texts(const std::string &source) {
  std::vector<std::string> texts;
  const std::regex conversion("%[-+ #0-9.*]*(hh|h|ll|l|z|j|t)?[diouxXeEfFgGcsp%]");
  for (const char *call : {"printf(", "fail(", "sf_printf(", "sf_fail("}) {
    for (size_t at = source.find(call); at != std::string::npos; at = source.find(call, at + 1)) {
      // snprintf, vprintf, con_printf and the like format into other places.
      if (at > 0 && (isalnum(static_cast<unsigned char>(source[at - 1])) || source[at - 1] == '_'))
        continue;
      size_t end = source.find(';', at);
      for (size_t p = source.find('"', at); p < end; p = source.find('"', p + 1)) {
        std::string lit;
        for (p++; p < source.size() && source[p] != '"'; p++) {
          if (source[p] == '\\' && p + 1 < source.size()) {
            p++;
            if (source[p] != 'n') lit += source[p];
          } else {
            lit += source[p];
          }
        }
        std::sregex_token_iterator it(lit.begin(), lit.end(), conversion, -1), stop;
        for (; it != stop; ++it) {
          std::string piece = *it;
          size_t b = piece.find_first_not_of(' '), e = piece.find_last_not_of(' ');
          if (b == std::string::npos) continue;
          piece = piece.substr(b, e - b + 1);
          if (std::any_of(piece.begin(), piece.end(), [](char c) { return isalpha(c); }))
            texts.push_back(piece);
        }
      }
    }
  }
  return texts;
}

}  // namespace

// Each page explains every message its program prints: a message added to a
// program without a word in its page fails here.
TEST(ManPages, ExplainEveryMessageTheProgramsPrint) {
  for (const char *p : kPrograms) {
    SCOPED_TRACE(p);
    std::vector<std::string> texts =
        message_texts(read_file(std::string(SOURCE_DIR) + "/src/" + p + ".cpp"));
    // snipr's messages come from its file-safety library too.
    if (std::string(p) == "snipr") {
      std::vector<std::string> room;
      for (const auto &e : std::filesystem::directory_iterator(std::string(SOURCE_DIR) +
                                                               "/src/safefile"))
        room.push_back(e.path().string());
      std::sort(room.begin(), room.end());
      ASSERT_FALSE(room.empty());
      for (const std::string &f : room) {
        std::vector<std::string> more = message_texts(read_file(f));
        texts.insert(texts.end(), more.begin(), more.end());
      }
    }
    ASSERT_FALSE(texts.empty());
    // Rendered as plain text with lines long enough that no paragraph breaks
    // or hyphenates, and runs of spaces made one.
    RunResult page = shell("groff -man -Tascii -P-cbou -rLL=5000n " +
                        q(std::string(SOURCE_DIR) + "/man/" + p + ".1"));
    ASSERT_EQ(page.status, 0) << page.err;
    std::string text = std::regex_replace(page.out, std::regex("[ \t]+"), " ");
    for (const std::string &t : texts)
      EXPECT_NE(text.find(t), std::string::npos) << "not explained in man/" << p << ".1: " << t;
  }
}

// ---- bash completion ----------------------------------------------------

namespace {

// Runs the completion for snipr the way readline does (the function named by
// `complete -p snipr`, with COMP_WORDS and COMP_CWORD set) in a
// non-interactive bash, and returns what it offers, sorted, one per line.
std::string complete_snipr(const std::vector<std::string> &words, const std::string &cwd,
                           const std::string &completion, bool with_bash_completion) {
  std::string line, array;
  for (const std::string &w : words) {
    if (!line.empty()) line += " ";
    line += w;
    array += " " + q(w);
  }
  std::string script;
  if (with_bash_completion) script += "source /usr/share/bash-completion/bash_completion\n";
  script +=
      "source " + q(completion) + " || exit 9\n"
      "registered=$(complete -p snipr) || exit 8\n"
      "fn=${registered#*-F }; fn=${fn%% *}\n"
      "COMP_WORDS=(" + array + ")\n"
      "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
      "COMP_LINE=" + q(line) + "; COMP_POINT=${#COMP_LINE}\n"
      "COMPREPLY=()\n"
      "\"$fn\" snipr \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
      "printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort\n";
  RunOptions opt;
  opt.cwd = cwd;
  opt.timeout_seconds = 30;
  RunResult r = run_program("/bin/bash", {"--norc", "--noprofile", "-c", script}, opt);
  if (!r.exited || r.status != 0) return "(bash failed: " + std::to_string(r.status) + ") " + r.err;
  // An empty COMPREPLY prints one empty line.
  return r.out == "\n" ? "" : r.out;
}

}  // namespace

TEST(Completion, OffersCommandWordsAfterTheTargetAndFileNamesForFiles) {
  TempDir dir, prefix;
  ASSERT_EQ(install_into(prefix.path), "");
  write_file(dir / "a.bin", "A");
  write_file(dir / "b.txt", "B");
  write_file(dir / "two words.bin", "C");
  ASSERT_EQ(shell("mkdir " + q(dir / "sub")).status, 0);
  const std::string files = "a.bin\nb.txt\nsub\ntwo words.bin\n";

  struct Row {
    std::vector<std::string> words;  // the command line, the word being completed last
    std::string offered;
  };
  const Row rows[] = {
      {{"snipr", ""}, files},
      {{"snipr", "tw"}, "two words.bin\n"},
      {{"snipr", "a.bin", ""}, "chc\nget\ngrow\nins\nrem\nsef\n"},
      {{"snipr", "a.bin", "g"}, "get\ngrow\n"},
      {{"snipr", "a.bin", "get", "0", "1", ""}, files},
      {{"snipr", "a.bin", "get", "0", "1", "b"}, "b.txt\n"},
      {{"snipr", "a.bin", "sef", "0", ""}, files},
      // Numbers, and anything after a command's last parameter: nothing.
      {{"snipr", "a.bin", "grow", ""}, ""},
      {{"snipr", "a.bin", "ins", "0", ""}, ""},
      {{"snipr", "a.bin", "get", "0", ""}, ""},
      {{"snipr", "a.bin", "chc", ""}, ""},
      {{"snipr", "a.bin", "sef", "0", "a.bin", ""}, ""},
      {{"snipr", "a.bin", "bogus", ""}, ""},
  };
  std::vector<bool> variants = {false};
  // With the bash-completion package present, the completion uses its
  // helpers; check that way too.
  if (file_exists("/usr/share/bash-completion/bash_completion")) variants.push_back(true);
  for (bool with_package : variants) {
    for (const Row &row : rows) {
      std::string shown;
      for (const std::string &w : row.words) shown += "[" + w + "]";
      SCOPED_TRACE(shown + (with_package ? " with bash-completion" : " plain bash"));
      EXPECT_EQ(complete_snipr(row.words, dir.path,
                               prefix / "share/bash-completion/completions/snipr", with_package),
                row.offered);
    }
  }
}

// ---- Debian package -----------------------------------------------------

TEST(Package, HoldsTheKitAndStatesItsDependencies) {
  if (!have_tool("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed: the package is not checked";
  // The package as `make package` makes it from the build tree these tests run from, written
  // elsewhere: cpack only installs the tree's files into a staging directory under -B.
  TempDir out;
  RunResult made = shell("cd " + q(BUILD_DIR) + " && cpack -G DEB -B " + q(out.path));
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  RunResult found = shell("ls " + q(out.path) + "/*.deb");
  std::vector<std::string> debs = split_lines(found.out);
  ASSERT_EQ(debs.size(), 1u) << found.out;
  const std::string deb = debs[0];

  RunResult list = shell("dpkg-deb -c " + q(deb));
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> want = {"./usr/share/bash-completion/completions/snipr",
                                   "./usr/share/doc/snipkit/copyright",
                                   "./usr/share/doc/snipkit/changelog.Debian.gz",
                                   "./usr/share/lintian/overrides/snipkit"};
  for (const char *p : kPrograms) {
    want.push_back(std::string("./usr/bin/") + p);
    want.push_back(std::string("./usr/share/man/man1/") + p + ".1.gz");
  }
  for (const std::string &path : want) {
    SCOPED_TRACE(path);
    bool listed = false;
    for (const std::string &line : split_lines(list.out)) {
      size_t at = line.rfind(' ');
      if (at != std::string::npos && line.substr(at + 1) == path) listed = true;
    }
    EXPECT_TRUE(listed) << list.out;
  }

  struct Field {
    const char *name;
    std::string value;  // a regular expression for the whole value
  };
  const Field fields[] = {
      {"Package", "snipkit"},
      {"Version", project_version() + "-[0-9]+"},
      {"Maintainer", "SnipKit developers <snipkit-dev@example\\.org>"},
      {"Section", "utils"},
      // Computed by dpkg-shlibdeps from the binaries.
      {"Depends", ".*libc6 \\(>= [0-9.]+\\).*"},
      // The completion of snipr needs it loaded.
      {"Recommends", "bash-completion"},
      {"Description", ".+"},
  };
  for (const Field &f : fields) {
    SCOPED_TRACE(f.name);
    RunResult v = shell("dpkg-deb -f " + q(deb) + " " + f.name);
    ASSERT_EQ(v.status, 0) << v.err;
    std::string first = split_lines(v.out).empty() ? "" : split_lines(v.out)[0];
    EXPECT_TRUE(std::regex_match(first, std::regex(f.value))) << first;
  }

  // The packaged (stripped) programs still run.
  TempDir root;
  ASSERT_EQ(shell("dpkg-deb -x " + q(deb) + " " + q(root.path)).status, 0);

  // The licence travels as a machine-readable copyright file holding every
  // line of LICENSE after its heading, and the changelog's newest entry is
  // this very version.
  std::string copyright = read_file(root / "usr/share/doc/snipkit/copyright");
  EXPECT_EQ(copyright.rfind(
                "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n", 0),
            0u) << copyright;
  EXPECT_NE(copyright.find("\nLicense: Expat\n"), std::string::npos) << copyright;
  std::vector<std::string> licence = split_lines(read_file(std::string(SOURCE_DIR) + "/LICENSE"));
  ASSERT_GT(licence.size(), 4u);
  for (size_t i = 4; i < licence.size(); i++) {
    std::string want_line = licence[i].empty() ? " ." : " " + licence[i];
    EXPECT_NE(copyright.find("\n" + want_line + "\n"), std::string::npos) << want_line;
  }
  RunResult changelog =
      shell("gzip -dc " + q(root / "usr/share/doc/snipkit/changelog.Debian.gz") + " | head -n 1");
  RunResult version = shell("dpkg-deb -f " + q(deb) + " Version");
  EXPECT_EQ(changelog.out, "snipkit (" + split_lines(version.out).at(0) + ") unstable; urgency=medium\n");

  // A distribution's checker finds nothing to complain of (its notes for
  // information stay allowed).
  if (have_tool("lintian")) {
    RunResult lint = shell("lintian --fail-on error,warning " + q(deb) + " 2>/dev/null");
    EXPECT_EQ(lint.status, 0) << lint.out;
    for (const std::string &line : split_lines(lint.out))
      EXPECT_TRUE(line.rfind("E: ", 0) != 0 && line.rfind("W: ", 0) != 0) << line;
  }
  for (const NoArgsRow &row : no_args_rows()) {
    SCOPED_TRACE(row.program);
    RunResult r = run_program(root / "usr/bin/" + row.program, {});
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
  }
}

// ---- The Makefile -------------------------------------------------------

namespace {

// Runs make in the source tree as a user starts it. The make that may be running these tests
// (`make test DEPS=no`) passes its flags and job server to every make below it through
// MAKEFLAGS, and its command-line and exported variables through the environment, where the
// Makefile would take them for its own.
RunResult make_in_sources(const std::string &args) {
  return shell("unset MAKEFLAGS MAKELEVEL MFLAGS GNUMAKEFLAGS MAKEOVERRIDES BUILD JOBS CMAKE_FLAGS "
            "CTEST_FLAGS DEPS SNIPKIT_HOST_TESTS; make -C " + q(SOURCE_DIR) + " " + args);
}

std::string cache_value(const std::string &build, const std::string &name) {
  std::smatch m;
  std::string cache = read_file(build + "/CMakeCache.txt");
  return std::regex_search(cache, m, std::regex("\n" + name + ":[A-Z]+=([^\n]*)")) ? m[1].str()
                                                                                     : "?";
}

}  // namespace

// A tree configured before keeps no option that the new CMAKE_FLAGS leave out.
TEST(Makefile, ChangedCmakeFlagsTakeEffect) {
  TempDir tmp;
  const std::string build = tmp / "b";
  auto configure = [&](const std::string &flags) {
    RunResult r = make_in_sources("-s configure BUILD=" + q(build) + " CMAKE_FLAGS=" + q(flags) +
                                  " >/dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
  };
  configure("-DSNIPKIT_TESTS=OFF -DSNIPKIT_BENCH=ON");
  EXPECT_EQ(cache_value(build, "SNIPKIT_TESTS"), "OFF");
  EXPECT_EQ(cache_value(build, "SNIPKIT_BENCH"), "ON");
  configure("-DSNIPKIT_TESTS=OFF");
  EXPECT_EQ(cache_value(build, "SNIPKIT_TESTS"), "OFF");
  EXPECT_EQ(cache_value(build, "SNIPKIT_BENCH"), "OFF");
  configure("");
  EXPECT_EQ(cache_value(build, "SNIPKIT_TESTS"), "ON");
}

// DEPS=no builds with what the machine has: no package check or install is even tried.
// Shown with -n, which runs nothing: no recipe calls make again, which -n would run for real.
TEST(Makefile, DepsNoLeavesPackagesAlone) {
  for (const char *target : {"test", "demo", "package", "test-host"}) {
    SCOPED_TRACE(target);
    RunResult r = make_in_sources(std::string("-n -s ") + target + " DEPS=no");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("deps.sh"), std::string::npos) << r.out;
    RunResult with = make_in_sources(std::string("-n -s ") + target);
    EXPECT_NE(with.out.find("deps.sh"), std::string::npos) << with.out;
  }
}

// Each target asks for the packages it needs and no more: building the programs (make, make
// demo) needs no test tools, the Debian package adds only the packaging tools.
TEST(Makefile, EachTargetAsksForThePackagesItNeeds) {
  const struct {
    const char *target;
    const char *args;  // of scripts/deps.sh
  } rows[] = {{"", "--programs"},
              {"demo", "--programs"},
              {"package", "--programs dpkg-dev file"},
              {"test", ""},
              {"test-host", ""}};
  for (const auto &row : rows) {
    SCOPED_TRACE(std::string("make ") + row.target);
    RunResult r = make_in_sources(std::string("-n -s ") + row.target);
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("sh scripts/deps\\.sh ?([^\n]*)\n"))) << r.out;
    EXPECT_EQ(m[1].str(), row.args);
  }

  // What the script asks for each way, on a machine that has none of it (dpkg-query knows no
  // package) and as a user, who gets the list instead of an install.
  TempDir bin;
  write_file(bin / "dpkg-query", "#!/bin/sh\nexit 1\n");
  write_file(bin / "id", "#!/bin/sh\necho 1000\n");
  ASSERT_EQ(shell("chmod +x " + q(bin / "dpkg-query") + " " + q(bin / "id")).status, 0);
  auto missing = [&](const std::string &args) {
    RunResult r = shell("PATH=" + q(bin.path) + ":\"$PATH\" sh " +
                     q(std::string(SOURCE_DIR) + "/scripts/deps.sh") + " " + args);
    EXPECT_EQ(r.status, 1);
    std::smatch m;
    return std::regex_search(r.out, m, std::regex("^Missing packages: ([^(]*) \\(")) ? m[1].str()
                                                                                   : r.out;
  };
  EXPECT_EQ(missing("--programs"), "cmake make g++ libncurses-dev");
  EXPECT_EQ(missing("--programs dpkg-dev file"), "cmake make g++ libncurses-dev dpkg-dev file");
  std::string tests = missing("");
  for (const char *p : {"cmake", "libncurses-dev", "libgtest-dev", "tmux", "xfsprogs", "dpkg-dev"})
    EXPECT_NE((" " + tests + " ").find(std::string(" ") + p + " "), std::string::npos) << p;
}

// make test ends with why each skipped test was skipped: ctest's own summary says only
// "Skipped", its log keeps the reason the test gave. Here ctest runs two tests of a directory of
// its own that print what GoogleTest prints for a skip, under the skip pattern the suite uses.
TEST(Makefile, TestSummarySaysWhyEachSkippedTestWasSkipped) {
  TempDir dir;
  auto skipping = [](const std::string &name, const std::string &why) {
    return "add_test(" + name + " /bin/sh -c \"echo '[ RUN      ] " + name +
           "'; echo 'x_test.cpp:1: Skipped'; echo '" + why + "'; echo '[  SKIPPED ] " + name +
           " (0 ms)'\")\nset_tests_properties(" + name +
           " PROPERTIES SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\")\n";
  };
  write_file(dir / "CTestTestfile.cmake",
             skipping("Tmux.Needed", "tmux is not installed") +
                 skipping("Root.Needed", "it needs root") +
                 "add_test(Passes.Always /bin/sh -c \"echo '[       OK ] Passes.Always'\")\n");
  RunResult ctest = shell("ctest --test-dir " + q(dir.path) + " 2>&1");
  EXPECT_EQ(ctest.status, 0) << ctest.out;
  EXPECT_NE(ctest.out.find("Tmux.Needed (Skipped)"), std::string::npos) << ctest.out;
  RunResult why = shell("sh " + q(std::string(SOURCE_DIR) + "/scripts/skipped-tests.sh") + " " +
                     q(dir.path));
  EXPECT_EQ(why.status, 0) << why.err;
  EXPECT_EQ(why.out,
            "Why they were skipped:\n"
            "\tRoot.Needed: it needs root\n"
            "\tTmux.Needed: tmux is not installed\n");
  // After a run where nothing was skipped, nothing is said.
  write_file(dir / "CTestTestfile.cmake", "add_test(Passes.Always /bin/true)\n");
  ASSERT_EQ(shell("ctest --test-dir " + q(dir.path) + " >/dev/null 2>&1").status, 0);
  EXPECT_EQ(shell("sh " + q(std::string(SOURCE_DIR) + "/scripts/skipped-tests.sh") + " " +
               q(dir.path)).out, "");
  // make test and make test-host say it after ctest's summary.
  for (const char *target : {"test", "test-host"}) {
    SCOPED_TRACE(target);
    RunResult make = make_in_sources(std::string("-n -s ") + target + " DEPS=no");
    size_t ctest_at = make.out.find("ctest ");
    ASSERT_NE(ctest_at, std::string::npos) << make.out;
    EXPECT_NE(make.out.find("scripts/skipped-tests.sh", ctest_at), std::string::npos) << make.out;
  }
}

// make clean names every build tree that the Makefile or CI makes (shown
// with -n, so nothing is removed here).
TEST(Makefile, CleanRemovesEveryBuildTreeCiMakes) {
  RunResult r = make_in_sources("-n -s clean");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> removed;
  std::smatch m;
  std::string line = r.out;
  ASSERT_TRUE(std::regex_search(line, m, std::regex("rm -rf ([^\n]*)"))) << r.out;
  std::string words = m[1].str();
  const std::regex word("[^ ]+");
  for (std::sregex_iterator it(words.begin(), words.end(), word), end; it != end; ++it)
    removed.push_back(it->str());
  std::string ci = read_file(std::string(SOURCE_DIR) + "/.ci/run");
  std::vector<std::string> made = {"build"};
  std::regex tree("(BUILD=|-B )(build[-A-Za-z0-9_]*)");
  for (std::sregex_iterator it(ci.begin(), ci.end(), tree), end; it != end; ++it)
    made.push_back((*it)[2].str());
  ASSERT_GT(made.size(), 2u);
  // Testing/ is what ctest leaves where it was run without --test-dir.
  made.push_back("Testing");
  for (const std::string &t : made)
    EXPECT_NE(std::find(removed.begin(), removed.end(), t), removed.end()) << t << " stays after make clean";
}

// The tools need Linux calls: elsewhere configuring stops with one plain line
// instead of compile errors later.
TEST(Build, StopsAtConfigureOnAnotherSystem) {
  TempDir tmp;
  RunResult r = shell("cmake -S " + q(SOURCE_DIR) + " -B " + q(tmp / "b") +
                   " -DCMAKE_SYSTEM_NAME=FreeBSD -DSNIPKIT_TESTS=OFF 2>&1");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("SnipKit builds on Linux only (this system is FreeBSD)"), std::string::npos)
      << r.out;
}

// Users' builds warn but never stop on a warning; SNIPKIT_WERROR, which CI
// sets, makes every warning an error. -Wformat=2 holds in both.
TEST(Build, WarningsAreErrorsOnlyWhenAskedFor) {
  for (bool werror : {false, true}) {
    SCOPED_TRACE(werror ? "SNIPKIT_WERROR=ON" : "default");
    TempDir tmp;
    RunResult r = shell("cmake -S " + q(SOURCE_DIR) + " -B " + q(tmp / "b") +
                     " -DSNIPKIT_TESTS=OFF -DSNIPKIT_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON" +
                     (werror ? " -DSNIPKIT_WERROR=ON" : "") + " >/dev/null 2>&1");
    ASSERT_EQ(r.status, 0);
    std::string commands = read_file(tmp / "b/compile_commands.json");
    ASSERT_NE(commands.find("snipr.cpp"), std::string::npos);
    EXPECT_EQ(commands.find("-Werror") != std::string::npos, werror);
    EXPECT_NE(commands.find("-Wformat=2"), std::string::npos);
  }
}

// ---- The demo -----------------------------------------------------------

TEST(Demo, RunsEveryCommandAndSkipsTheViewerWithoutATerminal) {
  const std::string examples = std::string(SOURCE_DIR) + "/examples";
  const std::string sample_before = read_file(examples + "/sample.bin");
  const std::string listing_before = shell("ls -lA " + q(examples)).out;
  TempDir tmp;
  RunOptions opt;
  opt.env = {"TMPDIR=" + tmp.path};
  opt.timeout_seconds = 60;  // a hang fails the test instead of stalling
  RunResult r = run_program("/bin/sh", {examples + "/demo.sh", BUILD_DIR}, opt);
  ASSERT_FALSE(r.timed_out);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");

  // Every snipr command is shown; each run of a command that fits ends in
  // Ok, and the two shown to be refused end in Error.
  std::vector<std::string> lines = split_lines(r.out);
  for (const char *cmd : {"grow", "ins", "rem", "get", "chc", "sef"}) {
    SCOPED_TRACE(cmd);
    std::string prompt = std::string("$ snipr demo.bin ") + cmd + " ";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
      return l.compare(0, prompt.size(), prompt) == 0;
    })) << r.out;
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Ok"), 6) << r.out;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error"), 2) << r.out;
  EXPECT_NE(r.out.find("skipping the interactive step"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hexfloat"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("type 0000803f"), std::string::npos) << r.out;

  // examples/ is untouched and the scratch directory is gone.
  EXPECT_EQ(read_file(examples + "/sample.bin"), sample_before);
  EXPECT_EQ(shell("ls -lA " + q(examples)).out, listing_before);
  EXPECT_EQ(shell("ls -A " + q(tmp.path)).out, "");
}

TEST(Demo, SampleIsWhatItsScriptMakes) {
  if (!have_tool("python3")) GTEST_SKIP() << "python3 is not installed";
  TempDir tmp;
  RunResult r = shell("python3 " + q(std::string(SOURCE_DIR) + "/examples/make_sample.py") + " " +
                   q(tmp / "sample.bin"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string made = read_file(tmp / "sample.bin");
  EXPECT_EQ(made.size(), 4096u);
  EXPECT_TRUE(made == read_file(std::string(SOURCE_DIR) + "/examples/sample.bin"));
}

// ---- The design notes ---------------------------------------------------

namespace {

// Every file under dir/ whose name ends in one of the suffixes, read into one text.
std::string tree_text(const std::string &dir, const std::vector<std::string> &suffixes) {
  std::string all;
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string p = e.path().string();
    for (const std::string &suffix : suffixes)
      if (e.is_regular_file() && p.size() > suffix.size() &&
          p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)
        all += read_file(p) + "\n";
  }
  return all;
}

bool has_word(const std::string &text, const std::string &word) {
  return std::regex_search(text, std::regex("\\b" + word + "\\b"));
}

}  // namespace

// The notes in doc/ name the code they describe, and a name that the code no longer has is a
// note gone stale. Of what a note puts between backquotes, these count as names:
// - a code name, alone or as a call (`sf_make_temp`, `GrowFile`, `give_back(0)`): snake_case
//   with a lower-case letter and an underscore, or CamelCase of two words or more (all-caps
//   macros and plain words are the system's or English); it must occur in src/ as a word;
// - `Suite.Test` or `Suite.*`: a test of that suite and name in tests/;
// - a path into the tree (`src/common/ending.h`, `bench/crash/crash-states`): it must exist.
TEST(KitNotes, NameOnlyCodeTestsAndFilesThatExist) {
  const std::string root = SOURCE_DIR;
  const std::string src = tree_text(root + "/src", {".cpp", ".h"});
  const std::string tests = tree_text(root + "/tests", {".cpp", ".h"});
  // Names a note gives as what the code does not use.
  const std::vector<std::string> not_used = {"f_bfree"};
  const std::regex span("`([^`\n]+)`");
  const std::regex code("([A-Za-z_][A-Za-z0-9_]*)(\\(.*\\))?");
  const std::regex snake(".*[a-z].*");
  const std::regex camel("[A-Z][a-z0-9]+[A-Z][A-Za-z0-9]*");
  const std::regex test("([A-Z][A-Za-z0-9]*)\\.([A-Z][A-Za-z0-9]*|\\*)");
  const std::regex path("(src|tests|bench|man|doc|examples|scripts|fuzz|completion|packaging)/[^ ]+");
  size_t checked = 0;
  for (const auto &e : std::filesystem::directory_iterator(root + "/doc")) {
    if (e.path().extension() != ".md") continue;
    const std::string note = read_file(e.path().string());
    SCOPED_TRACE(e.path().filename().string());
    for (std::sregex_iterator it(note.begin(), note.end(), span), end; it != end; ++it) {
      const std::string s = (*it)[1].str();
      std::smatch m;
      if (std::regex_match(s, m, code)) {
        const std::string name = m[1].str();
        bool snake_case = name.find('_') != std::string::npos && std::regex_match(name, snake);
        if (!snake_case && !std::regex_match(name, camel)) continue;
        if (std::find(not_used.begin(), not_used.end(), name) != not_used.end()) continue;
        checked++;
        EXPECT_TRUE(has_word(src, name)) << "`" << s << "`: no " << name << " in src/";
      } else if (std::regex_match(s, m, test)) {
        checked++;
        const std::string suite = "TEST(_F|_P)?\\(\\s*" + m[1].str() + "\\s*,";
        const std::string name = m[2] == "*" ? "" : "\\s*" + m[2].str() + "\\s*\\)";
        EXPECT_TRUE(std::regex_search(tests, std::regex(suite + name))) << "`" << s << "`: no such test";
      } else if (std::regex_match(s, path)) {
        checked++;
        EXPECT_TRUE(std::filesystem::exists(root + "/" + s)) << "`" << s << "`: no such file";
      }
    }
  }
  EXPECT_GT(checked, 100u);
}
