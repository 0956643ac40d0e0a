// Bounds on how long a database connection may exchange nothing with its server.
//
// On a dead network path (a partition, a black-holed route) nothing is refused or reset: a
// statement sent waits for the kernel's next retransmission, which backs off to minutes, and
// one whose reply was lost waits for nothing at all. The driver opens and drives its sockets
// itself and runs no code of ours, and it may be called only from its connection's thread,
// so its sockets are caught as it connects them: the process's `connect` is the one defined
// in link_bounds.cc, which on a thread inside a Capture keeps a reference to each TCP socket
// connected there and otherwise only passes the call on. Once the login is done, the same
// thread gives the sockets their bounds:
//   - data sent and not acknowledged for kSilenceLimit fails the connection (TCP_USER_TIMEOUT);
//   - a connection on which nothing arrives is probed after kProbeIdle, every kProbeEvery
//     (TCP keep-alive); when nothing has answered for kSilenceLimit it fails the same way.
// A server busy with a long statement has acknowledged the statement, and its kernel answers
// the probes, so its connection stays however long the statement runs; statements keep no
// deadline of their own. A statement on a failed connection ends as on a lost one.
//
// The bounds apply from the end of the login: the dial and the login keep their own time-out.
// The executable must export `connect` for the driver to reach it (the library's link
// options see to it).
#pragma once

#include <chrono>
#include <vector>

namespace qz::sql::links {

constexpr std::chrono::seconds kSilenceLimit{15};
constexpr std::chrono::seconds kProbeIdle{5};
constexpr std::chrono::seconds kProbeEvery{2};

// The TCP sockets connected on this thread while it lives. One per thread at a time; not to
// be shared between threads.
class Capture {
 public:
  Capture();
  // Drops the references; a socket the driver has closed meanwhile closes with them.
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Gives each caught socket that is connected the bounds above; returns how many took them.
  int Bound();
  // True when a caught socket never got an answer to its dial (a silent path rather than a
  // refusal).
  bool DialUnanswered() const;

  // For the `connect` of link_bounds.cc: keeps a reference to fd when it is a TCP socket.
  void Keep(int fd);

 private:
  std::vector<int> refs_;
};

}  // namespace qz::sql::links
