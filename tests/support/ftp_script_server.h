// A scripted FTP server on 127.0.0.1 for tests.  Each accepted control
// connection plays the next script in order: read one command line, send
// exact reply bytes, open a passive data port or take the client's PORT,
// send data on the data connection (whole, cut after N bytes, stalled or
// reset), pause, close or reset the control connection.  Every command line
// received is recorded.  Runs in its own threads and gives up once its time
// bound has passed.
//
//   ftp_script_server srv({{reply("220 hi\r\n"), expect(), reply("331 pass\r\n"), ...,
//                           expect(), passive("227 Entering Passive Mode ("), expect(),
//                           reply("150 go\r\n"), data("hello"), reply("226 done\r\n")}});
//   ... run the client against 127.0.0.1:srv.port() ...
//   srv.wait();
//   EXPECT_EQ(srv.commands(0), (std::vector<std::string>{"USER anonymous", ...}));
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "script_core.h"

namespace ftpscript {

enum class step_kind {
  EXPECT,      // read one command line (recorded without its CR LF)
  REPLY,       // send bytes on the control connection
  PASSIVE,     // listen for a data connection and send the 227 reply naming it
  DATA,        // send bytes on the data connection (opened now), then close it
  DATA_CUT,    // send the first count bytes, then close the data connection
  DATA_STALL,  // send the first count bytes, then keep the data connection silent
  DATA_RESET,  // send the first count bytes, then reset the data connection
  PAUSE,       // wait ms milliseconds
  CLOSE,       // close the control connection
  RESET,       // reset the control connection (SO_LINGER 0)
};

struct step {
  step_kind kind;
  std::string bytes;  // REPLY, DATA*; PASSIVE: the reply text before the numbers
  size_t count = 0;   // DATA_CUT, DATA_STALL, DATA_RESET
  int ms = 0;         // PAUSE
  std::string address = "127,0,0,1";  // PASSIVE: the address written in the reply
  std::string source;  // DATA* in active mode: local address to connect from
};

step expect();
step reply(std::string bytes);
// "<before>h1,h2,h3,h4,p1,p2)\r\n" with the address given and the real port.
step passive(std::string before = "227 Entering Passive Mode (", std::string address = "127,0,0,1");
step data(std::string bytes);
step data_cut(std::string bytes, size_t count);
step data_stall(std::string bytes, size_t count);
step data_reset(std::string bytes, size_t count);
// In active mode (no PASSIVE before), DATA steps connect to the last PORT
// the client sent; with_source makes that connection come from `source`.
step with_source(step s, std::string source);
step pause_ms(int ms);
step close_control();
step reset_control();

using script_list = std::vector<std::vector<step>>;

// The replies of a plain Unix server to SYST and to PWD at the root.
inline const std::string UNIX_SYST = "215 UNIX Type: L8\r\n";
inline const std::string ROOT_PWD = "257 \"/\" is the current directory\r\n";
// The commands of an anonymous login, as login() answers them.
inline const std::vector<std::string> LOGIN_COMMANDS = {"USER anonymous", "PASS -tuvo@", "SYST", "PWD",
                                                        "TYPE I"};

// Greeting, USER, PASS, SYST, PWD and TYPE answered as a plain server does.
std::vector<step> login(const std::string &syst = UNIX_SYST, const std::string &pwd = ROOT_PWD);

// `first` followed by `more`: a script after a login, commands after the
// login's commands.
template <typename T>
std::vector<T> then(std::vector<T> first, const std::vector<T> &more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

class server {
 public:
  explicit server(script_list scripts, std::chrono::milliseconds bound = std::chrono::seconds(20));
  server(const server &) = delete;
  server &operator=(const server &) = delete;
  // Stops at once; every socket is closed.
  ~server();

  uint16_t port() const { return core_.port(); }
  // Waits until every scripted connection has finished or the bound passed;
  // true when every script was played to its end.
  bool wait();
  // The command lines received on one control connection, in order.
  std::vector<std::string> commands(int connection);
  // Number of control connections accepted so far.
  int accepted();

 private:
  struct session;
  void play(int connection, int fd);

  script_list scripts_;
  std::vector<std::vector<std::string>> commands_;
  scriptcore::core core_;  // last: its threads use the records above
};

}  // namespace ftpscript

using ftp_script_server = ftpscript::server;
