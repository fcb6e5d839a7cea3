// SPDX-License-Identifier: GPL-3.0-or-later
#include "XSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

// Starts helper processes for tests and ends them in destructors. XSession forks Xvfb, learns its
// display number through a pipe, then talks to it over one xcb connection; its window calls need
// that connection, so Ok() must hold first. ChildProcess runs a program with its output streams on
// two pipes and gathers what arrives in buffers that only grow. The line search and Out() share
// one of these buffers, with a separate mark for how far lines have been matched.
extern char** environ;

namespace {

// The atom is created if the server does not know the name yet (the 0 argument), so XCB_ATOM_NONE
// normally means that no reply came.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = r != nullptr ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return atom;
}

// The length limit counts 4-byte units, so 256 allows 1024 bytes. The value has no terminating
// zero and is taken by its length; an untitled or vanished window gives an empty string.
std::string Title(xcb_connection_t* c, xcb_window_t w) {
  xcb_get_property_reply_t* r = xcb_get_property_reply(
      c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
  std::string title;
  if (r != nullptr) {
    title.assign(static_cast<const char*>(xcb_get_property_value(r)),
                 static_cast<size_t>(xcb_get_property_value_length(r)));
    std::free(r);
  }
  return title;
}

// Viewable means that the window and all its ancestors are mapped. A window destroyed since it was
// listed gives no reply and counts as unmapped.
bool Mapped(xcb_connection_t* c, xcb_window_t w) {
  xcb_get_window_attributes_reply_t* r =
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
  const bool mapped = r != nullptr && r->map_state == XCB_MAP_STATE_VIEWABLE;
  std::free(r);
  return mapped;
}

}  // namespace

XSession::XSession() {
  int fds[2];
  if (pipe(fds) != 0) return;
  server_ = fork();
  if (server_ == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    // With -displayfd the server picks a free display itself and writes the number to the pipe
    // once it is ready, so neither a fixed number nor a guessed delay is needed.
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
           "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, a server that dies early hangs up the pipe: poll returns
  // at once and read gives 0, instead of 10 seconds passing.
  close(fds[1]);
  char buf[32] = {};
  pollfd pfd{fds[0], POLLIN, 0};
  if (poll(&pfd, 1, 10000) == 1 && read(fds[0], buf, sizeof buf - 1) > 0) {
    // atoi stops at the newline after the digits, so "7\n" gives ":7".
    display_ = ":" + std::to_string(std::atoi(buf));
    connection_ = xcb_connect(display_.c_str(), nullptr);
    // xcb_connect returns an object even when it fails, and that object has to be released as
    // well.
    if (xcb_connection_has_error(connection_) != 0) {
      xcb_disconnect(connection_);
      connection_ = nullptr;
    }
  }
  close(fds[0]);
}

XSession::~XSession() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
  // A failed fork leaves -1 here, and kill(-1, ...) would signal every process the user may
  // signal.
  if (server_ > 0) {
    kill(server_, SIGCONT);  // a paused server would not see its SIGTERM
    kill(server_, SIGTERM);
    waitpid(server_, nullptr, 0);
  }
}

// Looks only at direct children of the root, afresh about every 20 ms, because a window can be
// created, titled and mapped at different moments. The title must match exactly.
uint32_t XSession::FindWindow(const std::string& title, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  while (std::chrono::steady_clock::now() < deadline) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root), nullptr);
    if (tree != nullptr) {
      const xcb_window_t* children = xcb_query_tree_children(tree);
      const int n = xcb_query_tree_children_length(tree);
      for (int i = 0; i < n; ++i) {
        if (Title(connection_, children[i]) == title && Mapped(connection_, children[i])) {
          // The children array lies inside the reply, so the id is copied before the reply is
          // freed.
          const xcb_window_t found = children[i];
          std::free(tree);
          return found;
        }
      }
      std::free(tree);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

void XSession::Close(uint32_t window) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = Atom(connection_, "WM_PROTOCOLS");
  ev.data.data32[0] = Atom(connection_, "WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the event to the client that created the window.
  xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  xcb_flush(connection_);
}

// A stopped server answers nothing, so calls here that await a reply block until Pause(false),
// whatever their timeout.
void XSession::Pause(bool paused) {
  if (server_ > 0) kill(server_, paused ? SIGSTOP : SIGCONT);
}

// XTEST moves the pointer in root coordinates and a button acts where the pointer is, so the point
// is translated first and the motion precedes press and release. A vanished window gives no
// translation and no click.
void XSession::Click(uint32_t window, int x, int y) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
      connection_,
      xcb_translate_coordinates(connection_, window, root, static_cast<int16_t>(x), static_cast<int16_t>(y)),
      nullptr);
  if (at == nullptr) return;
  xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, at->dst_x, at->dst_y, 0);
  xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  std::free(at);
  xcb_flush(connection_);
}

std::vector<uint32_t> XSession::Grab(uint32_t window, int x, int y, int width, int height) {
  xcb_get_image_reply_t* r = xcb_get_image_reply(
      connection_,
      xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<int16_t>(x),
                    static_cast<int16_t>(y), static_cast<uint16_t>(width),
                    static_cast<uint16_t>(height), ~0u),
      nullptr);
  std::vector<uint32_t> pixels;
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  // Xvfb's 24-bit screen: 32 bits per pixel, blue first in memory.
  if (r != nullptr && static_cast<size_t>(xcb_get_image_data_length(r)) >= count * 4) {
    const uint8_t* data = xcb_get_image_data(r);
    pixels.resize(count);
    for (size_t i = 0; i < count; ++i) {
      // Bytes 30 20 10 (hex) become 0x00102030; the fourth byte of each pixel is left out.
      pixels[i] = static_cast<uint32_t>(data[4 * i]) | static_cast<uint32_t>(data[4 * i + 1]) << 8 |
                  static_cast<uint32_t>(data[4 * i + 2]) << 16;
    }
  }
  std::free(r);
  return pixels;
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& env,
                           const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return;
  std::vector<std::string> vars;
  auto overridden = [&](const std::string& var) {
    // The '=' stays in the name, so an entry "PATH=/x" replaces the inherited PATH but not
    // PATHEXT.
    const std::string name = var.substr(0, var.find('=') + 1);
    for (const std::string& v : env) {
      if (v.compare(0, name.size(), name) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) vars.emplace_back(*e);
  }
  for (const std::string& v : env) vars.push_back(v);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    std::vector<char*> envp;
    // These pointers refer into vars, as those below do into words, so neither list may change
    // before execve.
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or its reads would never see the end of output after the
  // child exits.
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

bool ChildProcess::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) {
  return WaitForLineWhere([&](const std::string& l) { return l == line; }, timeout).has_value();
}

// Text already buffered is searched before the deadline is tested, so a line read earlier is found
// even with a zero timeout. Rejected lines are passed for good, while an unfinished last line
// waits for its newline: with "a\nbc" the mark stops at 2.
std::optional<std::string> ChildProcess::WaitForLineWhere(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (size_t nl; (nl = out_.find('\n', scanned_)) != std::string::npos; scanned_ = nl + 1) {
      std::string line = out_.substr(scanned_, nl - scanned_);
      if (match(line)) {
        // The return skips the loop's own step; without this the next search would find the same
        // line again.
        scanned_ = nl + 1;
        return line;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{outFd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = read(outFd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    out_.append(buf, static_cast<size_t>(n));
  }
}

namespace {

// Appends what `fd` holds now, without waiting for more.
void Drain(int fd, std::string& into) {
  char buf[4096];
  pollfd pfd{fd, POLLIN, 0};
  // A hung-up pipe also polls as ready, so there the read of 0 bytes ends the loop.
  while (poll(&pfd, 1, 0) == 1) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    into.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// scanned_ stays put, so lines drained here can still be matched by a later WaitForLineWhere.
std::string ChildProcess::Out() {
  Drain(outFd_, out_);
  return out_;
}

std::string ChildProcess::Err() {
  Drain(errFd_, err_);
  return err_;
}

int ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Once reaped, the id may be given to another process; -1 keeps Signal and the destructor
      // from signalling it.
      pid_ = -1;
      // Death by a signal is reported as 128 plus its number, so SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}
