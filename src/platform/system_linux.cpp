#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/system.h"

namespace platform {

namespace {

std::string errnoText(const std::string& op, int e) { return op + ": " + std::strerror(e); }

// Keeps the entry's path directly inside the autostart folder: a slash could lead elsewhere, and
// the leading-dot rule also refuses "..". A NUL would cut the path short in the system calls.
bool validEntryName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string entryPath(const std::string& name) { return autostartDir() + "/" + name + ".desktop"; }

// Escapes of a desktop entry string value; the Exec key also doubles '%'.
std::string encodeString(const std::string& text, bool exec = false) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      // A raw line break would end the key's line, and the rest of the text would be read as a
      // line of its own.
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '%':
        // A single '%' in Exec starts a field code such as %f, so a literal one is doubled there.
        // In a Name it has no special meaning.
        out += exec ? "%%" : "%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A locale as a localized key carries it: lang[_COUNTRY][.ENCODING][@MODIFIER].
bool validLocale(const std::string& locale) {
  if (locale.empty()) return false;
  for (char c : locale) {
    // Refusing ']', '=' and line breaks keeps the Name[...] key in one piece.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '@' &&
        c != '-')
      return false;
  }
  return true;
}

// Undoes encodeString for an Exec value in one pass, so that a character produced by one escape is
// not read as the start of another. The text \\n (two backslashes, n) becomes a backslash and n,
// not a line break.
std::string decodeExecValue(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    if (c == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      switch (n) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 's':
          out += ' ';
          break;
        default:
          // Covers the doubled backslash; an unknown escape loses its backslash and keeps the
          // character.
          out += n;
      }
    } else if (c == '%' && i + 1 < v.size() && v[i + 1] == '%') {
      // Only a doubled '%' is reduced: "50%%" becomes "50%", while a field code such as %u stays
      // as it is.
      out += '%';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// How spawn() starts a program.
struct SpawnOptions {
  // In a new session, through a middle process that ends at once: init adopts the
  // program, which never becomes a zombie of ours. Otherwise the program itself is the
  // child.
  bool detached = false;
  std::string dir;  // working folder; empty: this process's
};

// Starts argv[0] (looked up in PATH when it holds no "/") with argv, without a shell:
// standard input from /dev/null, SIGPIPE at its default action, no blocked signals, and
// none of this process's descriptors beyond 0-2. Returns false (with err) when the
// child could not be made; otherwise child is the process to reap (waitStatus) and
// startErr the errno of the step that kept the program from starting (0 once it runs).
bool spawn(const std::vector<std::string>& argv, const SpawnOptions& o, pid_t& child, int& startErr,
           std::string& err) {
  // Everything the children need is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which must stay unchanged until the exec. The cast
  // is there because execvp takes char* const[]; the strings are not written to.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* cdir = o.dir.empty() ? nullptr : o.dir.c_str();
  const bool detached = o.detached;
  // The write end must stay open in the child until exec, to carry an error. The close_range calls
  // below therefore go around it: with p[1] at 7 they close 3 to 6 and then 8 upward.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    err = errnoText("pipe", errno);
    return false;
  }
  child = ::fork();
  if (child < 0) {
    err = errnoText("fork", errno);
    ::close(p[0]);
    ::close(p[1]);
    return false;
  }
  if (child == 0) {
    ::close(p[0]);
    if (detached) {
      // The program runs in the grandchild, which keeps its own copy of the write end. The
      // parent's read thus lasts until the grandchild's exec succeeds or fails, even though the
      // middle process ends earlier. If this fork fails, the middle process sends the errno
      // itself.
      pid_t grand = ::fork();
      if (grand != 0) {
        if (grand < 0) {
          int e = errno;
          (void)!::write(p[1], &e, sizeof(e));
        }
        ::_exit(0);
      }
      ::setsid();
    }
    // The agent ignores SIGPIPE; a program it starts begins with the default action.
    ::signal(SIGPIPE, SIG_DFL);
    // The headless agent blocks its stop signals; a program it starts must not inherit
    // that mask, or SIGTERM would never reach it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
      // If descriptor 0 was closed before, open may return 0 itself; closing it then would leave
      // the program without standard input.
      if (devnull != STDIN_FILENO) ::close(devnull);
    }
    // Descriptors of this process that lack close-on-exec stay out of the program.
    if (p[1] > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(p[1] - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(p[1] + 1), ~0u, 0u);
    // Done in the child, so this process keeps its own working folder. A relative argv[0] holding
    // a slash is looked up from the new folder.
    if (cdir && ::chdir(cdir) != 0) {
      int e = errno;
      (void)!::write(p[1], &e, sizeof(e));
      ::_exit(127);
    }
    ::execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which would otherwise run or be written twice.
    int e = errno;
    (void)!::write(p[1], &e, sizeof(e));
    ::_exit(127);
  }
  ::close(p[1]);
  // The pipe closes at exec (close-on-exec) or carries the errno of the failure.
  startErr = 0;
  int childErr = 0;
  ssize_t n;
  // The parent closed its write end above; with that copy still open, this read would never see
  // the end of the pipe after a successful exec.
  do {
    n = ::read(p[0], &childErr, sizeof(childErr));
  } while (n < 0 && errno == EINTR);
  ::close(p[0]);
  // End of file gives n == 0 and leaves startErr at 0: the exec succeeded.
  if (n == static_cast<ssize_t>(sizeof(childErr))) startErr = childErr;
  return true;
}

// Reaps the child and returns its wait status.
int waitStatus(pid_t child) {
  int status = 0;
  // A signal handled during the wait only interrupts it, so the call is repeated.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

bool folderWritable(const std::string& dir) { return ::access(dir.c_str(), W_OK) == 0; }

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

void keepFolderPrivate(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), st.st_mode & 0700);
}

// Creates each longer prefix in turn: "/a/b" gives "", which is skipped, then "/a" and "/a/b".
// Folders that exist already are accepted, so repeated calls succeed.
bool mkdirAll(const std::string& dir, std::string& err) {
  std::string cur;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    cur = dir.substr(0, next);
    pos = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      err = errnoText("mkdir " + cur, errno);
      return false;
    }
  }
  // EEXIST is also what mkdir reports for a plain file, so the final path is checked to be a
  // folder. An empty dir fails here too, as the loop creates nothing for it.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    err = errnoText("mkdir " + dir, errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    err = "mkdir " + dir + ": not a directory";
    return false;
  }
  return true;
}

std::string autostartDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored in favour of HOME.
  if (xdg && *xdg == '/') return std::string(xdg) + "/autostart";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.config/autostart";
}

std::string quoteExecArg(const std::string& arg) {
  static const char kReserved[] = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument has to become "" in quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(kReserved) == std::string::npos) return arg;
  std::string out = "\"";
  for (char c : arg) {
    // These four stay special inside double quotes. This is the first of two layers: a$b becomes
    // "a\$b" here, and encodeString then doubles the backslash when the entry is written.
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool writeAutostartEntry(const std::string& name, const AutostartLabel& label,
                         const std::string& command, std::string& err) {
  if (!validEntryName(name)) {
    err = "invalid autostart entry name \"" + name + "\"";
    return false;
  }
  if (!mkdirAll(autostartDir(), err)) return false;
  std::string path = entryPath(name);
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) {
      err = errnoText("open " + tmp, errno);
      return false;
    }
    out << "[Desktop Entry]\n"
        << "Type=Application\n"
        << "Name=" << encodeString(label.name.empty() ? name : label.name) << "\n";
    for (const auto& [locale, text] : label.localized) {
      if (validLocale(locale)) out << "Name[" << locale << "]=" << encodeString(text) << "\n";
    }
    if (!label.tryExec.empty()) out << "TryExec=" << encodeString(label.tryExec) << "\n";
    out << "Exec=" << encodeString(command, /*exec=*/true) << "\n"
        << "Terminal=false\n"
        << "X-GNOME-Autostart-enabled=true\n";
    out.flush();
    if (!out) {
      err = "write " + tmp + " failed";
      return false;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    err = errnoText("rename " + tmp, errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool removeAutostartEntry(const std::string& name, bool& notFound, std::string& err) {
  notFound = false;
  if (!validEntryName(name)) {
    err = "invalid autostart entry name \"" + name + "\"";
    return false;
  }
  std::string path = entryPath(name);
  if (::unlink(path.c_str()) != 0) {
    // Taken before the error text is built, which could change errno. A missing entry still
    // returns false with err set; notFound is what marks it.
    notFound = errno == ENOENT;
    err = errnoText("remove " + path, errno);
    return false;
  }
  return true;
}

bool readAutostartEntry(const std::string& name, std::string& command, bool& found,
                        std::string& err) {
  command.clear();
  found = false;
  if (!validEntryName(name)) {
    err = "invalid autostart entry name \"" + name + "\"";
    return false;
  }
  std::string path = entryPath(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // A missing folder on the way counts as no entry, just like a missing file.
    if (errno == ENOENT || errno == ENOTDIR) return true;
    err = errnoText("open " + path, errno);
    return false;
  }
  // Set as soon as the file opens, so an entry without an Exec key gives found with an empty
  // command.
  found = true;
  bool inEntry = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      // Other groups, such as desktop actions, may have an Exec key of their own; only the main
      // group's counts.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (inEntry && line.rfind("Exec=", 0) == 0) {
      command = decodeExecValue(line.substr(5));
      break;
    }
  }
  return true;
}

bool kernelInfo(KernelInfo& out, std::string& err) {
  utsname u{};
  if (::uname(&u) != 0) {
    err = errnoText("uname", errno);
    return false;
  }
  out.machine = u.machine;
  out.release = u.release;
  return true;
}

bool listProcessIds(std::vector<int>& out, std::string& err) {
  out.clear();
  DIR* d = ::opendir("/proc");
  if (!d) {
    err = errnoText("open /proc", errno);
    return false;
  }
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before each call, since the work in the loop may set it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are numbers throughout are processes: "self" stops strtol at once and is
    // skipped, "1234" is taken.
    if (end && *end == '\0' && pid > 0) out.push_back(static_cast<int>(pid));
    errno = 0;
  }
  // Saved because closedir may overwrite it.
  int e = errno;
  ::closedir(d);
  if (e != 0) {
    err = errnoText("read /proc", e);
    return false;
  }
  return true;
}

bool processExecutable(int pid, std::string& out, std::string& err) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n < 0) {
    err = errnoText("readlink " + link, errno);
    return false;
  }
  // The length comes from readlink, which does not terminate the text.
  out.assign(buf, static_cast<size_t>(n));
  return true;
}

std::string startablePath(const std::string& executable) {
  static const std::string kDeleted = " (deleted)";
  if (executable.size() <= kDeleted.size() ||
      executable.compare(executable.size() - kDeleted.size(), kDeleted.size(), kDeleted) != 0)
    return executable;
  struct stat st {};
  // A file whose real name ends in " (deleted)" is no replaced program, so its path is kept whole.
  if (::stat(executable.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return executable;  // its name
  std::string path = executable.substr(0, executable.size() - kDeleted.size());
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return path;
}

bool killProcess(int pid, std::string& err) {
  // kill gives 0 and negative ids a wider meaning: 0 is the caller's process group, -1 every
  // process it may signal.
  if (pid <= 0) {
    err = "invalid process id " + std::to_string(pid);
    return false;
  }
  if (::kill(pid, SIGKILL) != 0) {
    err = errnoText("kill " + std::to_string(pid), errno);
    return false;
  }
  return true;
}

bool startDetached(const std::vector<std::string>& argv, const std::string& dir, std::string& err) {
  if (argv.empty() || argv[0].empty()) {
    err = "no program to start";
    return false;
  }
  SpawnOptions o;
  o.detached = true;
  o.dir = dir;
  pid_t child = -1;
  int startErr = 0;
  if (!spawn(argv, o, child, startErr, err)) return false;
  // The middle process has ended or is about to.
  waitStatus(child);
  // Checked only after the middle process is reaped, so that a failed start leaves no zombie
  // either.
  if (startErr != 0) {
    err = errnoText(dir.empty() ? "start " + argv[0] : "start " + argv[0] + " in " + dir, startErr);
    return false;
  }
  return true;
}

bool runAndWait(const std::vector<std::string>& argv, int& exitCode, std::string& err) {
  exitCode = -1;
  if (argv.empty() || argv[0].empty()) {
    err = "no program to run";
    return false;
  }
  pid_t child = -1;
  int startErr = 0;
  if (!spawn(argv, SpawnOptions{}, child, startErr, err)) return false;
  // spawn returns once the program is running; the wait for its end happens here. After a failed
  // start it reaps the child that ended with 127, and startErr tells this apart from a program
  // that itself exits with 127.
  int status = waitStatus(child);
  if (startErr != 0) {
    err = errnoText("start " + argv[0], startErr);
    return false;
  }
  if (WIFEXITED(status)) {
    exitCode = WEXITSTATUS(status);
  } else {
    err = argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
    return false;
  }
  return true;
}

std::string findInPath(const std::string& name) {
  // A name with a slash is a path already and is checked as it stands, without PATH.
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t next = p.find(':', pos);
    if (next == std::string::npos) next = p.size();
    std::string dir = p.substr(pos, next - pos);
    pos = next + 1;
    // Empty parts of PATH are skipped, so "/a::/b" tries only /a and /b, in that order, and never
    // the current folder.
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

}  // namespace platform
